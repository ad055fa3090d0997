#pragma once
// File's Windows part (platform/file_native.h): the handle.

#include <string>

#include "platform/errors.h"

namespace platform {

class File;

struct FileNative {
  // CreateFileW on path with these arguments: the file, or why it could not be opened.
  static Result<File> opened(const std::string& path, unsigned long access, unsigned long share,
                             unsigned long disposition, unsigned long flags);

  void* handle_ = nullptr;  // a HANDLE
};

}  // namespace platform
