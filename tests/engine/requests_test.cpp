// What the requests of a pass carry: the same few headers on every request, a Referer on a
// followed redirect, Basic credentials taken from the URL, which no text ever shows, and the
// kept list's ETag when the list is asked for again.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/kept_list.h"
#include "engine/update_pass.h"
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
      : RecordingServer([answer](const SeenRequest& request) { return answer(request.target()); }) {
  }
  explicit RecordingServer(std::function<std::string(const SeenRequest&)> answer)
      : raw_([this, answer](RawConnection& connection) {
          SeenRequest request = parsed(connection.readRequest());
          {
            std::lock_guard lock(mutex_);
            seen_.push_back(request);
          }
          connection.send(answer(request));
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
  auto error = engine::updateFilesFrom({.list = server.url("/list"), .status = status});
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
  auto error = engine::updateFilesFrom({.list = withCredentials, .status = status});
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
    auto error = engine::updateFilesFrom({.list = c.listURL, .status = status});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message.rfind(c.text, 0), 0u) << error->message;
    EXPECT_EQ(error->message.find("s3cret"), std::string::npos) << error->message;
    for (const std::string& text : status.texts())
      EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
}

namespace {

// A patch server that publishes versions of a one-file list, each with the validators a test
// chooses, and answers a conditional request with 304 as Python's http.server does: for the
// current ETag, or for a time that the current version is not newer than. (The tests' times
// differ only in the time of day, so their texts order them.)
class ValidatingServer {
 public:
  struct Version {
    std::string content;  // of the list's one file, a.pak
    std::string etag = "";
    std::string lastModified = "";
  };

  ValidatingServer() : recording_([this](const SeenRequest& request) { return answer(request); }) {}

  void publish(Version version) {
    std::lock_guard lock(mutex_);
    current_ = std::move(version);
    failing_ = false;
  }
  void failNext() {
    std::lock_guard lock(mutex_);
    failing_ = true;
  }

  std::string listURL() const { return recording_.url("/list"); }
  // What the list's requests carried, and what they were answered, in order.
  std::vector<std::string> conditions() const {
    std::lock_guard lock(mutex_);
    return conditions_;
  }

 private:
  std::string answer(const SeenRequest& request) {
    std::lock_guard lock(mutex_);
    if (request.target() == "/a") return ok(current_.content);
    std::string condition;
    for (const char* name : {"If-None-Match", "If-Modified-Since"}) {
      if (request[name] != "(none)") condition += std::string(name) + ": " + request[name];
    }
    std::string validators;
    if (!current_.etag.empty()) validators += "ETag: " + current_.etag + "\r\n";
    if (!current_.lastModified.empty())
      validators += "Last-Modified: " + current_.lastModified + "\r\n";
    bool same = request["If-None-Match"] != "(none)"
                    ? request["If-None-Match"] == current_.etag
                    : request["If-Modified-Since"] != "(none)" && !current_.lastModified.empty() &&
                          current_.lastModified <= request["If-Modified-Since"];
    std::string status = failing_ ? "503" : same ? "304" : "200";
    conditions_.push_back(status + (condition.empty() ? "" : " " + condition));
    if (failing_) {
      failing_ = false;
      return "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    if (same) return "HTTP/1.1 304 Not Modified\r\n" + validators + "Connection: close\r\n\r\n";
    std::string list = R"({"files":[{"name":"a","url":")" + recording_.url("/a") +
                       R"(","path":"a.pak","sha256":")" + sha256Of(current_.content) + R"("}]})";
    return "HTTP/1.1 200 OK\r\n" + validators + "Content-Length: " + std::to_string(list.size()) +
           "\r\nConnection: close\r\n\r\n" + list;
  }

  mutable std::mutex mutex_;
  Version current_;
  bool failing_ = false;
  std::vector<std::string> conditions_;
  RecordingServer recording_;  // last: it may take requests as soon as it is made
};

std::string contentOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace

// Passes one after another with one kept list, as the monitor's: what each list request carried
// and was answered, and that every pass leaves the game folder as the list of the moment says,
// with the texts of a pass that fetched it whole.
TEST(Requests, TheListIsAskedForAgainWithTheKeptListsValidator) {
  const std::string tag1 = R"("5f1-a")", tag2 = R"(W/"6e2-b")";
  const std::string time1 = "Tue, 15 Dec 2026 10:00:00 GMT",
                    time2 = "Tue, 15 Dec 2026 11:00:00 GMT";
  struct Step {
    enum Kind { publish, fail, deleteFile, pass } kind;
    std::string content = "", etag = "", lastModified = "";
  };
  using S = Step;
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> requests;  // each list request: the answer, then its condition
  };
  const std::vector<Case> cases = {
      {"an ETag is asked with, a 304 reuses the list, a 200 replaces it",
       {{S::publish, "A1", tag1},
        {S::pass},
        {S::pass},
        {S::deleteFile},
        {S::pass},
        {S::publish, "A2", tag2},
        {S::pass},
        {S::pass}},
       {"200", "304 If-None-Match: " + tag1, "304 If-None-Match: " + tag1,
        "200 If-None-Match: " + tag1, "304 If-None-Match: " + tag2}},
      {"the ETag wins over the time",
       {{S::publish, "A1", tag1, time1}, {S::pass}, {S::pass}},
       {"200", "304 If-None-Match: " + tag1}},
      {"a time alone is not asked with",
       {{S::publish, "A1", "", time1},
        {S::pass},
        {S::pass},
        {S::publish, "A2", "", time2},
        {S::pass},
        {S::pass}},
       {"200", "200", "200", "200"}},
      {"a list put back with an older time is taken at the next pass",
       {{S::publish, "A2", "", time2}, {S::pass}, {S::publish, "A1", "", time1}, {S::pass}},
       {"200", "200"}},
      {"a list put back with its older ETag is taken at the next pass",
       {{S::publish, "A2", tag2, time2}, {S::pass}, {S::publish, "A1", tag1, time1}, {S::pass}},
       {"200", "200 If-None-Match: " + tag2}},
      {"a failed answer leaves the kept list",
       {{S::publish, "A1", tag1}, {S::pass}, {S::fail}, {S::pass}},
       {"200", "503 If-None-Match: " + tag1, "304 If-None-Match: " + tag1}},
      {"a server without validators gets plain requests",
       {{S::publish, "A1"}, {S::pass}, {S::pass}, {S::publish, "A2"}, {S::pass}},
       {"200", "200", "200"}},
      {"an answer without validators drops the kept list",
       {{S::publish, "A1", tag1}, {S::pass}, {S::publish, "A2"}, {S::pass}, {S::pass}},
       {"200", "200 If-None-Match: " + tag1, "200"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempGameFolder folder;
    ValidatingServer server;
    engine::KeptList kept;
    std::string published;
    std::vector<std::string> textsOfFullList;  // a pass that fetched the list whole
    for (const Step& step : c.steps) {
      if (step.kind == S::publish) {
        server.publish({step.content, step.etag, step.lastModified});
        published = step.content;
        textsOfFullList.clear();
      }
      if (step.kind == S::fail) {
        server.failNext();
        RecordingStatus status;
        auto error = engine::updateFilesFrom({.list = server.listURL(),
                                              .status = status,
                                              .lookAhead = engine::LookAhead::none(),
                                              .keptList = &kept});
        EXPECT_TRUE(error);
      }
      if (step.kind == S::deleteFile) std::filesystem::remove("a.pak");
      if (step.kind != S::pass) continue;
      bool wasThere = std::filesystem::exists("a.pak") && contentOf("a.pak") == published;
      RecordingStatus status;
      auto error = engine::updateFilesFrom({.list = server.listURL(),
                                            .status = status,
                                            .lookAhead = engine::LookAhead::none(),
                                            .keptList = &kept});
      ASSERT_FALSE(error) << error->message;
      EXPECT_EQ(contentOf("a.pak"), published);
      if (wasThere) {
        if (textsOfFullList.empty()) textsOfFullList = status.texts();
        EXPECT_EQ(status.texts(), textsOfFullList);
      }
    }
    EXPECT_EQ(server.conditions(), c.requests);
  }
}

// A kept list is for the URL it came from: a pass against another list asks plainly.
TEST(Requests, AKeptListAnswersOnlyForItsOwnURL) {
  TempGameFolder folder;
  ValidatingServer one, other;
  one.publish({"A1", R"("1")"});
  other.publish({"A2", R"("1")"});
  engine::KeptList kept;
  for (ValidatingServer* server : {&one, &other, &one}) {
    RecordingStatus status;
    auto error = engine::updateFilesFrom({.list = server->listURL(),
                                          .status = status,
                                          .lookAhead = engine::LookAhead::none(),
                                          .keptList = &kept});
    ASSERT_FALSE(error) << error->message;
  }
  EXPECT_EQ(one.conditions(), (std::vector<std::string>{"200", "200"}));
  EXPECT_EQ(other.conditions(), (std::vector<std::string>{"200"}));
  EXPECT_EQ(contentOf("a.pak"), "A1");
}
