#pragma once
// File's POSIX part (platform/file_native.h): the descriptor, and what reads that must leave
// the system's file cache as they found it keep (files.cpp).

#include <memory>
#include <string>

#include "platform/errors.h"

namespace platform {

class File;

struct FileNative {
  // open(2) on path with these flags (and mode 0666 where it creates): the file, or why not.
  static Result<File> opened(const std::string& path, int flags);

  int fd_ = -1;
  struct CacheTrace;
  std::unique_ptr<CacheTrace> cacheTrace_;  // only while reads must leave the cache as found
};

}  // namespace platform
