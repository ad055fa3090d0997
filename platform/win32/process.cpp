// Placeholder until child processes are implemented.
#include "platform/process.h"

namespace platform {

Result<std::unique_ptr<ChildProcess>> startProcess(const Command& command) {
  return Error{"fork/exec " + command.program + ": not implemented"};
}

Result<std::string> lookPath(const std::string& program) {
  return Error{"exec: \"" + program + "\": not implemented"};
}

std::string absolutePath(const std::string& path) { return path; }

}  // namespace platform
