#include "engine/transfer_lanes.h"

#include <algorithm>

namespace engine {

namespace {

// A thread for every two connections, up to four; fewer than four connections share one. Each
// thread's time goes mostly to the system's answers about its sockets and files one after
// another (under Wine, round trips to its server), which four threads overlap.
constexpr unsigned mostLanes = 4;
constexpr unsigned connectionsPerLane = 2;
// Requests waiting for new connections at once, all lanes together, as one thread would let
// wait, and halved for all of them together: a server's short queue of connections to accept
// holds no more than it would from one thread.
constexpr unsigned waitingAtOnce = 4;

}  // namespace

TransferLanes::TransferLanes(unsigned connections) {
  connections = std::max(connections, 1u);
  unsigned lanes = std::clamp(connections / connectionsPerLane, 1u, mostLanes);
  auto waiting = platform::newHTTPWaitingShare(std::min(connections, waitingAtOnce));
  for (unsigned lane = 0; lane < lanes; ++lane) {
    unsigned share = connections / lanes + (lane < connections % lanes ? 1 : 0);
    lanes_.push_back(std::make_unique<Lane>(share, waiting));
  }
}

bool TransferLanes::running() const {
  return std::all_of(lanes_.begin(), lanes_.end(),
                     [](const auto& lane) { return lane->transfers.running(); });
}

TransferLanes::TransferId TransferLanes::start(platform::HTTPRequest request,
                                               platform::HTTPReceiver& receiver, Finished finished,
                                               TransferId after) {
  std::size_t chosen = 0;
  {
    std::lock_guard lock(mutex_);
    if (after) {
      chosen = laneOf(after);
    } else {
      auto freeOn = [](const Lane& lane) {
        return static_cast<long>(lane.connections) - static_cast<long>(lane.busy);
      };
      for (std::size_t lane = 1; lane < lanes_.size(); ++lane) {
        if (freeOn(*lanes_[lane]) > freeOn(*lanes_[chosen])) chosen = lane;
      }
    }
    ++lanes_[chosen]->busy;
  }
  Lane& lane = *lanes_[chosen];
  TransferId inner = lane.transfers.start(
      std::move(request), receiver, [this, &lane, finished = std::move(finished)](auto outcome) {
        {
          std::lock_guard lock(mutex_);
          --lane.busy;
        }
        finished(std::move(outcome));
      });
  return inner * lanes_.size() + chosen;
}

void TransferLanes::cancel(TransferId id) {
  lanes_[laneOf(id)]->transfers.cancel(id / lanes_.size());
}

}  // namespace engine
