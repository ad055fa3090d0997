/*
 * Reads this process's working set, peak and current, in bytes; when the query fails, the result
 * stays as MemoryUse initializes it.
 */
#include "tests/support/memory_use.h"

#include <windows.h>
// after windows.h, which it needs
#include <psapi.h>

namespace testing_support {

MemoryUse memoryUse() {
  MemoryUse use;
  PROCESS_MEMORY_COUNTERS counters{};
  if (K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
    use.peakBytes = counters.PeakWorkingSetSize;
    use.currentBytes = counters.WorkingSetSize;
  }
  return use;
}

}  // namespace testing_support
