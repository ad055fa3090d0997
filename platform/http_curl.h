#pragma once
// What the three parts of HTTP on libcurl share; for platform/ only. The parts:
//   http_url.cpp        the URL's text rules: its scheme, its escaping for curl, its user name
//                       and password kept out of texts and Referers, a Location resolved
//   http_get.cpp        one request and its redirects on a curl handle (Chain), httpGet
//   http_transfers.cpp  transfers side by side on one multi handle, each a Chain
// Redirects are followed here rather than by curl, so that the chain limit, the schemes
// allowed, the Referer rule and the error texts are our own.

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/http.h"

namespace platform::http_curl {

using Clock = std::chrono::steady_clock;

// curl's process-wide set-up, once, before the first handle is made.
void initialiseCurl();

// --- URL text rules (http_url.cpp) ---------------------------------------------------------

std::string lowerCase(std::string text);
// The scheme as a URL parser sees it, in lower case; empty for relative URLs.
std::string schemeOf(const std::string& url);
// The URL as curl takes it: blanks, control bytes and bytes past ASCII percent-encoded, except
// in the host.
std::string escapedForTransport(const std::string& url);
// The URL as errors show it: a password in it becomes "***".
std::string displayURL(const std::string& url);
// The URL without its user name and password, as a Referer names it.
std::string withoutUserInfo(const std::string& url);
// The host as the URL names it, for the certificate check.
std::string hostOf(const std::string& url);
// A Location header resolved against the URL that answered with it.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location);

// The error text of a request that got no answer: `Get "URL": cause`, the URL as displayURL
// shows it.
Error transportError(const std::string& url, const std::string& cause);

// --- One request and its redirects (http_get.cpp) ------------------------------------------

// The stall limit now (setHTTPStallLimit), taken by each request as it starts.
long long currentStallLimitMs();

// One request of a chain: what curl told us about the answer, and what the receiver said.
struct Exchange {
  CURL* curl = nullptr;
  HTTPReceiver* receiver = nullptr;
  bool https = false;
  std::string host;
  Clock::time_point started = Clock::now();
  Clock::time_point lastByte = started;
  long long stallLimit = currentStallLimitMs();

  int code = 0;
  std::string reason;
  std::string location;
  HTTPValidators validators;
  std::vector<std::pair<std::string, std::string>> headers;
  bool answered = false;  // the final answer's headers are complete
  bool redirect = false;  // ... and it is a redirect we follow
  MaybeError receiverError;
  bool receiverComplete = false;  // the receiver ended the transfer, wanting no more
  std::string timeoutCause;
  std::string certificateProblem;

  // The connection the request went out on: whether it is up, whether it was made for this
  // request, and whether the server has been heard on it since (an answer, or a finished TLS
  // handshake), which shows that the server took it from its queue of connections to accept.
  bool connected = false;
  bool freshConnection = false;
  bool heard = false;
  // A fresh connection's TCP handshake, from the name's lookup to its end: when it began and
  // how long it took. Taken once by the engine that drives the request.
  std::optional<std::pair<Clock::time_point, Clock::duration>> handshake;
};

struct Request {
  std::string url;  // as the list or the Location wrote it, and as texts show it
  std::string referer;
  curl_slist* headers = nullptr;  // sent with each request of the chain
};

// One GET and the redirects it leads to, request after request, whoever drives curl: httpGet
// on its own thread's handle, HTTPTransfers on its multi handle.
class Chain {
 public:
  Chain(const HTTPRequest& request, HTTPReceiver& receiver);
  ~Chain();
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // Sets curl up for the next request of the chain; the failure when it cannot be made.
  std::optional<HTTPFailure> prepare(CURL* curl);

  bool https() const { return exchange_.https; }

  // The request is not yet known to hold a place the server has given it: it waits for a
  // connection, or went out on one made for it that the server has not answered on yet, and
  // that may still wait in the server's queue of connections to accept.
  bool unconfirmed() const {
    return !exchange_.connected || (exchange_.freshConnection && !exchange_.heard);
  }
  // The handshake of the fresh connection the request went out on, once: when it began and
  // how long it took.
  std::optional<std::pair<Clock::time_point, Clock::duration>> takeHandshake() {
    return std::exchange(exchange_.handshake, std::nullopt);
  }

  // What the request just made came to: the chain's outcome, or nothing when a redirect is to
  // be followed (prepare again).
  struct Step {
    bool followRedirect = false;
    std::optional<HTTPFailure> outcome;
  };
  Step conclude(CURLcode code);

 private:
  Request request_;
  HTTPReceiver& receiver_;
  int requestNumber_ = 0;
  Exchange exchange_;
  char errorText_[CURL_ERROR_SIZE] = {};
};

}  // namespace platform::http_curl
