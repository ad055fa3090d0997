#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

// flock(2), not fcntl(2): its locks belong to the open file, so two locks of one process
// exclude each other, and closing some other descriptor of the file never drops them.

FileLock::FileLock() = default;

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileLock::held() const {
  return fd_ >= 0;
}

Result<std::optional<FileLock>> FileLock::lock(const std::string& path, bool wait) {
  // A link planted under the lock's name is not followed.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Error{"open " + path + ": " + systemMessage(errno)};
  FileLock lock;
  lock.fd_ = fd;
  for (;;) {
    if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return std::optional(std::move(lock));
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return Error{"lock " + path + ": " + systemMessage(errno)};
  }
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
