#pragma once
// Child processes: start without waiting, wait for the end, terminate; and the executable
// search that starting a program by its bare name needs.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace platform {

struct Command {
  // As written in the command line; also the argv[0] the child sees.
  std::string program;
  std::vector<std::string> arguments;
  // The file actually started: an absolute path. No search path is consulted.
  std::string executable;
  // Empty: the child runs in the parent's current folder.
  std::string workingFolder;
};

// A started child. Its wait and its termination never race: once wait() has seen the end, the
// process is released, and terminate() fails without effect; it never reaches a reused handle
// or process id.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Blocks until the process has ended, then releases it. A failed wait counts as the end.
  virtual void wait() = 0;
  // Ends the process with exit code 1 (SIGKILL on POSIX). Does not wait. False when the process
  // was already released by wait() or the request failed.
  virtual bool terminate() = 0;
  virtual long id() const = 0;
};

// Starts the command with standard input, output and error on the null device, the parent's
// environment, and no other handle inherited; no console, window or priority settings.
// Error: "fork/exec <program as written>: <system message>".
Result<std::unique_ptr<ChildProcess>> startProcess(const Command& command);

// Finds program in the folders of PATH, in order, trying the extensions of PATHEXT (".com",
// ".exe", ".bat", ".cmd" when unset or empty) on Windows, and the executable bit elsewhere.
// A match found only through the current folder (an empty or "." entry of PATH, or a relative
// one) is refused. Errors:
//   exec: "<program>": executable file not found in %PATH%   (Windows; "$PATH" elsewhere)
//   exec: "<program>": cannot run executable found relative to current directory
Result<std::string> lookPath(const std::string& program);

// The absolute form of a path relative to the current folder.
std::string absolutePath(const std::string& path);

}  // namespace platform
