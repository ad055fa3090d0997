#pragma once
// An exclusive lock that stands for something bigger than one file (a game folder, a state file
// that is replaced by renames): every program that changes that thing takes the lock first.
//
// The lock lives on a small file of its own, created when missing (hidden on Windows) and never
// removed: a lock file removed while another program waits on it would let a third program lock
// a new file of the same name beside it. The system releases the lock when the process ends,
// however it ends. Two locks on one file exclude each other within one process as well as
// between processes.

#include <optional>
#include <string>

#include "platform/errors.h"

namespace platform {

class FileLock {
 public:
  FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // releases the lock

  // Waits until the lock on the file at path is free, then holds it. Error: "open <path>: ..."
  // when the file cannot be opened or created, "lock <path>: ..." when it cannot be locked.
  static Result<FileLock> take(const std::string& path);
  // Holds the lock when it is free; nothing when someone else holds it.
  static Result<std::optional<FileLock>> takeIfFree(const std::string& path);

  bool held() const;

 private:
  static Result<std::optional<FileLock>> lock(const std::string& path, bool wait);
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace platform
