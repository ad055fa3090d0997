#include "tests/support/memory_use.h"

#ifdef _WIN32
#include <windows.h>
// after windows.h, which it needs
#include <psapi.h>
#else
#include <cstdlib>
#include <fstream>
#include <string>
#endif

namespace testing_support {

MemoryUse memoryUse() {
  MemoryUse use;
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  if (K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
    use.peakBytes = counters.PeakWorkingSetSize;
    use.currentBytes = counters.WorkingSetSize;
  }
#else
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0)
      use.peakBytes = std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    if (line.rfind("VmRSS:", 0) == 0)
      use.currentBytes = std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
#endif
  return use;
}

}  // namespace testing_support
