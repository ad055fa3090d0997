// Requests to hosts that are not loopback, in a network of the test's own (Linux network and
// mount namespaces; see isolated_network.h): proxies from the environment, and the Referer of a
// redirect from https to http. Made-up hosts live on loopback there, so nothing leaves the
// machine.
//
// Proxies are read from the environment once, at a process's first request, so every test sets
// its own and must run in a process of its own, as CTest runs them.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "platform/process.h"
#include "tests/support/isolated_network.h"
#include "tests/support/raw_server.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Documentation addresses, which reach nothing outside: hosts elsewhere, here on loopback.
const std::string elsewhere = "203.0.113.7";
// A second address on the same port, so that NO_PROXY and no_proxy can each list a different one
// and the answer shows which of the two was obeyed.
const std::string alsoElsewhere = "203.0.113.8";
constexpr int elsewherePort = 8080;

// The body of an answer, or the error.
std::string get(const std::string& url) {
  // Gathers the body block by block. Its onStatus accepts whatever status comes, so this receiver
  // never turns one into an error itself.
  struct Body : platform::HTTPReceiver {
    std::string text;
    platform::MaybeError onStatus(const platform::HTTPStatus&) override { return std::nullopt; }
    platform::MaybeError onBody(std::span<const std::byte> block) override {
      text.append(reinterpret_cast<const char*>(block.data()), block.size());
      return std::nullopt;
    }
  } body;
  // A failure yields only the prefixed message; text received before it is dropped. The prefix
  // lets a test tell a failed request from a server's name.
  auto failure = platform::httpGet(url, body);
  return failure ? "error: " + failure->error.message : body.text;
}

// The length is counted from the body, so ok("direct") announces 6 bytes. "Connection: close"
// matches the handler below, which answers one request per connection.
std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A server that answers every request with its own name and keeps the request lines. As a
// proxy it refuses tunnels (CONNECT), which is enough to see where a request went.
class NamedServer {
 public:
  // Tests that need a server at a known place pass an address and port; the others ask url() where
  // it is.
  explicit NamedServer(const std::string& name, const std::string& address = "127.0.0.1",
                       int port = 0)
      : raw_(
            [this, name](RawConnection& connection) {
              std::string head = connection.readRequest();
              // Keeps what stands before the first line break, such as "GET /d HTTP/1.1". Without
              // a break, find gives npos and the whole text is kept.
              std::string line = head.substr(0, head.find("\r\n"));
              {
                // The line is stored before the answer is sent, so once get() has returned,
                // lines() already holds its request. The inner scope frees the lock before
                // sending.
                std::lock_guard lock(mutex_);
                lines_.push_back(line);
              }
              // rfind from position 0 matches only at the start, so this asks whether the line
              // begins with "CONNECT ".
              connection.send(line.rfind("CONNECT ", 0) == 0
                                  ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"
                                  : ok(name));
            },
            address, port) {}

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string url(const std::string& path = "") const { return raw_.url(path); }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  // Declared last: it is built after the mutex and the lines that its handler uses, and destroyed
  // before them.
  RawServer raw_;
};

// A failed ASSERT leaves only this helper; the test is marked as failed but runs on.
void setVariable(const std::string& name, const std::string& value) {
  ASSERT_FALSE(platform::setEnvironmentVariable(name, value));
}

class IsolatedNetworkTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from this function alone, so every test must check IsSkipped() after
  // calling it. The counter is per process: the first test sees 0 and goes on, a later one is
  // skipped.
  void enter(IsolatedNetwork network) {
    static int entered = 0;
    if (entered++ > 0) GTEST_SKIP() << "one test per process: proxies are read once";
    if (auto error = enterIsolatedNetwork(network))
      GTEST_SKIP() << "no network of the test's own here (" << *error << ")";
  }

  void enterWithHostsElsewhere() {
    // The example.net names are not listed here, so the tests reach them only through a proxy,
    // which is handed the name unresolved.
    enter({{elsewhere, alsoElsewhere},
           "127.0.0.1 localhost\n" + elsewhere + " www.kestrel.test\n",
           "",
           ""});
  }
};

}  // namespace

