// HTTP GET on libcurl. Redirects are followed here rather than by curl, so that the chain
// limit, the schemes allowed, the Referer rule and the error texts are our own.

#include <curl/curl.h>
#include <pthread.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/files.h"
#include "platform/http.h"
#include "platform/server_certificate.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int maxRequestsPerChain = 10;
constexpr long connectTimeoutMs = 30'000;
constexpr auto tlsHandshakeLimit = std::chrono::seconds(10);
constexpr long keepAliveSeconds = 30;
constexpr long idleConnectionSeconds = 90;
constexpr long receiveBufferBytes = 256 * 1024;

std::atomic<long long> stallLimitMs{60'000};

void initialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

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

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The scheme as a URL parser sees it: letters, digits, "+-." after a first letter, then ':'.
// Empty for relative URLs.
std::string schemeOf(const std::string& url) {
  std::size_t i = 0;
  while (i < url.size()) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    bool allowed =
        std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!allowed) break;
    ++i;
  }
  if (i == 0 || i >= url.size() || url[i] != ':') return "";
  return lowerCase(url.substr(0, i));
}

// The URL as curl takes it. curl refuses blanks and control bytes in a URL and sends bytes past
// ASCII as they are, so those are percent-encoded everywhere but in the host (a name there is
// the resolver's to read). "%" is never encoded: escapes that the URL already has stay as they
// are. A relative reference (a Location) is taken as one too.
std::string escapedForTransport(const std::string& url) {
  std::size_t hostStart = std::string::npos, hostEnd = std::string::npos;
  std::size_t scheme = schemeOf(url).size();
  std::size_t authority = scheme > 0 ? scheme + 1 : 0;
  if (url.compare(authority, 2, "//") == 0) {
    authority += 2;
    hostEnd = url.find_first_of("/?#", authority);
    if (hostEnd == std::string::npos) hostEnd = url.size();
    std::size_t at = url.rfind('@', hostEnd);
    hostStart = at == std::string::npos || at < authority ? authority : at + 1;
  }
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    bool inHost = hostStart != std::string::npos && i >= hostStart && i < hostEnd;
    if (inHost || (c > 0x20 && c < 0x7F)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// Where the user name and password of a URL stand: [start, at) before the '@' that ends them.
std::optional<std::pair<std::size_t, std::size_t>> userInfoOf(const std::string& url) {
  std::size_t start = url.find("://");
  if (start == std::string::npos) return std::nullopt;
  start += 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < start) return std::nullopt;
  return std::pair{start, at};
}

// The URL as errors show it: a password in it becomes "***".
std::string displayURL(const std::string& url) {
  auto userInfo = userInfoOf(url);
  if (!userInfo) return url;
  auto [start, at] = *userInfo;
  std::size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

// A Referer never carries the user name and password of the page it names.
std::string withoutUserInfo(const std::string& url) {
  auto userInfo = userInfoOf(url);
  if (!userInfo) return url;
  return url.substr(0, userInfo->first) + url.substr(userInfo->second + 1);
}

Error transportError(const std::string& url, const std::string& cause) {
  return Error{"Get \"" + displayURL(url) + "\": " + cause};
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

// One request of a chain: what curl told us about the answer, and what the receiver said.
struct Exchange {
  CURL* curl = nullptr;
  HTTPReceiver* receiver = nullptr;
  bool https = false;
  std::string host;
  Clock::time_point started = Clock::now();
  Clock::time_point lastByte = started;
  long long stallLimit = stallLimitMs.load();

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

// The host as the URL names it, for the certificate check.
std::string hostOf(const std::string& url) {
  CURLU* parsed = curl_url();
  std::string host;
  char* text = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &text, 0) == CURLUE_OK) {
    host = text;
    curl_free(text);
  }
  curl_url_cleanup(parsed);
  return host;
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

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* context) {
  auto& exchange = *static_cast<Exchange*>(context);
  std::size_t length = size * count;
  exchange.lastByte = Clock::now();
  exchange.heard = true;
  if (exchange.answered) return length;  // trailers
  std::string_view line(data, length);
  if (line.rfind("HTTP/", 0) == 0) {
    // "HTTP/1.1 404 Not Found": a new response starts (after a 1xx, say)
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
      if (gap != std::string::npos)
        exchange.reason = trimmed(std::string_view(rest).substr(gap + 1));
    }
    return length;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::string value = trimmed(line.substr(colon + 1));
    std::string lower = lowerCase(name);
    if (lower == "location") exchange.location = value;
    if (lower == "etag") exchange.validators.etag = value;
    if (lower == "last-modified") exchange.validators.lastModified = value;
    exchange.headers.emplace_back(std::move(name), std::move(value));
    return length;
  }
  if (trimmed(line).empty()) {
    if (exchange.code >= 100 && exchange.code < 200) return length;
    exchange.answered = true;
    exchange.redirect = isRedirectCode(exchange.code) && !exchange.location.empty();
    if (exchange.redirect) return length;
    HTTPStatus status;
    status.code = exchange.code;
    std::string reason = exchange.reason.empty() ? standardReason(exchange.code) : exchange.reason;
    status.text = std::to_string(exchange.code) + (reason.empty() ? "" : " " + reason);
    status.validators = exchange.validators;
    status.headers = std::move(exchange.headers);
    exchange.receiverError = exchange.receiver->onStatus(status);
    if (exchange.receiverError) return 0;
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

struct Request {
  std::string url;  // as the list or the Location wrote it, and as texts show it
  std::string referer;
  curl_slist* headers = nullptr;  // sent with each request of the chain
};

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

// Resolves a Location header against the URL that answered with it.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
  CURLU* url = curl_url();
  std::optional<std::string> resolved;
  if (curl_url_set(url, CURLUPART_URL, escapedForTransport(base).c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, escapedForTransport(location).c_str(),
                   CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) {
      resolved = text;
      curl_free(text);
    }
  }
  curl_url_cleanup(url);
  return resolved;
}

// One GET and the redirects it leads to, request after request, whoever drives curl: httpGet
// on its own thread's handle, HTTPTransfers on its multi handle.
class Chain {
 public:
  Chain(const HTTPRequest& request, HTTPReceiver& receiver) : receiver_(receiver) {
    request_.url = request.url;
    for (const std::string& header : request.headers) {
      request_.headers = curl_slist_append(request_.headers, header.c_str());
    }
  }
  ~Chain() { curl_slist_free_all(request_.headers); }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // Sets curl up for the next request of the chain; the failure when it cannot be made.
  std::optional<HTTPFailure> prepare(CURL* curl) {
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
  Step conclude(CURLcode code) {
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

 private:
  Request request_;
  HTTPReceiver& receiver_;
  int requestNumber_ = 0;
  Exchange exchange_;
  char errorText_[CURL_ERROR_SIZE] = {};
};

}  // namespace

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

// ---------------------------------------------------------------------------------------------
// Transfers side by side on one multi handle

struct HTTPTransfers::Engine {
  struct Transfer {
    TransferId id = 0;
    CURL* curl = nullptr;
    std::unique_ptr<Chain> chain;
    Finished finished;
    bool inMulti = false;  // its request is with curl; otherwise it waits in `held`
  };

  explicit Engine(unsigned connections)
      : unconfirmedLimit(std::min<std::size_t>(std::max(connections, 1u), mostUnconfirmed)) {
    initialiseCurl();
    multi = curl_multi_init();
    long most = static_cast<long>(std::max(connections, 1u));
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, most);
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, most);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, most);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  }

  ~Engine() {
    for (CURL* curl : spareHandles) curl_easy_cleanup(curl);
    curl_multi_cleanup(multi);
  }

  void wake() {
    idle.notify_one();
    curl_multi_wakeup(multi);
  }

  // The thread: takes new transfers and cancellations, drives curl, lets held requests go out
  // as the connections allow, and reports each transfer that has come to its end. It sleeps in
  // curl's poll while transfers run (at most a second, so that the stall limit is looked at)
  // and on a condition when none does.
  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> starts;
      std::vector<TransferId> cancels;
      bool stop = false;
      {
        std::unique_lock lock(mutex);
        idle.wait(lock, [&] {
          return stopping || !starting.empty() || !cancelling.empty() || !active.empty();
        });
        starts.swap(starting);
        cancels.swap(cancelling);
        stop = stopping;
      }
      for (auto& transfer : starts) begin(std::move(transfer));
      for (TransferId id : cancels) end(id, cancelled());
      if (stop) {
        while (!active.empty()) end(active.begin()->first, cancelled());
        return;
      }
      // One request goes out at a time, and curl runs before the next is let go: a request
      // that finds an idle connection takes it at once, and only one that waits for a new
      // connection is held back by those before it.
      bool moved;
      do {
        int running = 0;
        curl_multi_perform(multi, &running);
        moved = false;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
          if (message->msg == CURLMSG_DONE) concluded(message->easy_handle, message->data.result);
          moved = true;
        }
        noteHandshakes();
        moved = letOneGo() || moved;
      } while (moved);
      if (active.empty()) continue;
      long timeout = -1;
      curl_multi_timeout(multi, &timeout);
      if (timeout < 0 || timeout > 1000) timeout = 1000;
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(timeout), nullptr);
    }
  }

  static std::optional<HTTPFailure> cancelled() {
    return HTTPFailure{HTTPFailure::Stage::noAnswer, Error{"cancelled"}};
  }

  void begin(std::unique_ptr<Transfer> transfer) {
    if (spareHandles.empty()) {
      transfer->curl = curl_easy_init();
    } else {
      transfer->curl = spareHandles.back();
      spareHandles.pop_back();
    }
    TransferId id = transfer->id;
    active.emplace(id, std::move(transfer));
    held.push_back(id);
  }

  // A server that is slow to accept keeps new connections in a short queue (five or six deep
  // for many small servers), and the system drops a connection's first packet when that queue
  // is full: the connection then waits a whole second for its retry. So few requests at a time
  // may wait for a connection the server has not yet taken; the rest are held back in order.
  std::size_t unconfirmed() const {
    std::size_t count = 0;
    for (const auto& [id, transfer] : active) {
      if (transfer->inMulti && transfer->chain->unconfirmed()) ++count;
    }
    return count;
  }

  // The next held request goes out when the limit allows; false when none did.
  bool letOneGo() {
    while (!held.empty()) {
      auto found = active.find(held.front());
      if (found == active.end()) {
        held.pop_front();  // cancelled while held
        continue;
      }
      if (unconfirmed() >= unconfirmedLimit) return false;
      held.pop_front();
      Transfer& transfer = *found->second;
      if (auto failure = transfer.chain->prepare(transfer.curl)) {
        end(transfer.id, failure);
        return true;
      }
      curl_easy_setopt(transfer.curl, CURLOPT_PRIVATE, &transfer);
      // Over https, rather wait for a connection that can carry one more HTTP/2 stream than
      // open another. Plain http stays HTTP/1.1: waiting would only put the transfers in a
      // queue.
      if (transfer.chain->https()) curl_easy_setopt(transfer.curl, CURLOPT_PIPEWAIT, 1L);
      curl_multi_add_handle(multi, transfer.curl);
      transfer.inMulti = true;
      return true;
    }
    return false;
  }

  // A handshake that took a second or more, several times as long as the fastest one, had its
  // first packet dropped: the server's queue was full. Fewer requests then wait for new
  // connections at once, halved once for all that began before the limit last came down.
  void noteHandshakes() {
    for (auto& [id, transfer] : active) {
      if (transfer->inMulti) noteHandshake(*transfer);
    }
  }

  void noteHandshake(Transfer& transfer) {
    auto handshake = transfer.chain->takeHandshake();
    if (!handshake) return;
    auto [began, took] = *handshake;
    bool stalled = took >= stalledHandshake && (!fastestHandshake || took >= 3 * *fastestHandshake);
    if (!fastestHandshake || took < *fastestHandshake) fastestHandshake = took;
    if (stalled && began >= limitLowered) {
      unconfirmedLimit = std::max<std::size_t>(1, unconfirmedLimit / 2);
      limitLowered = Clock::now();
    }
  }

  void concluded(CURL* curl, CURLcode code) {
    Transfer* transfer = nullptr;
    curl_easy_getinfo(curl, CURLINFO_PRIVATE, &transfer);
    curl_multi_remove_handle(multi, curl);
    transfer->inMulti = false;
    noteHandshake(*transfer);
    Chain::Step step = transfer->chain->conclude(code);
    if (step.followRedirect) {
      held.push_front(transfer->id);  // the transfer goes on before any that has not begun
      return;
    }
    end(transfer->id, step.outcome);
  }

  void end(TransferId id, std::optional<HTTPFailure> outcome) {
    auto found = active.find(id);
    if (found == active.end()) return;  // it has ended already
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    active.erase(found);
    if (transfer->inMulti) curl_multi_remove_handle(multi, transfer->curl);
    spareHandles.push_back(transfer->curl);
    Finished finished = std::move(transfer->finished);
    transfer.reset();  // the chain lets go of the receiver before it hears the outcome
    finished(std::move(outcome));
  }

  // A few requests waiting for new connections keep a server busy; more only fill its queue.
  static constexpr std::size_t mostUnconfirmed = 4;
  static constexpr Clock::duration stalledHandshake = std::chrono::milliseconds(900);

  CURLM* multi = nullptr;
  std::mutex mutex;
  std::condition_variable idle;
  // Under the mutex: what start(), cancel() and the destructor ask of the thread.
  std::vector<std::unique_ptr<Transfer>> starting;
  std::vector<TransferId> cancelling;
  bool stopping = false;
  TransferId lastId = 0;
  // The thread's own.
  std::map<TransferId, std::unique_ptr<Transfer>> active;
  std::deque<TransferId> held;  // started, their next request not yet with curl, in order
  std::size_t unconfirmedLimit;
  std::optional<Clock::duration> fastestHandshake;
  Clock::time_point limitLowered{};
  std::vector<CURL*> spareHandles;
  std::thread thread;
};

