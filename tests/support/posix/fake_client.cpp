/*
 * Answers the fake client's questions through /proc and POSIX calls on descriptors, keeping no
 * state between calls.
 */
#include "tests/support/fake_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fake_client {

namespace fs = std::filesystem;

long processId() {
  return static_cast<long>(::getpid());
}

fs::path programFile() {
  return fs::read_symlink("/proc/self/exe");
}

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::string rawCommandLine() {
  return {};
}

std::string streamState(int fd) {
  struct stat stream, null;
  // Compares device numbers, not paths, so it does not matter how the descriptor was opened; a
  // closed one fails fstat and gives "other".
  bool same = ::fstat(fd, &stream) == 0 && ::stat("/dev/null", &null) == 0 &&
              S_ISCHR(stream.st_mode) && stream.st_rdev == null.st_rdev;
  return same ? "null" : "other";
}

bool handleIsOpen(long value) {
  // F_GETFD only reads the descriptor's flags, so the probe changes nothing.
  return ::fcntl(static_cast<int>(value), F_GETFD) != -1;
}

}  // namespace fake_client
