// Transfers side by side and the connections they open: a server that takes its connections
// one at a time never finds more than a few of ours waiting in its queue, and a server that
// keeps its connections gets as many requests at once as the connections allow; threads that
// share the number that may wait let no more wait together.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "tests/support/raw_server.h"
#include "tests/support/sockets.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

class Body : public platform::HTTPReceiver {
 public:
  platform::MaybeError onStatus(const platform::HTTPStatus& status) override {
    code = status.code;
    return std::nullopt;
  }
  platform::MaybeError onBody(std::span<const std::byte> block) override {
    text.append(reinterpret_cast<const char*>(block.data()), block.size());
    return std::nullopt;
  }
  int code = 0;
  std::string text;
};

// GETs started together, and each one's outcome ("ok" or the error) once it has finished. It
// must outlive the transfers that write into it.
class Batch {
 public:
  explicit Batch(std::size_t count) : bodies_(count), outcomes_(count) {}

  void start(platform::HTTPTransfers& transfers, const std::vector<std::string>& urls) {
    for (std::size_t i = 0; i < urls.size(); ++i) {
      transfers.start({urls[i], {}}, bodies_[i], [this, i](std::optional<platform::HTTPFailure> f) {
        std::lock_guard lock(mutex_);
        outcomes_[i] = f ? f->error.message : "ok";
        ++finished_;
        changed_.notify_all();
      });
    }
  }
  // The limit only keeps a client that makes no more progress from hanging the test.
  bool waitAtMost(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return finished_ == outcomes_.size(); });
  }
  // Once waitAtMost() has said true.
  const std::vector<std::string>& outcomes() const { return outcomes_; }
  const Body& body(std::size_t i) const { return bodies_[i]; }

 private:
  std::vector<Body> bodies_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> outcomes_;
  std::size_t finished_ = 0;
};