TEST_F(IsolatedNetworkTest, UpperCaseProxyVariablesWinAndNoProxyListsWhatGoesDirect) {
  enterWithHostsElsewhere();
  if (IsSkipped()) return;
  NamedServer upperHTTP("upper http proxy"), lowerHTTP("lower http proxy"),
      upperHTTPS("upper https proxy"), lowerHTTPS("lower https proxy"), loopback("loopback");
  NamedServer direct("direct", elsewhere, elsewherePort);
  NamedServer alsoDirect("also direct", alsoElsewhere, elsewherePort);
  setVariable("HTTP_PROXY", upperHTTP.url());
  setVariable("http_proxy", lowerHTTP.url());
  setVariable("HTTPS_PROXY", upperHTTPS.url());
  setVariable("https_proxy", lowerHTTPS.url());
  setVariable("NO_PROXY", elsewhere + ",.kestrel.test");
  setVariable("no_proxy", alsoElsewhere);

  const std::string port = ":" + std::to_string(elsewherePort);
  EXPECT_EQ(get("http://files.example.net/a"), "upper http proxy");
  EXPECT_EQ(get("http://" + alsoElsewhere + port + "/b"), "upper http proxy")
      << "listed only in no_proxy, which NO_PROXY outweighs";
  // Only the start of the message is compared. The proxy refuses the tunnel, so the request must
  // fail, and the proxy's own record below shows where it went.
  EXPECT_EQ(
      get("https://secure.example.net/c").rfind("error: Get \"https://secure.example.net/c\"", 0),
      0u);
  EXPECT_EQ(get("http://" + elsewhere + port + "/d"), "direct");
  EXPECT_EQ(get("http://www.kestrel.test" + port + "/e"), "direct");
  // Loopback is in neither list, yet must bypass the proxies, both as an address and as localhost.
  EXPECT_EQ(get(loopback.url("/f")), "loopback");
  EXPECT_EQ(get("http://localhost:" + loopback.url().substr(loopback.url().rfind(':') + 1) + "/g"),
            "loopback");

  // A proxy is sent the whole URL in the request line, a direct server only the path, so these
  // lines also prove the route taken.
  EXPECT_EQ(upperHTTP.lines(),
            (std::vector<std::string>{"GET http://files.example.net/a HTTP/1.1",
                                      "GET http://" + alsoElsewhere + port + "/b HTTP/1.1"}));
  EXPECT_EQ(upperHTTPS.lines(),
            (std::vector<std::string>{"CONNECT secure.example.net:443 HTTP/1.1"}));
  EXPECT_EQ(direct.lines(), (std::vector<std::string>{"GET /d HTTP/1.1", "GET /e HTTP/1.1"}));
  EXPECT_TRUE(lowerHTTP.lines().empty());
  EXPECT_TRUE(lowerHTTPS.lines().empty());
  EXPECT_TRUE(alsoDirect.lines().empty());
}

TEST_F(IsolatedNetworkTest, LowerCaseProxyVariablesServeWhenUpperCaseOnesAreUnsetOrEmpty) {
  enterWithHostsElsewhere();
  if (IsSkipped()) return;
  NamedServer lowerHTTP("lower http proxy"), lowerHTTPS("lower https proxy");
  NamedServer direct("direct", elsewhere, elsewherePort);
  // Set but empty, while HTTPS_PROXY and NO_PROXY are not set here: the test covers both cases,
  // and needs those two absent from the environment.
  setVariable("HTTP_PROXY", "");
  setVariable("http_proxy", lowerHTTP.url());
  setVariable("https_proxy", lowerHTTPS.url());
  setVariable("no_proxy", "www.kestrel.test");

  EXPECT_EQ(get("http://files.example.net/a"), "lower http proxy");
  // With position 0, rfind finds the prefix at the start or not at all, so anything but npos means
  // an error.
  EXPECT_NE(get("https://secure.example.net/b").rfind("error: ", 0), std::string::npos);
  EXPECT_EQ(get("http://www.kestrel.test:" + std::to_string(elsewherePort) + "/c"), "direct");
  EXPECT_EQ(get("http://" + elsewhere + ":" + std::to_string(elsewherePort) + "/d"),
            "lower http proxy")
      << "the name is listed, not its address";

  EXPECT_EQ(lowerHTTP.lines(),
            (std::vector<std::string>{
                "GET http://files.example.net/a HTTP/1.1",
                "GET http://" + elsewhere + ":" + std::to_string(elsewherePort) + "/d HTTP/1.1"}));
  EXPECT_EQ(lowerHTTPS.lines(),
            (std::vector<std::string>{"CONNECT secure.example.net:443 HTTP/1.1"}));
  EXPECT_EQ(direct.lines(), (std::vector<std::string>{"GET /c HTTP/1.1"}));
}

