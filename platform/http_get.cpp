// One GET and its redirects on libcurl (http_curl.h): the request's set-up on a handle, what
// curl reports of the answer, the chain from one request to the next, and httpGet on the
// thread's own handle.

#include <pthread.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "platform/files.h"
#include "platform/http_curl.h"
#include "platform/server_certificate.h"

namespace platform {

namespace http_curl {

namespace {

constexpr int maxRequestsPerChain = 10;
constexpr long connectTimeoutMs = 30'000;
constexpr auto tlsHandshakeLimit = std::chrono::seconds(10);
constexpr long keepAliveSeconds = 30;
constexpr long idleConnectionSeconds = 90;
constexpr long receiveBufferBytes = 256 * 1024;

std::atomic<long long> stallLimitMs{60'000};

}  // namespace

long long currentStallLimitMs() {
  return stallLimitMs.load();
}

void initialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

namespace {

// Proxies come from the environment once, at the first request, and stay fixed.
struct ProxySettings {
  std::string http;
  std::string https;
  std::string direct;  // hosts reached without a proxy, curl's NOPROXY syntax
};

const ProxySettings& proxySettings() {
  static const ProxySettings settings = [] {
    auto either = [](const char* upper, const char* lower) {
      for (const char* name : {upper, lower}) {
        auto value = environmentVariable(name);
        if (value && !value->empty()) return *value;
      }
      return std::string();
    };
    ProxySettings s;
    s.http = either("HTTP_PROXY", "http_proxy");
    s.https = either("HTTPS_PROXY", "https_proxy");
    s.direct = "localhost,127.0.0.0/8,::1";
    std::string listed = either("NO_PROXY", "no_proxy");
    if (!listed.empty()) s.direct += "," + listed;
    return s;
  }();
  return settings;
}

const char* standardReason(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

bool isRedirectCode(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::string trimmed(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string describeLimit(long long ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " seconds";
  return std::to_string(ms) + " milliseconds";
}

// Called once the connection is up (made or reused) and before the request goes out: nothing,
// not even the URL's path or credentials, reaches a server whose certificate fails.
int onConnected(void* context, char*, char*, int, int) {
  auto& exchange = *static_cast<Exchange*>(context);
  long made = 0;
  curl_easy_getinfo(exchange.curl, CURLINFO_NUM_CONNECTS, &made);
  exchange.connected = true;
  exchange.freshConnection = made > 0;
  exchange.heard = exchange.https;  // the handshake was answered
  if (exchange.freshConnection) {
    curl_off_t lookedUp = 0, connected = 0;
    curl_easy_getinfo(exchange.curl, CURLINFO_NAMELOOKUP_TIME_T, &lookedUp);
    curl_easy_getinfo(exchange.curl, CURLINFO_CONNECT_TIME_T, &connected);
    exchange.handshake = std::pair{exchange.started + std::chrono::microseconds(lookedUp),
                                   std::chrono::microseconds(connected - lookedUp)};
  }
  if (!exchange.https) return CURL_PREREQFUNC_OK;
  auto problem = serverCertificateProblem(exchange.curl, exchange.host);
  if (!problem) return CURL_PREREQFUNC_OK;
  exchange.certificateProblem = *problem;
  return CURL_PREREQFUNC_ABORT;
}

// A status line ("HTTP/1.1 404 Not Found"): a new response starts (after a 1xx, say), and what
// was noted of the one before it goes.
void startResponse(Exchange& exchange, std::string_view line) {
  exchange.code = 0;
  exchange.reason.clear();
  exchange.location.clear();
  exchange.validators = {};
  exchange.headers.clear();
  std::size_t space = line.find(' ');
  if (space != std::string_view::npos) {
    std::string rest = trimmed(line.substr(space + 1));
    exchange.code = std::atoi(rest.c_str());
    std::size_t gap = rest.find(' ');
    if (gap != std::string::npos) exchange.reason = trimmed(std::string_view(rest).substr(gap + 1));
  }
}

// The fields that say which version of the resource the answer carries.
void noteValidator(HTTPValidators& validators, const std::string& lowerName,
                   const std::string& value) {
  if (lowerName == "etag") validators.etag = value;
  if (lowerName == "last-modified") validators.lastModified = value;
}

// A header field ("Name: value"): Location and the validators are noted, and every field is
// kept, in order, for the receiver.
void noteField(Exchange& exchange, std::string_view line, std::size_t colon) {
  std::string name(line.substr(0, colon));
  std::string value = trimmed(line.substr(colon + 1));
  std::string lower = lowerCase(name);
  if (lower == "location") exchange.location = value;
  noteValidator(exchange.validators, lower, value);
  exchange.headers.emplace_back(std::move(name), std::move(value));
}

// The blank line that ends a response's header block. A 1xx is followed by another response; a
// redirect we follow is not shown to the receiver; any other answer's status is. False when the
// receiver refused it.
bool endHeaders(Exchange& exchange) {
  if (exchange.code >= 100 && exchange.code < 200) return true;
  exchange.answered = true;
  exchange.redirect = isRedirectCode(exchange.code) && !exchange.location.empty();
  if (exchange.redirect) return true;
  HTTPStatus status;
  status.code = exchange.code;
  std::string reason = exchange.reason.empty() ? standardReason(exchange.code) : exchange.reason;
  status.text = std::to_string(exchange.code) + (reason.empty() ? "" : " " + reason);
  status.validators = exchange.validators;
  status.headers = std::move(exchange.headers);
  exchange.receiverError = exchange.receiver->onStatus(status);
  return !exchange.receiverError;
}

// Each line of a response's head, as curl hands them: the status line, the fields, the blank
// line; trailers after the final answer's head are ignored.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* context) {
  auto& exchange = *static_cast<Exchange*>(context);
  std::size_t length = size * count;
  exchange.lastByte = Clock::now();
  exchange.heard = true;
  if (exchange.answered) return length;  // trailers
  std::string_view line(data, length);
  if (line.rfind("HTTP/", 0) == 0) {
    startResponse(exchange, line);
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    noteField(exchange, line, colon);
  } else if (trimmed(line).empty()) {
    if (!endHeaders(exchange)) return 0;
  }
  return length;
}

std::size_t onBodyBlock(char* data, std::size_t size, std::size_t count, void* context) {
  auto& exchange = *static_cast<Exchange*>(context);
  std::size_t length = size * count;
  exchange.lastByte = Clock::now();
  exchange.heard = true;
  if (exchange.redirect || !exchange.answered) return length;  // a redirect's body is dropped
  exchange.receiverError =
      exchange.receiver->onBody(std::span(reinterpret_cast<const std::byte*>(data), length));
  if (exchange.receiverError) return 0;
  exchange.receiverComplete = exchange.receiver->complete();
  return exchange.receiverComplete ? 0 : length;
}

// Called by curl about once a second and whenever data moves: enforces the stall limit and the
// TLS handshake limit, which curl has no options for.
int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& exchange = *static_cast<Exchange*>(context);
  auto now = Clock::now();
  if (exchange.https && !exchange.answered) {
    // TCP is up (its connect time is known) but TLS is not done yet
    curl_off_t tcpDone = 0, tlsDone = 0;
    curl_easy_getinfo(exchange.curl, CURLINFO_CONNECT_TIME_T, &tcpDone);
    curl_easy_getinfo(exchange.curl, CURLINFO_APPCONNECT_TIME_T, &tlsDone);
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - exchange.started);
    if (tcpDone > 0 && tlsDone == 0 &&
        elapsed - std::chrono::microseconds(tcpDone) > tlsHandshakeLimit) {
      exchange.timeoutCause = "TLS handshake timeout";
      return 1;
    }
  }
  auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - exchange.lastByte);
  if (silent.count() >= exchange.stallLimit) {
    exchange.timeoutCause = "no data received for " + describeLimit(exchange.stallLimit);
    return 1;
  }
  return 0;
}

// One handle per thread: its connection cache lets later requests to the same host reuse
// a connection that an earlier answer left open. It is kept under a thread key, whose destructor
// is handed the handle itself, not in a thread_local object: with mingw-w64's emulated thread-
// local storage such an object's destructor runs after its storage has been freed, and a thread
// that ended after a request crashed in curl_easy_cleanup.
CURL* threadHandle() {
  static const pthread_key_t key = [] {
    pthread_key_t made;
    pthread_key_create(&made, [](void* curl) { curl_easy_cleanup(static_cast<CURL*>(curl)); });
    return made;
  }();
  auto* curl = static_cast<CURL*>(pthread_getspecific(key));
  if (!curl) {
    initialiseCurl();
    curl = curl_easy_init();
    pthread_setspecific(key, curl);
  }
  return curl;
}

// The one condition a request carries: the ETag is the exact one, the time only to the second.
std::string conditionFor(const HTTPValidators& validators) {
  if (!validators.etag.empty()) return "If-None-Match: " + validators.etag;
  if (!validators.lastModified.empty()) return "If-Modified-Since: " + validators.lastModified;
  return "";
}

void configure(CURL* curl, const Request& request, Exchange& exchange, char* errorText) {
  curl_easy_reset(curl);
  const ProxySettings& proxy = proxySettings();
  exchange.https = schemeOf(request.url) == "https";

  curl_easy_setopt(curl, CURLOPT_URL, escapedForTransport(request.url).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "libcurl/" LIBCURL_VERSION);
  if (!request.referer.empty()) curl_easy_setopt(curl, CURLOPT_REFERER, request.referer.c_str());
  if (request.headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, request.headers);

  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, keepAliveSeconds);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, keepAliveSeconds);
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, idleConnectionSeconds);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, receiveBufferBytes);

  // An empty proxy keeps curl from reading the environment itself.
  const std::string& via = exchange.https ? proxy.https : proxy.http;
  curl_easy_setopt(curl, CURLOPT_PROXY, via.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy.direct.c_str());
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Schannel: an unreachable revocation server must not make every https download fail.
  curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));

  exchange.host = hostOf(request.url);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBodyBlock);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);
  errorText[0] = '\0';
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
}

}  // namespace

