#pragma once
// The two file operations of the update pass: the digest of a local file and a download.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/errors.h"
#include "platform/files.h"

namespace launcher {

// The SHA-256 digest of the file's content as 64 lowercase hexadecimal digits, or the empty
// text when the file cannot be opened or read to its end.
std::string computeFileHash(const std::string& path);

// The same digest, or why the file could not be read.
platform::Result<std::string> digestFile(const std::string& path);

// A digest together with the file it was taken from.
struct FileDigest {
  platform::Result<std::string> sha256 = std::string();  // or why the file could not be read
  std::optional<platform::FileIdentity> file;            // nothing when it could not be opened
  std::optional<platform::FileStamp> stamp;              // the file's stamp before it was read
  std::uint64_t bytes = 0;                               // how many were read into the digest
};

// The digest of the file at path, and which file that was.
FileDigest digestFileAt(const std::string& path);

// Fetches url and writes its body to path, creating missing folders. The old content is gone
// once the file has been opened; a failure later leaves what was written so far. With a size,
// a body that goes past it stops there and fails ("yazma hatası: ..."): the file never holds
// more than the list says it should.
platform::MaybeError downloadFile(const std::string& url, const std::string& path,
                                  std::optional<std::uint64_t> size = std::nullopt);

// Digests for readers that take many in turn with a buffer of their own (digests taken ahead).
constexpr std::size_t digestBlockBytes = 256 << 10;
std::unique_ptr<std::byte[]> newDigestBuffer();  // digestBlockBytes long

// The digest of the file at path, read through buffer; opening waits as any reader's would.
FileDigest digestFileAt(const std::string& path, std::span<std::byte> buffer);

// The digest of a plain file, taken by a reader that must never wait: nothing for a FIFO, a
// device or a folder. Gives up between two blocks (an error) once stop turns true.
std::optional<FileDigest> digestPlainFileNoWait(const std::string& path,
                                                std::span<std::byte> buffer,
                                                const std::atomic<bool>& stop);

}  // namespace launcher
