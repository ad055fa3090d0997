#pragma once
// After the first successful pass, the game files are checked against the list again every
// minute for the rest of the launcher's life, and whatever no longer matches is downloaded.

#include <chrono>
#include <string>

#include "launcher/kept_list.h"
#include "launcher/list_signature.h"
#include "launcher/reporting.h"
#include "launcher/settings.h"
#include "launcher/verified_files.h"

namespace launcher {

// Starts the monitor's background task and returns at once. Called once per process.
void startFileIntegrityMonitor(StatusLine& status);

// What each pass digests (settings::integrityCheck): with changed, every listed byte is
// digested again at least once within everyByteWithin. Thirty minutes: a change that no stamp
// shows is put right within half an hour, at about a thirtieth of the digests of checking every
// file every minute.
struct MonitorCheckOptions {
  settings::MonitorCheck check = settings::MonitorCheck::full;
  std::chrono::milliseconds everyByteWithin = std::chrono::minutes(30);
  VerifiedFiles::StampOf stampOf = platform::fileStampAt;  // tests stand in for the system's
  // Where the last list is kept between passes (the launcher shares its own with the check
  // run); without one the monitor keeps its own.
  KeptList* keptList = nullptr;
};

// The monitor with another interval, file list and check: what tests run. The launcher itself
// always uses its build-time settings; nothing is read at run time.
void startFileIntegrityMonitorWith(StatusLine& status, std::chrono::milliseconds interval,
                                   const FileListSource& fileList,
                                   MonitorCheckOptions options = {});

}  // namespace launcher
