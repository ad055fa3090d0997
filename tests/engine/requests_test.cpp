// What the requests of a pass carry: the same few headers on every request, a Referer on a
// followed redirect, and Basic credentials taken from the URL, which no text ever shows.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "launcher/updater.h"
#include "tests/engine/patch_server.h"
#include "tests/support/raw_server.h"
#include "tests/support/recording.h"
#include "tests/support/temp_folder.h"

using namespace testing_support;

namespace {

// One request as the server read it.
struct SeenRequest {
  std::string line;  // "GET /path HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;

  std::string target() const { return line.substr(4, line.rfind(' ') - 4); }
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const auto& [name, value] : headers) names.push_back(name);
    return names;
  }
  // The header's value, or "(none)".
  std::string operator[](const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return "(none)";
  }
};

SeenRequest parsed(const std::string& head) {
  SeenRequest request;
  std::size_t end = head.find("\r\n");
  request.line = head.substr(0, end);
  for (std::size_t start = end + 2; start < head.size();) {
    end = head.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    std::string line = head.substr(start, end - start);
    std::size_t colon = line.find(": ");
    request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    start = end + 2;
  }
  return request;
}

std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string redirect(const std::string& location) {
  return "HTTP/1.1 302 Found\r\nLocation: " + location +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// A server that answers each request by its target and keeps what it read.
class RecordingServer {
 public:
  explicit RecordingServer(std::function<std::string(const std::string& target)> answer)
      : raw_([this, answer](RawConnection& connection) {
          SeenRequest request = parsed(connection.readRequest());
          {
            std::lock_guard lock(mutex_);
            seen_.push_back(request);
          }
          connection.send(answer(request.target()));
        }) {}

  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::string url(const std::string& path) const { return raw_.url(path); }
  std::string host() const { return "127.0.0.1:" + std::to_string(raw_.port()); }

 private:
  std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  RawServer raw_;  // last: it may take requests as soon as it is made
};

}  // namespace

TEST(Requests, CarryTheLibrarysFewHeadersAndNoOthers) {
  TempGameFolder folder;
  std::string fileURL;
  RecordingServer server([&](const std::string& target) {
    if (target == "/list") {
      return ok(R"({"files":[{"name":"a","url":")" + fileURL + R"(","path":"a.pak","sha256":")" +
                sha256Of("A") + R"("}]})");
    }
    return ok("A");
  });
  fileURL = server.url("/a");
  RecordingStatus status;
  auto error = launcher::updateFilesFrom(server.url("/list"), nullptr, status);
  ASSERT_FALSE(error) << error->message;

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].line, "GET /list HTTP/1.1");
  EXPECT_EQ(seen[1].line, "GET /a HTTP/1.1");
  for (const SeenRequest& request : seen) {
    // No cookie, cache, range, credential or Referer header; curl adds "Accept: */*".
    EXPECT_EQ(request.names(),
              (std::vector<std::string>{"Host", "User-Agent", "Accept", "Accept-Encoding"}));
    EXPECT_EQ(request["Host"], server.host());
    std::string agent = request["User-Agent"];
    EXPECT_EQ(agent.rfind("libcurl/", 0), 0u) << agent;
    EXPECT_EQ(agent.find_first_not_of("0123456789.", 8), std::string::npos) << agent;
    EXPECT_EQ(request["Accept"], "*/*");
    EXPECT_EQ(request["Accept-Encoding"], "gzip");
  }
}

TEST(Requests, ARedirectNamesThePageItCameFromAndCredentialsStayWithTheirHost) {
  TempGameFolder folder;
  RecordingServer elsewhere([](const std::string&) { return ok("{}"); });
  RecordingServer server([&](const std::string& target) {
    if (target == "/start") return redirect("/middle?x=1");
    return redirect(elsewhere.url("/end"));
  });
  const std::string start = server.url("/start");
  // "s3%20cr et": an escape written in the URL and a blank that the transport escapes
  const std::string withCredentials =
      "http://kestrel:s3%20cr et@" + start.substr(std::string("http://").size());
  RecordingStatus status;
  auto error = launcher::updateFilesFrom(withCredentials, nullptr, status);
  ASSERT_FALSE(error) << error->message;

  const std::string basic = "Basic a2VzdHJlbDpzMyBjciBldA==";  // kestrel:s3 cr et
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["Authorization"], basic);
  EXPECT_EQ(seen[0]["Referer"], "(none)");
  EXPECT_EQ(seen[1].target(), "/middle?x=1");
  EXPECT_EQ(seen[1]["Authorization"], basic) << "the same host: the URL keeps its credentials";
  EXPECT_EQ(seen[1]["Referer"], start) << "without the credentials";
  auto there = elsewhere.seen();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0]["Authorization"], "(none)") << "another host never gets them";
  EXPECT_EQ(there[0]["Referer"], server.url("/middle?x=1"));
}

TEST(Requests, NoTextShowsAPassword) {
  TempGameFolder folder;
  auto withCredentials = [](const std::string& url) {
    return "http://kestrel:s3cret@" + url.substr(std::string("http://").size());
  };
  auto masked = [](const std::string& url) {
    return "http://kestrel:***@" + url.substr(std::string("http://").size());
  };
  std::string closed;
  {
    RawServer gone([](RawConnection&) {});
    closed = gone.url("/list");
  }
  RecordingServer loop([](const std::string& target) {
    return redirect(target + "x");  // relative: the URL keeps its credentials
  });
  PatchServer server;
  server.publish({{"a", "a.pak", "", sha256Of("A"), withCredentials(closed)}});

  struct Case {
    std::string listURL;
    std::string text;  // the pass's error, or its beginning
  };
  for (const Case& c : std::vector<Case>{
           {withCredentials(closed), "filelist alınamadı: Get \"" + masked(closed) + "\": "},
           {withCredentials(loop.url("/r")), "filelist alınamadı: Get \"" +
                                                 masked(loop.url("/rxxxxxxxxx")) +
                                                 "\": stopped after 10 redirects"},
           {server.listURL(),
            "indirme hatası (a): indirme hatası: Get \"" + masked(closed) + "\": "},
       }) {
    RecordingStatus status;
    auto error = launcher::updateFilesFrom(c.listURL, nullptr, status);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message.rfind(c.text, 0), 0u) << error->message;
    EXPECT_EQ(error->message.find("s3cret"), std::string::npos) << error->message;
    for (const std::string& text : status.texts())
      EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
}
