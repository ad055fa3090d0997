#pragma once
// HTTP GET on libcurl, streaming: the answer's status arrives first, then its decoded body
// block by block, so memory stays fixed whatever the body's size.
//
// Behaviour: blanks, control bytes and bytes past ASCII in a URL or a Location are sent
// percent-encoded (not in the host; escapes already written stay), while error texts show the
// URL as given; Accept-Encoding gzip (decoded before the receiver sees it); redirects 301, 302,
// 303, 307 and 308 with a Location are followed, at most 10 requests in one chain, only to
// http and https; connection set-up 30 s, TLS handshake 10 s, keep-alive probes every 30 s;
// connections reused per thread, idle ones closed after 90 s; proxies from the environment,
// read once, loopback always direct; a transfer that receives no byte for the stall limit
// (60 s) fails.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace platform {

// What an answer says about the version of the resource it carries, so that a later request
// can ask only whether it changed. Each is the header's value as the server sent it, empty when
// it sent none.
struct HTTPValidators {
  std::string etag;          // ETag, quotes and any W/ included
  std::string lastModified;  // Last-Modified

  bool empty() const { return etag.empty() && lastModified.empty(); }
};

struct HTTPStatus {
  int code = 0;
  // The code, one blank and the reason phrase as the server sent it ("404 Not Found"); the
  // standard phrase when the server sent none.
  std::string text;
  HTTPValidators validators;
  // The answer's header fields, in the order they came: name (as sent) and trimmed value.
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first field of that name, in any letter case; nothing when there is none.
  std::optional<std::string> header(std::string_view name) const;
};

struct HTTPRequest {
  std::string url;
  // Fields sent with every request of the chain, redirected ones too ("Range: bytes=10-").
  std::vector<std::string> headers;
};

// Takes one answer. Returning an error stops the transfer; httpGet then returns that error.
class HTTPReceiver {
 public:
  virtual ~HTTPReceiver() = default;
  // The final answer's status, after any redirects.
  virtual MaybeError onStatus(const HTTPStatus& status) = 0;
  // The next block of the decoded body.
  virtual MaybeError onBody(std::span<const std::byte> block) = 0;
  // Whether the receiver has all of the body it wants: the transfer then ends at once, and
  // httpGet returns as after the whole body.
  virtual bool complete() const { return false; }
};

struct HTTPFailure {
  enum class Stage {
    noAnswer,  // no answer arrived: error is the transport text `Get "URL": cause`
    receiver,  // the receiver stopped the transfer: error is the receiver's own
    body,      // the answer arrived, then reading its body failed: error is the cause
  };
  Stage stage;
  Error error;
};

// With validators from an earlier answer the request is conditional: If-None-Match with the
// ETag, or else If-Modified-Since with the Last-Modified time, so that a server whose resource
// has not changed answers 304 without a body. Without them it is a plain GET.
std::optional<HTTPFailure> httpGet(const std::string& url, HTTPReceiver& receiver,
                                   const HTTPValidators& unlessStill = {});
std::optional<HTTPFailure> httpGet(const HTTPRequest& request, HTTPReceiver& receiver);

// The requests that may wait for new connections at once (HTTPTransfers), counted over one
// HTTPTransfers or several on one server together: the server's queue of connections to accept
// is one, whichever thread sends the requests. At most `atOnce` (and never more than four),
// halved for all of them by a handshake that any of them saw stall.
class HTTPWaitingShare;
std::shared_ptr<HTTPWaitingShare> newHTTPWaitingShare(unsigned atOnce);

// GETs side by side, driven by one thread of their own on at most `connections` connections,
// each request and its redirects as httpGet makes them. Connections are shared between the
// transfers and kept open between them; over https, transfers to one server are multiplexed
// on one HTTP/2 connection where the server and the library speak it. Requests go out in the
// order they were started. At most four at a time (or `waitingAtOnce`, or what the share given
// to several of these on one server leaves) wait for a new connection that the server has not
// yet answered on, which may still stand in its queue of connections to accept (a server that
// closes every connection after its answer is sent new ones all the time); a handshake that
// shows its first packet dropped, the queue being full, halves that number. Requests on
// connections the server has answered on go out at once.
class HTTPTransfers {
 public:
  using TransferId = std::uint64_t;
  // What httpGet would have returned. Called once, on the transfers' thread, after the
  // receiver's last call.
  using Finished = std::function<void(std::optional<HTTPFailure>)>;

  explicit HTTPTransfers(unsigned connections, unsigned waitingAtOnce = 4);
  HTTPTransfers(unsigned connections, std::shared_ptr<HTTPWaitingShare> waiting);
  // Stops every transfer still under way (each one's finished runs first) and ends the thread.
  ~HTTPTransfers();
  HTTPTransfers(const HTTPTransfers&) = delete;
  HTTPTransfers& operator=(const HTTPTransfers&) = delete;

  // False when the system gave no thread: nothing can be started.
  bool running() const;
  // Starts a GET. The receiver's calls and finished run on the transfers' thread; the
  // receiver must outlive the transfer.
  TransferId start(HTTPRequest request, HTTPReceiver& receiver, Finished finished);
  // Stops the transfer; its finished then runs with a failure, unless it has run already.
  void cancel(TransferId id);

 private:
  struct Engine;
  std::unique_ptr<Engine> engine_;
};

// How long a transfer may go without receiving a byte. Tests shorten it.
void setHTTPStallLimit(std::chrono::milliseconds limit);

}  // namespace platform
