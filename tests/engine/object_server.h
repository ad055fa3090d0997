#pragma once
// A loopback server for content-addressed objects and files, answering single ranges
// ("Range: bytes=A-B") as a static web server or a CDN does. Tests make it answer as servers
// without range support do (a 200 with the whole file, or a 416), or send other bytes for the
// ranges asked for. It remembers every request and the body bytes it sent.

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
  void forget() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  void answer(RawConnection& connection) {
    std::string head = connection.readRequest();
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
    if (ranges == Ranges::wrongBytes) part[part.size() / 2] ^= 0x55;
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
  std::map<std::string, std::string> objects_;
  Ranges ranges_ = Ranges::honoured;
  std::vector<std::string> requests_;
  RawServer raw_;  // last: its thread ends before the rest goes
};

}  // namespace testing_support
