#include <windows.h>

#include <utility>

#include "platform/file_lock.h"
#include "platform/win32/wide.h"

namespace platform {

// LockFileEx on the whole file: its locks belong to the handle, so two locks of one process
// exclude each other, and the system drops them when the handle goes with the process.

namespace {

Error lockError(const char* operation, const std::string& path, DWORD code) {
  return Error{std::string(operation) + " " + path + ": " + systemMessage(static_cast<int>(code))};
}

}  // namespace

FileLock::FileLock() = default;

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_) CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_) CloseHandle(handle_);
}

bool FileLock::held() const {
  return handle_ != nullptr;
}

Result<std::optional<FileLock>> FileLock::lock(const std::string& path, bool wait) {
  // Shared for everything: the lock, not the opening, is what excludes. A link planted under
  // the lock's name is opened as itself, never followed.
  HANDLE handle =
      CreateFileW(win32::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return lockError("open", path, GetLastError());
  FileLock lock;
  lock.handle_ = handle;
  OVERLAPPED whole{};
  DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (LockFileEx(handle, flags, 0, MAXDWORD, MAXDWORD, &whole)) {
    return std::optional(std::move(lock));
  }
  DWORD code = GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return std::optional<FileLock>();
  return lockError("lock", path, code);
}

Result<FileLock> FileLock::take(const std::string& path) {
  auto lock = FileLock::lock(path, true);
  if (!lock) return lock.error();
  return std::move(**lock);
}

Result<std::optional<FileLock>> FileLock::takeIfFree(const std::string& path) {
  return lock(path, false);
}

}  // namespace platform
