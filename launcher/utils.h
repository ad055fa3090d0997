#pragma once
// The two file operations of the update pass.

#include <string>

#include "platform/errors.h"

namespace launcher {

// The SHA-256 digest of the file's content as 64 lowercase hexadecimal digits, or the empty
// text when the file cannot be opened or read to its end.
std::string computeFileHash(const std::string& path);

// The same digest, or why the file could not be read.
platform::Result<std::string> digestFile(const std::string& path);

// Fetches url and writes its body to path, creating missing folders. The old content is gone
// once the file has been opened; a failure later leaves what was written so far.
platform::MaybeError downloadFile(const std::string& url, const std::string& path);

}  // namespace launcher
