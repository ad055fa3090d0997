#include "engine/folder_lock.h"

#include <string>

namespace engine {

GameFolderLock GameFolderLock::take(const std::function<void()>& beforeWaiting) {
  const std::string path(fileName);
  GameFolderLock held;
  auto free = platform::FileLock::takeIfFree(path);
  if (!free) return held;
  if (free->has_value()) {
    held.lock_ = std::move(**free);
    return held;
  }
  if (beforeWaiting) beforeWaiting();
  auto lock = platform::FileLock::take(path);
  if (lock) held.lock_ = std::move(lock.value());
  return held;
}

std::optional<GameFolderLock> GameFolderLock::takeIfFree() {
  auto free = platform::FileLock::takeIfFree(std::string(fileName));
  GameFolderLock held;
  if (!free) return held;
  if (!free->has_value()) return std::nullopt;
  held.lock_ = std::move(**free);
  return held;
}

}  // namespace engine
