#pragma once
// After the first successful pass, the game files are checked against the list again every
// minute for the rest of the launcher's life, and whatever no longer matches is downloaded.

#include <chrono>
#include <memory>
#include <string>

#include "engine/kept_list.h"
#include "engine/list_signature.h"
#include "engine/reporting.h"
#include "engine/verified_files.h"
#include "settings/settings.h"

namespace launcher {

// Starts the monitor's background task and returns at once. Called once per process. With
// checkRunVerified, what the check run verified (newMonitorMemory), a `changed` monitor's first
// pass goes on from it.
void startFileIntegrityMonitor(engine::StatusLine& status,
                               std::shared_ptr<engine::VerifiedFiles> checkRunVerified = nullptr);

// What each pass digests (settings::integrityCheck): with changed, every listed byte is
// digested again at least once within everyByteWithin. Thirty minutes: a change that no stamp
// shows is put right within half an hour, at about a thirtieth of the digests of checking every
// file every minute.
struct MonitorCheckOptions {
  settings::MonitorCheck check = settings::MonitorCheck::full;
  std::chrono::milliseconds everyByteWithin = std::chrono::minutes(30);
  engine::VerifiedFiles::StampOf stampOf =
      platform::fileStampAt;  // tests stand in for the system's
  // Where the last list is kept between passes (the launcher shares its own with the check
  // run); without one the monitor keeps its own.
  engine::KeptList* keptList = nullptr;
  // With changed: what the check run verified (newMonitorMemory, recorded into by the pass),
  // for the first pass to go on from as from a pass of its own. Without it the first pass has
  // nothing to go on from and digests every file.
  std::shared_ptr<engine::VerifiedFiles> verified = nullptr;
};

// With changed, the memory that the check run records into and the monitor's passes go on from
// (MonitorCheckOptions::verified), its rolling share planned on now; with full, nothing: the
// check run then records nothing.
std::shared_ptr<engine::VerifiedFiles> newMonitorMemory(
    const MonitorCheckOptions& options,
    engine::VerifiedFiles::Now now = engine::VerifiedFiles::Clock::now);

// The monitor with another interval, file list and check: what tests run. The launcher itself
// always uses its build-time settings; nothing is read at run time.
void startFileIntegrityMonitorWith(engine::StatusLine& status, std::chrono::milliseconds interval,
                                   const engine::FileListSource& fileList,
                                   MonitorCheckOptions options = {});

}  // namespace launcher