std::string answer(const std::string& version, const std::string& body) {
  return version + " 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The request head's target: "GET /a HTTP/1.1..." gives "/a".
std::string targetOf(const std::string& head) {
  std::size_t start = head.find(' ') + 1;
  return head.substr(start, head.find(' ', start) - start);
}

// A small HTTP/1.0 server on one thread: it answers the oldest connection it has taken and
// closes it, one after another, and lets the others wait in its queue meanwhile. Before each
// answer it takes every connection that the system already holds for it, and it keeps the
// most connections that waited at once.
class OneAtATimeServer {
 public:
  OneAtATimeServer() {
    listener_ = sockets::listenOn("127.0.0.1", port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneAtATimeServer() {
    stopping_ = true;
    sockets::Socket poke = sockets::connectTo("127.0.0.1", port_);
    thread_.join();
    sockets::close(poke);
    sockets::close(listener_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::size_t mostWaiting() const { return mostWaiting_; }

 private:
  void serve() {
    std::deque<sockets::Socket> waiting;
    while (!stopping_) {
      if (waiting.empty()) waiting.push_back(sockets::accept(listener_));
      while (sockets::ready(listener_)) waiting.push_back(sockets::accept(listener_));
      if (stopping_) break;
      mostWaiting_ = std::max(mostWaiting_.load(), waiting.size());
      RawConnection connection(waiting.front());
      std::string target = targetOf(connection.readRequest());
      connection.send(answer("HTTP/1.0", "body of " + target));
      sockets::close(waiting.front());
      waiting.pop_front();
    }
    for (sockets::Socket socket : waiting) sockets::close(socket);
  }

  sockets::Socket listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> mostWaiting_{0};
  std::thread thread_;
};

// An HTTP/1.1 server that keeps its connections, a thread for each: it answers the first
// request on a connection at once and holds every later one until `hold` requests are held
// together, then answers them all and whatever follows.
class HoldingServer {
 public:
  explicit HoldingServer(std::size_t hold)
      : hold_(hold), server_([this](RawConnection& connection) { serve(connection); }) {}
  ~HoldingServer() {
    release();
    server_.stop();
  }

  std::string url(const std::string& path) const { return server_.url(path); }
  // Whether `hold` requests were held at once.
  bool filled() {
    std::lock_guard lock(mutex_);
    return filled_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void serve(RawConnection& connection) {
    for (bool first = true;; first = false) {
      std::string head = connection.readRequest();
      if (head.empty()) break;
      if (!first) {
        std::unique_lock lock(mutex_);
        if (++held_ >= hold_) {
          filled_ = released_ = true;
          changed_.notify_all();
        }
        changed_.wait(lock, [&] { return released_; });
      }
      if (!connection.send(answer("HTTP/1.1", "body of " + targetOf(head)))) break;
    }
  }

  const std::size_t hold_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t held_ = 0;
  bool filled_ = false;
  bool released_ = false;
  ThreadedRawServer server_;  // last: it stops before what its handlers use goes
};

std::vector<std::string> paths(std::size_t count) {
  std::vector<std::string> all;
  for (std::size_t i = 0; i < count; ++i) all.push_back("/f" + std::to_string(i));
  return all;
}

}  // namespace

// A server with a short queue of connections to accept (Python's http.server: 5) drops a
// connection's first packet once the queue is full, and that connection waits a whole second
// for its retry. However many transfers run, few wait for connections the server has not
// taken: at most four of ours ever stand in its queue.
TEST(Transfers, FewConnectionsWaitInTheQueueOfAServerThatTakesThemOneAtATime) {
  OneAtATimeServer server;
  std::vector<std::string> urls;
  for (const std::string& path : paths(32)) urls.push_back(server.url(path));
  {
    Batch batch(urls.size());
    platform::HTTPTransfers transfers(8);
    batch.start(transfers, urls);
    ASSERT_TRUE(batch.waitAtMost(60s));
    for (std::size_t i = 0; i < urls.size(); ++i) {
      EXPECT_EQ(batch.outcomes()[i], "ok") << urls[i];
      EXPECT_EQ(batch.body(i).text, "body of /f" + std::to_string(i));
    }
  }
  EXPECT_LE(server.mostWaiting(), 4u);
}

// Connections the server has answered on are no new connections: requests on them are never
// held back, and a server that keeps its connections gets one request on each of the eight at
// once.
TEST(Transfers, AServerThatKeepsItsConnectionsGetsARequestOnEachAtOnce) {
  HoldingServer server(8);
  std::vector<std::string> urls;
  for (const std::string& path : paths(24)) urls.push_back(server.url(path));
  Batch batch(urls.size());
  platform::HTTPTransfers transfers(8);
  batch.start(transfers, urls);
  bool finished = batch.waitAtMost(30s);
  EXPECT_TRUE(server.filled()) << "never eight requests at once";
  if (!finished) {
    server.release();
    ASSERT_TRUE(batch.waitAtMost(60s));
  }
  for (std::size_t i = 0; i < urls.size(); ++i) {
    EXPECT_EQ(batch.outcomes()[i], "ok") << urls[i];
    EXPECT_EQ(batch.body(i).text, "body of /f" + std::to_string(i));
  }
}

// Several transfers' threads on one server share the number that may wait in its queue: with
// each thread counting its own, four threads let four wait however low the share was set.
// Every transfer still finishes, the threads that found no place left woken as places come
// back.
TEST(Transfers, ThreadsSharingTheWaitingPlacesLetNoMoreWaitTogether) {
  struct Case {
    unsigned atOnce;
    std::size_t threads;
  };
  for (Case c : {Case{4, 4}, Case{2, 4}, Case{1, 3}}) {
    SCOPED_TRACE("at once " + std::to_string(c.atOnce) + ", threads " + std::to_string(c.threads));
    OneAtATimeServer server;
    std::vector<std::string> urls;
    for (const std::string& path : paths(24)) urls.push_back(server.url(path));
    {
      auto waiting = platform::newHTTPWaitingShare(c.atOnce);
      std::vector<std::unique_ptr<platform::HTTPTransfers>> threads;
      std::vector<std::unique_ptr<Batch>> batches;
      for (std::size_t t = 0; t < c.threads; ++t) {
        threads.push_back(std::make_unique<platform::HTTPTransfers>(2, waiting));
        std::vector<std::string> mine;
        for (std::size_t i = t; i < urls.size(); i += c.threads) mine.push_back(urls[i]);
        batches.push_back(std::make_unique<Batch>(mine.size()));
        batches.back()->start(*threads.back(), mine);
      }
      for (std::size_t t = 0; t < c.threads; ++t) {
        ASSERT_TRUE(batches[t]->waitAtMost(60s));
        for (std::size_t i = 0; i < batches[t]->outcomes().size(); ++i) {
          EXPECT_EQ(batches[t]->outcomes()[i], "ok");
          EXPECT_EQ(batches[t]->body(i).text, "body of /f" + std::to_string(t + i * c.threads));
        }
      }
    }
    EXPECT_LE(server.mostWaiting(), c.atOnce);
  }
}