Chain::Chain(const HTTPRequest& request, HTTPReceiver& receiver) : receiver_(receiver) {
  request_.url = request.url;
  for (const std::string& header : request.headers) {
    request_.headers = curl_slist_append(request_.headers, header.c_str());
  }
}

Chain::~Chain() {
  curl_slist_free_all(request_.headers);
}

std::optional<HTTPFailure> Chain::prepare(CURL* curl) {
  std::string scheme = schemeOf(request_.url);
  if (scheme != "http" && scheme != "https") {
    return HTTPFailure{
        HTTPFailure::Stage::noAnswer,
        transportError(request_.url, "unsupported protocol scheme \"" + scheme + "\"")};
  }
  ++requestNumber_;
  exchange_ = Exchange{};
  exchange_.curl = curl;
  exchange_.receiver = &receiver_;
  configure(curl, request_, exchange_, errorText_);
  return std::nullopt;
}

Chain::Step Chain::conclude(CURLcode code) {
  using Stage = HTTPFailure::Stage;
  if (exchange_.receiverError)
    return {false, HTTPFailure{Stage::receiver, *exchange_.receiverError}};
  if (exchange_.receiverComplete) return {};
  if (code != CURLE_OK) {
    std::string cause = !exchange_.certificateProblem.empty() ? exchange_.certificateProblem
                        : !exchange_.timeoutCause.empty()     ? exchange_.timeoutCause
                        : errorText_[0] != '\0'               ? std::string(errorText_)
                                                              : curl_easy_strerror(code);
    if (exchange_.answered && !exchange_.redirect) {
      return {false, HTTPFailure{Stage::body, Error{cause}}};
    }
    return {false, HTTPFailure{Stage::noAnswer, transportError(request_.url, cause)}};
  }
  if (!exchange_.redirect) return {};

  if (requestNumber_ == maxRequestsPerChain) {
    return {false, HTTPFailure{Stage::noAnswer,
                               transportError(request_.url, "stopped after 10 redirects")}};
  }
  auto next = resolveLocation(request_.url, exchange_.location);
  if (!next) {
    return {false, HTTPFailure{Stage::noAnswer,
                               transportError(request_.url, "failed to parse Location header \"" +
                                                                exchange_.location + "\"")}};
  }
  bool downgrade = schemeOf(request_.url) == "https" && schemeOf(*next) == "http";
  request_.referer = downgrade ? "" : withoutUserInfo(escapedForTransport(request_.url));
  request_.url = *next;
  return {true, std::nullopt};
}

}  // namespace http_curl

using namespace http_curl;

void setHTTPStallLimit(std::chrono::milliseconds limit) {
  stallLimitMs = limit.count();
}

std::optional<std::string> HTTPStatus::header(std::string_view name) const {
  std::string wanted = lowerCase(std::string(name));
  for (const auto& [fieldName, value] : headers) {
    if (lowerCase(fieldName) == wanted) return value;
  }
  return std::nullopt;
}

std::optional<HTTPFailure> httpGet(const std::string& url, HTTPReceiver& receiver,
                                   const HTTPValidators& unlessStill) {
  HTTPRequest request{url, {}};
  if (std::string condition = conditionFor(unlessStill); !condition.empty()) {
    request.headers.push_back(std::move(condition));
  }
  return httpGet(request, receiver);
}

std::optional<HTTPFailure> httpGet(const HTTPRequest& request, HTTPReceiver& receiver) {
  CURL* curl = threadHandle();
  Chain chain(request, receiver);
  for (;;) {
    if (auto failure = chain.prepare(curl)) return failure;
    Chain::Step step = chain.conclude(curl_easy_perform(curl));
    if (!step.followRedirect) return step.outcome;
  }
}

}  // namespace platform
