#include "tests/support/system.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace testing_support {

constinit const ThisSystem thisSystem{.windows = false,
                                      .pathListSeparator = ':',
                                      .executableNotFound = "executable file not found in $PATH",
                                      .errorBadExecutable = 8,  // ENOEXEC
                                      .terminatedExitCode = 128 + SIGKILL};

std::filesystem::path runningProgramFile() {
  return std::filesystem::read_symlink("/proc/self/exe");
}

std::string programFileName(const std::string& stem) {
  return stem;
}

InheritableHandle::InheritableHandle(const std::filesystem::path& file) {
  value_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);  // no O_CLOEXEC on purpose
}

InheritableHandle::~InheritableHandle() {
  ::close(static_cast<int>(value_));
}

bool controllerLibraryLoaded() {
  return false;
}

}  // namespace testing_support
