// The URL's text rules for HTTP on libcurl (http_curl.h): what curl is handed, what error texts
// and Referers show.

#include <cctype>

#include "platform/http_curl.h"

namespace platform::http_curl {

namespace {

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

}  // namespace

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

}  // namespace platform::http_curl
