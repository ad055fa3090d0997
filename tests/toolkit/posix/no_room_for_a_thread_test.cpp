// A window's action worker in a process whose address space has no room for another thread's
// stack: the real fault behind a thread the system does not give. Linux, whose address-space
// limit applies to root too; not under the sanitizers, which need address space of their own.

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "toolkit/internal/action_queue.h"

namespace {

// The line of the tap that found no thread.
const char* const dropped = "toolkit: no thread for a window's actions, one dropped: ";

// Leaves the process no room for another thread's stack (two megabytes above what is mapped
// now: the heap still grows), then taps. Ends with status 0 once the tap has returned.
[[noreturn]] void tapWithoutRoomForAThread() {
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  rlim_t limit = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + (2u << 20);
  struct rlimit cap = {limit, limit};
  if (setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(3);
  toolkit::internal::ActionQueue queue;
  bool ran = false;
  queue.push([&] { ran = true; });
  std::_Exit(ran ? 2 : 0);
}

// The real fault, in a death test's child: before the worker had a failure path, it aborted.
TEST(ActionQueue, AProcessWithoutRoomForAThreadKeepsRunning) {
  EXPECT_EXIT(tapWithoutRoomForAThread(), testing::ExitedWithCode(0), dropped);
}

}  // namespace
