#pragma once
// A loopback server for content-addressed objects and files, answering single ranges
// ("Range: bytes=A-B") as a static web server or a CDN does, each connection on a thread of its
// own. Tests make it answer as servers without range support do (a 200 with the whole file, or
// a 416), or send other bytes for the ranges asked for, or hold back or spoil the answer to one
// range (byRange). It remembers every request and the body bytes it sent.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/range_server.h"
#include "tests/support/raw_server.h"

namespace testing_support {

class ObjectServer {
 public:
  // cutOff: a range's answer ends after half of its body.
  enum class Ranges { honoured, whole200, refused416, wrongBytes, cutOff };

  ObjectServer() : raw_([this](RawConnection& c) { answer(c); }) {}
  ~ObjectServer() {
    release();
    raw_.stop();
  }

  // What to do with the answer to the range whose first byte is at `first`, given the ranges
  // open at that moment (this one included).
  enum class Treatment { honoured, held, wrongBytes };
  using ByRange = std::function<Treatment(std::uint64_t first, std::size_t open)>;
  void byRange(ByRange rule) {
    std::lock_guard lock(mutex_);
    byRange_ = std::move(rule);
  }
  // Held answers go on (honoured) once released; answers held from then on are not held.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // The most range requests open at once since the last forget().
  std::size_t mostOpenAtOnce() const {
    std::lock_guard lock(mutex_);
    return mostOpen_;
  }
  // Waits (at most `limit`) until `count` range requests are open at once.
  bool waitForOpen(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return open_ >= count; });
  }

  void put(const std::string& path, std::string content) {
    std::lock_guard lock(mutex_);
    objects_[path] = std::move(content);
  }
  void setRanges(Ranges ranges) {
    std::lock_guard lock(mutex_);
    ranges_ = ranges;
  }
  std::string url(const std::string& path) const { return raw_.url(path); }

  // Each request's head since the last forget().
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The ranges asked for ("bytes=A-B"), in order.
  std::vector<std::string> rangesAsked() const {
    std::vector<std::string> ranges;
    for (const std::string& head : requests()) {
      if (auto range = RangeServer::field(head, "Range")) ranges.push_back(*range);
    }
    return ranges;
  }
  // Held answers go on, every request made so far is answered (or its connection given up on),
  // and then nothing of before counts: the requests of a pass that has ended, taken late, are
  // not counted as the next one's.
  void forget() {
    release();
    raw_.settle();
    std::lock_guard lock(mutex_);
    requests_.clear();
    mostOpen_ = 0;
    released_ = false;
    byRange_ = nullptr;
  }

 private:
  void answer(RawConnection& connection) {
    std::string head = connection.readRequest();
    // A connection closed before its request was whole (a cancelled transfer's), or one given up
    // on as the server stops.
    if (head.find("\r\n\r\n") == std::string::npos || head.size() < 5) return;
    std::string path = head.substr(4, head.find(' ', 4) - 4);
    std::optional<std::string> body;
    Ranges ranges;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head);
      if (auto found = objects_.find(path); found != objects_.end()) body = found->second;
      ranges = ranges_;
    }
    if (!body) {
      connection.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    auto range = RangeServer::field(head, "Range");
    if (!range || ranges == Ranges::whole200) return send(connection, "200 OK", "", *body);
    if (ranges == Ranges::refused416) {
      return send(connection, "416 Range Not Satisfiable",
                  "Content-Range: bytes */" + std::to_string(body->size()) + "\r\n", "");
    }
    std::size_t dash = range->find('-');
    std::size_t first = std::stoull(range->substr(6, dash - 6));
    std::size_t last = std::stoull(range->substr(dash + 1));
    std::string part = body->substr(first, last - first + 1);
    Treatment treatment = Treatment::honoured;
    {
      std::unique_lock lock(mutex_);
      ++open_;
      mostOpen_ = std::max(mostOpen_, open_);
      changed_.notify_all();
      if (byRange_) treatment = byRange_(first, open_);
      if (treatment == Treatment::held) {
        changed_.wait(lock, [&] { return released_; });
      }
      --open_;
    }
    if (ranges == Ranges::wrongBytes || treatment == Treatment::wrongBytes) {
      part[part.size() / 2] ^= 0x55;
    }
    send(connection, "206 Partial Content",
         "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
             std::to_string(body->size()) + "\r\n",
         part, ranges == Ranges::cutOff ? part.size() / 2 : part.size());
  }

  void send(RawConnection& connection, const std::string& status, const std::string& extra,
            const std::string& body, std::optional<std::size_t> sending = std::nullopt) {
    connection.send("HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n" + extra + "ETag: \"o1\"\r\nConnection: close\r\n\r\n" +
                    body.substr(0, sending.value_or(body.size())));
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> objects_;
  Ranges ranges_ = Ranges::honoured;
  std::vector<std::string> requests_;
  ByRange byRange_;
  bool released_ = false;
  std::size_t open_ = 0, mostOpen_ = 0;
  ThreadedRawServer raw_;  // last: it stops before what its handlers use goes
};

}  // namespace testing_support
