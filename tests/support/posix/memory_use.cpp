/*
 * Picks the peak and current resident sizes out of /proc/self/status; both stay zero if it cannot
 * be read.
 */
#include "tests/support/memory_use.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace testing_support {

MemoryUse memoryUse() {
  MemoryUse use;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The prefix has six characters, hence + 6. strtoull skips the blanks and stops at the unit:
    // "2048 kB" becomes 2097152 bytes.
    if (line.rfind("VmHWM:", 0) == 0)
      use.peakBytes = std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    if (line.rfind("VmRSS:", 0) == 0)
      use.currentBytes = std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return use;
}

}  // namespace testing_support