HTTPTransfers::HTTPTransfers(unsigned connections)
    : engine_(std::make_unique<Engine>(connections)) {
  try {
    engine_->thread = std::thread([engine = engine_.get()] { engine->run(); });
  } catch (const std::system_error&) {
    // running() says so; nothing is ever started
  }
}

HTTPTransfers::~HTTPTransfers() {
  if (!engine_->thread.joinable()) return;
  {
    std::lock_guard lock(engine_->mutex);
    engine_->stopping = true;
  }
  engine_->wake();
  engine_->thread.join();
}

bool HTTPTransfers::running() const {
  return engine_->thread.joinable();
}

HTTPTransfers::TransferId HTTPTransfers::start(HTTPRequest request, HTTPReceiver& receiver,
                                               Finished finished) {
  auto transfer = std::make_unique<Engine::Transfer>();
  transfer->chain = std::make_unique<Chain>(request, receiver);
  transfer->finished = std::move(finished);
  TransferId id;
  {
    std::lock_guard lock(engine_->mutex);
    id = transfer->id = ++engine_->lastId;
    engine_->starting.push_back(std::move(transfer));
  }
  engine_->wake();
  return id;
}

void HTTPTransfers::cancel(TransferId id) {
  {
    std::lock_guard lock(engine_->mutex);
    engine_->cancelling.push_back(id);
  }
  engine_->wake();
}

}  // namespace platform
