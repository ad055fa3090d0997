#pragma once
// How much memory this process holds, for figures that tests print (never assert).

#include <cstdint>

namespace testing_support {

struct MemoryUse {
  std::uint64_t peakBytes = 0;     // the most it has held resident so far
  std::uint64_t currentBytes = 0;  // resident now
};

// Zero in both where the system does not tell.
MemoryUse memoryUse();

}  // namespace testing_support
