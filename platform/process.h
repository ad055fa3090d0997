#pragma once
// Child processes: start without waiting, wait for the end, terminate; and the executable
// search that starting a program by its bare name needs.

#include <memory>
#include <mutex>
#include <optional>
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
  // Returns the exit code (on POSIX 128 + the signal number for a process ended by a signal),
  // or -1 when the wait failed. Call it from one thread only, once.
  virtual int wait() = 0;
  // Ends the process with exit code 1 (SIGKILL on POSIX). Does not wait. False when the process
  // was already released by wait() or the request failed.
  virtual bool terminate() = 0;
  virtual long id() const = 0;
};

// Starts the command with standard input, output and error on the null device, the parent's
// environment, and no other handle inherited; no console, window or priority settings. On
// Windows the command line is the program as written and the arguments, joined by blanks, each
// quoted by the convention that CommandLineToArgvW reads (nothing is quoted that holds no
// blank, tab or double quote).
// Error: "fork/exec <path>: <system message>", where <path> is the program as written when it
// names a path (holds a folder separator), and otherwise the executable that a search found.
Result<std::unique_ptr<ChildProcess>> startProcess(const Command& command);

// Finds program in the folders of PATH, in order, trying the extensions of PATHEXT (".com",
// ".exe", ".bat", ".cmd" when unset or empty) on Windows, and the executable bit elsewhere.
// A match found only through the current folder (an empty or "." entry of PATH, or a relative
// one; on Windows, which searches the current folder before PATH, also a match there) is
// refused; a match through an absolute folder is taken. A program that names a path is not
// searched for. The result is an absolute path. Errors:
//   exec: "<program>": executable file not found in %PATH%   (Windows; "$PATH" elsewhere)
//   exec: "<program>": cannot run executable found relative to current directory
Result<std::string> lookPath(const std::string& program);

// The absolute form of a path relative to the current folder.
std::string absolutePath(const std::string& path);

// The command that hands a web address to the desktop's default handler for it, with the
// program as a bare name for lookPath: "rundll32" "url.dll,FileProtocolHandler" <address> on
// Windows, "xdg-open" <address> elsewhere.
Command urlHandlerCommand(const std::string& address);

// Sets a variable of this process's environment, or removes it when value is nothing. lookPath
// reads the environment that this changes, and children inherit it (on Windows the process's
// own environment block, not the C runtime's copy of it).
MaybeError setEnvironmentVariable(const std::string& name, const std::optional<std::string>& value);

}  // namespace platform
