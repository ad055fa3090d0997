#pragma once
// One pass at a time in a game folder, across processes and within one: the launcher's check
// run and its monitor, a second launcher started by a double click, kestrel-sync run by a
// server's admin. Each holds the lock on a hidden file beside the game files for the whole
// pass; the system releases it when the process ends, however it ends.

#include <functional>
#include <optional>
#include <string_view>

#include "platform/file_lock.h"

namespace engine {

class GameFolderLock {
 public:
  // In the game folder (the working folder), never removed: publishing leaves it out, and the
  // sweep of staged names never takes it.
  static constexpr std::string_view fileName = ".kestrel-lock";

  // The lock, once no other pass holds it; beforeWaiting is called first when one does.
  static GameFolderLock take(const std::function<void()>& beforeWaiting = {});
  // The lock when no other pass holds it; nothing when one does.
  static std::optional<GameFolderLock> takeIfFree();

 private:
  // Nothing where the lock file cannot be created or locked: the pass goes on without it, as
  // passes did before there was a lock. In a folder this user may not write it can still check
  // every file and say what differs, and it could stage no download there anyway; on a file
  // system without locks, refusing would stop every update for good.
  std::optional<platform::FileLock> lock_;
};

}  // namespace engine
