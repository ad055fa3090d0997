#pragma once
// The downloads of a pass on more than one transfers' thread. Each thread (a lane) has its own
// share of the connections; a transfer goes to the lane with the most of its connections free,
// so no lane ever holds more transfers than it has connections as long as the caller runs no
// more than all of them. A thread's time goes to its transfers' file work and to the system's
// answers about sockets one after another; several of them overlap those waits. The requests
// that may wait for new connections are counted over all lanes together
// (platform::HTTPWaitingShare).

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/http.h"

namespace engine {

class TransferLanes {
 public:
  using TransferId = platform::HTTPTransfers::TransferId;
  using Finished = platform::HTTPTransfers::Finished;

  explicit TransferLanes(unsigned connections);

  // False when the system gave no thread: nothing can be started.
  bool running() const;
  // As HTTPTransfers::start. A transfer given after (one that goes on from an earlier one,
  // started from that one's finished) runs on the same lane, on the connection it freed.
  TransferId start(platform::HTTPRequest request, platform::HTTPReceiver& receiver,
                   Finished finished, TransferId after = 0);
  void cancel(TransferId id);

 private:
  struct Lane {
    Lane(unsigned connectionCount, std::shared_ptr<platform::HTTPWaitingShare> waiting)
        : connections(connectionCount), transfers(connectionCount, std::move(waiting)) {}
    const unsigned connections;
    unsigned busy = 0;  // under mutex_
    platform::HTTPTransfers transfers;
  };

  std::size_t laneOf(TransferId id) const { return static_cast<std::size_t>(id % lanes_.size()); }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Lane>> lanes_;  // their threads end before the mutex goes
};

}  // namespace engine
