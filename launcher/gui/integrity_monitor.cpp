#include "launcher/gui/integrity_monitor.h"

#include <thread>

#include "engine/folder_lock.h"
#include "engine/texts.h"
#include "engine/update_pass.h"
#include "platform/threads.h"
#include "settings/built_in.h"
#include "settings/settings.h"

namespace launcher {

namespace {

// The wait comes first, and runs from the end of one pass to the start of the next: passes
// never overlap, and a failed pass changes nothing in the rhythm.
[[noreturn]] void monitorFiles(engine::StatusLine& status, std::chrono::milliseconds interval,
                               const engine::FileListSource& fileList,
                               MonitorCheckOptions options) {
  // The game is probably running: read its files without taking its frames or its file cache.
  platform::enterBackgroundMode();
  // In memory only, for the life of the task. It begins with what the check run verified, when
  // the check run recorded that (newMonitorMemory); otherwise the first pass digests everything.
  std::shared_ptr<engine::VerifiedFiles> verified;
  if (options.check == settings::MonitorCheck::changed) {
    verified = options.verified ? options.verified : newMonitorMemory(options);
  }
  // Each pass asks only whether the list changed since the last one taken.
  engine::KeptList ownList;
  engine::KeptList& keptList = options.keptList ? *options.keptList : ownList;
  for (;;) {
    std::this_thread::sleep_for(interval);
    // Another pass works in the game folder (a second launcher, kestrel-sync): this turn is
    // skipped without a word, and the next one comes an interval later.
    auto folderLock = engine::GameFolderLock::takeIfFree();
    if (!folderLock) continue;
    // One thread, at background priority: no digests ahead on other cores.
    auto error = engine::updateFilesFrom({.list = fileList,
                                          .status = status,
                                          .lookAhead = engine::LookAhead::none(),
                                          .verified = verified.get(),
                                          .keptList = &keptList,
                                          .folderLock = &*folderLock});
    status.setText(error ? engine::texts::integrityProblem(error->message)
                         : std::string(engine::texts::integrityChecked));
  }
}

}  // namespace

std::shared_ptr<engine::VerifiedFiles> newMonitorMemory(const MonitorCheckOptions& options,
                                                        engine::VerifiedFiles::Now now) {
  if (options.check != settings::MonitorCheck::changed) return nullptr;
  return std::make_shared<engine::VerifiedFiles>(options.everyByteWithin, options.stampOf,
                                                 std::move(now));
}

void startFileIntegrityMonitorWith(engine::StatusLine& status, std::chrono::milliseconds interval,
                                   const engine::FileListSource& fileList,
                                   MonitorCheckOptions options) {
  // Never joined: the task ends with the process. Without a thread the launcher and the game
  // go on without the monitor.
  platform::startDetachedTask([&status, interval, fileList, options]() mutable {
    monitorFiles(status, interval, fileList, std::move(options));
  });
}

void startFileIntegrityMonitor(engine::StatusLine& status,
                               std::shared_ptr<engine::VerifiedFiles> checkRunVerified) {
  startFileIntegrityMonitorWith(status, settings::integrityCheckInterval,
                                settings::builtInFileList(),
                                {.check = settings::integrityCheck,
                                 .keptList = &settings::launcherKeptList(),
                                 .verified = std::move(checkRunVerified)});
}

}  // namespace launcher
