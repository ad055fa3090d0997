#pragma once
// A loopback server for one file, answering as a static web server does: with a validator
// (ETag or Last-Modified), and with the rest of the file (206) to a Range request whose
// If-Range still matches. Tests change how it answers between passes: hang up after some
// bytes, know nothing of ranges, name the wrong range, gzip the body. It remembers every
// request and how many bytes of body it sent.

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/gzip.h"
#include "tests/support/raw_server.h"

namespace testing_support {

class RangeServer {
 public:
  struct Answers {
    std::string content = "";
    std::string etag = "\"v1\"";    // empty: none sent
    std::string lastModified = "";  // empty: none sent
    bool ranges = true;             // false: every answer is the whole file
    bool wrongRange = false;        // a 206 that starts one byte later than asked
    bool gzip = false;              // the whole file, gzip-encoded
    std::optional<std::size_t> cutAfter = std::nullopt;  // hang up after this much of the body
  };

  explicit RangeServer(Answers answers)
      : answers_(std::move(answers)), raw_([this](RawConnection& c) { answer(c); }) {}

  void set(Answers answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
  }
  std::string url() const { return raw_.url("/file"); }

  // Each request's head, since the last forget().
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t bodyBytesSent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    sent_ = 0;
  }

  // The value of a header field in a request's head, or nothing.
  static std::optional<std::string> field(const std::string& head, const std::string& name) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string wanted = "\r\n" + name + ":";
    for (char& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = lower.find(wanted);
    if (at == std::string::npos) return std::nullopt;
    std::size_t start = head.find_first_not_of(' ', at + wanted.size());
    return head.substr(start, head.find("\r\n", start) - start);
  }

 private:
  void answer(RawConnection& connection) {
    std::string head = connection.readRequest();
    Answers a;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head);
      a = answers_;
    }
    std::string body = a.gzip ? gzipStored(a.content) : a.content;
    std::string status = "200 OK", extra;
    auto range = field(head, "Range");
    auto ifRange = field(head, "If-Range");
    bool validatorHolds = !ifRange || (!a.etag.empty() && *ifRange == a.etag) ||
                          (!a.lastModified.empty() && *ifRange == a.lastModified);
    if (a.ranges && !a.gzip && range && range->rfind("bytes=", 0) == 0 && validatorHolds) {
      std::size_t from = std::stoull(range->substr(6));
      if (from >= body.size()) {
        send(connection, "416 Range Not Satisfiable",
             "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n", "", a);
        return;
      }
      std::size_t shown = a.wrongRange ? from + 1 : from;
      extra = "Content-Range: bytes " + std::to_string(shown) + "-" +
              std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n";
      status = "206 Partial Content";
      body = body.substr(shown);
    }
    if (a.gzip) extra += "Content-Encoding: gzip\r\n";
    send(connection, status, extra, body, a);
  }

  void send(RawConnection& connection, const std::string& status, std::string extra,
            const std::string& body, const Answers& a) {
    if (!a.etag.empty()) extra += "ETag: " + a.etag + "\r\n";
    if (!a.lastModified.empty()) extra += "Last-Modified: " + a.lastModified + "\r\n";
    std::size_t sending = std::min(body.size(), a.cutAfter.value_or(body.size()));
    std::string answer = "HTTP/1.1 " + status +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
                         "Connection: close\r\n\r\n" + body.substr(0, sending);
    connection.send(answer);
    std::lock_guard lock(mutex_);
    sent_ += sending;
  }

  mutable std::mutex mutex_;
  Answers answers_;
  std::vector<std::string> requests_;
  std::size_t sent_ = 0;
  RawServer raw_;  // last: its thread ends before the rest goes
};

}  // namespace testing_support
