#pragma once
// After the first successful pass, the game files are checked against the list again every
// minute for the rest of the launcher's life, and whatever no longer matches is downloaded.

#include <chrono>
#include <string>

#include "launcher/list_signature.h"
#include "launcher/reporting.h"

namespace launcher {

// Starts the monitor's background task and returns at once. Called once per process.
void startFileIntegrityMonitor(StatusLine& status);

// The monitor with another interval and file list: what tests run. The launcher itself always
// uses its build-time settings; nothing is read at run time.
void startFileIntegrityMonitorWith(StatusLine& status, std::chrono::milliseconds interval,
                                   const FileListSource& fileList);

}  // namespace launcher