namespace {

// An https server on loopback whose certificate, made by openssl at test time, the isolation
// trusts.
class TrustedHTTPSServer {
 public:
  // The random number keeps runs at the same time out of each other's folder. The certificate
  // names the IP address as a subject alternative name, because the URLs use the address as host.
  TrustedHTTPSServer()
      : folder_(fs::temp_directory_path() /
                ("kestrel-trusted-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(folder_);
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key() + "' -out '" + certificate() + "' >/dev/null 2>&1";
    made_ = std::system(command.c_str()) == 0;
  }
  ~TrustedHTTPSServer() {
    // Without start() there is neither thread nor server, so this check guards both. The thread
    // leaves its listening loop only after stop(), hence the order.
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  bool made() const { return made_; }
  std::string certificate() const { return (folder_ / "cert.pem").string(); }

  // Starts serving, once the isolation trusts the certificate.
  httplib::SSLServer& start() {
    server_ = std::make_unique<httplib::SSLServer>(certificate().c_str(), key().c_str());
    // Binding comes before the thread starts, so url() has its port as soon as start() returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return *server_;
  }
  // Valid only after start(); until then the port is 0.
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::string key() const { return (folder_ / "key.pem").string(); }
  fs::path folder_;
  bool made_ = false;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace

TEST_F(IsolatedNetworkTest, ARedirectFromHTTPSToHTTPCarriesNoReferer) {
  // Made before entering the isolation, which is given the path of this certificate.
  TrustedHTTPSServer https;
  ASSERT_TRUE(https.made()) << "openssl req failed";
  enter({{}, "", https.certificate(), KESTREL_ROOT_CERTIFICATES});
  if (IsSkipped()) return;

  std::mutex mutex;
  std::vector<std::string> referers;  // of the requests that ended a chain, in order
  // Called on the servers' threads, hence the lock. A missing header reads as empty and is kept as
  // "(none)", so each finished chain leaves one entry.
  auto keepReferer = [&](const std::string& referer) {
    std::lock_guard lock(mutex);
    referers.push_back(referer.empty() ? "(none)" : referer);
  };
  httplib::Server http;
  // One request per connection, so no idle connection keeps a server thread busy when the server
  // stops.
  http.set_keep_alive_max_count(1);
  // Bound early because the redirect from https below needs the port in its target.
  int httpPort = http.bind_to_any_port("127.0.0.1");
  const std::string httpBase = "http://127.0.0.1:" + std::to_string(httpPort);
  httplib::SSLServer& secure = https.start();
  secure.set_keep_alive_max_count(1);

  http.Get("/end", [&](const httplib::Request& request, httplib::Response& response) {
    keepReferer(request.get_header_value("Referer"));
    response.set_content("http end", "text/plain");
  });
  http.Get("/up", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(https.url("/end"), 302);
  });
  secure.Get("/end", [&](const httplib::Request& request, httplib::Response& response) {
    keepReferer(request.get_header_value("Referer"));
    response.set_content("https end", "text/plain");
  });
  secure.Get("/down", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(httpBase + "/end", 302);
  });
  // The relative target stays on https, the counterpart to "/down".
  secure.Get("/across", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/end", 302);
  });
  std::thread serving([&] { http.listen_after_bind(); });
  while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // One after another, since the expected Referers are compared in this order.
  EXPECT_EQ(get(https.url("/down")), "http end");
  EXPECT_EQ(get(https.url("/across")), "https end");
  EXPECT_EQ(get(httpBase + "/up"), "https end");
  http.stop();
  serving.join();
  // The https server is still running here, so the list is read under the lock.
  std::lock_guard lock(mutex);
  // Only the step down from https to http drops the header; https to https and http to https both
  // name the URL that redirected.
  EXPECT_EQ(referers, (std::vector<std::string>{"(none)", https.url("/across"), httpBase + "/up"}));
}
