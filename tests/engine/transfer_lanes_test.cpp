// The downloads' transfers on more than one thread: together they use every connection a pass
// was given, and a transfer cancelled by its id is that one and no other.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/transfer_lanes.h"
#include "tests/support/raw_server.h"
#include "tests/support/sockets.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

class Body : public platform::HTTPReceiver {
 public:
  platform::MaybeError onStatus(const platform::HTTPStatus&) override { return std::nullopt; }
  platform::MaybeError onBody(std::span<const std::byte> block) override {
    text.append(reinterpret_cast<const char*>(block.data()), block.size());
    return std::nullopt;
  }
  std::string text;
};

// An HTTP/1.1 server, a thread for each connection, that sends each answer's head at once and
// holds its body until it is released, and counts the requests it holds at once.
class HoldAllServer {
 public:
  HoldAllServer() : server_([this](RawConnection& connection) { serve(connection); }) {}
  ~HoldAllServer() {
    release();
    server_.stop();
  }

  std::string url(const std::string& path) const { return server_.url(path); }
  // Waits (a while at most) until `count` requests are held at once.
  bool holds(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return held_ >= count; });
  }
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void serve(RawConnection& connection) {
    for (;;) {
      std::string head = connection.readRequest();
      if (head.empty()) break;
      std::size_t start = head.find(' ') + 1;
      std::string body = "body of " + head.substr(start, head.find(' ', start) - start);
      // The head at once: a request the server has answered on no longer waits for its
      // connection, and the next one may go out.
      if (!connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n"))
        break;
      {
        std::unique_lock lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        --held_;
      }
      if (!connection.send(body)) break;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t held_ = 0;
  bool released_ = false;
  ThreadedRawServer server_;  // last: it stops before what its handlers use goes
};

// Transfers started together and each one's outcome once it has finished.
class Outcomes {
 public:
  void finished(std::size_t i, const std::optional<platform::HTTPFailure>& failure) {
    std::lock_guard lock(mutex_);
    outcomes_[i] = failure ? failure->error.message : "ok";
    changed_.notify_all();
  }
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return outcomes_.size() >= count; });
  }
  std::map<std::size_t, std::string> taken() {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::size_t, std::string> outcomes_;
};

TEST(TransferLanes, AsManyTransfersRunAtOnceAsThereAreConnections) {
  for (unsigned connections : {1u, 2u, 3u, 5u, 8u}) {
    SCOPED_TRACE(connections);
    HoldAllServer server;
    Outcomes outcomes;
    std::vector<Body> bodies(connections);
    {
      engine::TransferLanes lanes(connections);
      ASSERT_TRUE(lanes.running());
      for (std::size_t i = 0; i < connections; ++i) {
        lanes.start({server.url("/" + std::to_string(i)), {}}, bodies[i],
                    [&outcomes, i](auto failure) { outcomes.finished(i, failure); });
      }
      // A lane given more than its share would keep some waiting for one of its connections.
      EXPECT_TRUE(server.holds(connections)) << server.held() << " held";
      server.release();
      ASSERT_TRUE(outcomes.waitFor(connections));
    }
    for (std::size_t i = 0; i < connections; ++i) {
      EXPECT_EQ(outcomes.taken()[i], "ok");
      EXPECT_EQ(bodies[i].text, "body of /" + std::to_string(i));
    }
  }
}

TEST(TransferLanes, ACancelledTransferIsTheOneItsIdNames) {
  HoldAllServer server;
  Outcomes outcomes;
  constexpr std::size_t count = 6;
  std::vector<Body> bodies(count);
  engine::TransferLanes lanes(count);
  std::vector<engine::TransferLanes::TransferId> ids;
  for (std::size_t i = 0; i < count; ++i) {
    ids.push_back(lanes.start({server.url("/" + std::to_string(i)), {}}, bodies[i],
                              [&outcomes, i](auto failure) { outcomes.finished(i, failure); }));
  }
  ASSERT_TRUE(server.holds(count));
  // Two next to each other, which the lanes give to different threads, and the last.
  for (std::size_t i : {1u, 2u, 5u}) lanes.cancel(ids[i]);
  ASSERT_TRUE(outcomes.waitFor(3));
  auto cancelled = outcomes.taken();
  EXPECT_EQ(cancelled.size(), 3u);
  for (std::size_t i : {1u, 2u, 5u}) EXPECT_EQ(cancelled[i], "cancelled") << i;
  server.release();
  ASSERT_TRUE(outcomes.waitFor(count));
  for (std::size_t i : {0u, 3u, 4u}) {
    EXPECT_EQ(outcomes.taken()[i], "ok") << i;
    EXPECT_EQ(bodies[i].text, "body of /" + std::to_string(i));
  }
}

}  // namespace
