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
#include <optional>
#include <span>
#include <string>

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

// How long a transfer may go without receiving a byte. Tests shorten it.
void setHTTPStallLimit(std::chrono::milliseconds limit);

}  // namespace platform
