#pragma once
// Requests of one entry run side by side on the pass's connections: a chunk plan's ranges.

#include <atomic>
#include <cstddef>
#include <optional>
#include <vector>

#include "platform/http.h"

namespace engine {

struct SideFetch {
  platform::HTTPRequest request;
  platform::HTTPReceiver* receiver = nullptr;
  // What httpGet would have returned, once it ended; ended numbers the fetches in the order
  // they ended, from 1 (0: never started). cancelled: stopped because another one failed.
  std::optional<platform::HTTPFailure> failure;
  std::size_t ended = 0;
  bool cancelled = false;
};

class SideBySide {
 public:
  virtual ~SideBySide() = default;
  // Runs the fetches, as many at once as there are connections free for them, starting them in
  // order, and returns once none runs. Once one ends with a failure (its receiver's or the
  // connection's), or `stop` turns true, no more start, and those still running are cancelled.
  virtual void runAll(std::vector<SideFetch>& fetches, const std::atomic<bool>& stop) = 0;
};

// One after another on the calling thread, with httpGet, as a pass without connections of its
// own makes them.
void runInTurn(std::vector<SideFetch>& fetches, const std::atomic<bool>& stop);

}  // namespace engine
