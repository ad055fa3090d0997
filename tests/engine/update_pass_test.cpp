// The update pass against a real HTTP server on loopback, in a fresh game folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/texts.h"
#include "engine/update_pass.h"
#include "platform/http.h"
#include "platform/process.h"
#include "tests/engine/patch_server.h"
#include "tests/support/gzip.h"
#include "tests/support/raw_server.h"
#include "tests/support/recording.h"
#include "tests/support/temp_folder.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Every request of these tests goes to loopback, which is always reached directly: a proxy in
// the environment (read once, before the first request) must not be used for it.
const bool proxyInTheEnvironment = [] {
  // Runs while this file's statics are initialized, which is before gtest starts a test, so both
  // variables stand before the first request. Both spellings are set because programs differ in
  // which one they read.
  platform::setEnvironmentVariable("HTTP_PROXY", "http://127.0.0.1:9");
  platform::setEnvironmentVariable("http_proxy", "http://127.0.0.1:9");
  return true;
}();

// gtest builds a new fixture for each test, so each starts with its own folder, server and empty
// recorders. The tests name files by relative paths and so rely on the game folder being the
// current directory while `folder` lives.
class UpdatePass : public ::testing::Test {
 protected:
  // An empty result means success. Every call records into the same `status` and `progress`, so
  // the texts and values of several passes in one test add up; a test that runs more than one
  // looks at the last text or brings its own recorders.
  platform::MaybeError runPass() {
    return engine::updateFilesFrom(
        {.list = server.listURL(), .status = status, .progress = &progress});
  }

  // The message is read only when the check fails, which is just when there is an error to read it
  // from.
  void expectSuccess() {
    auto error = runPass();
    EXPECT_FALSE(error) << error->message;
  }

  // A pass that succeeds against expectation is recorded as a test failure here and gives "", so
  // the empty optional is not read and the caller's comparison with a real message fails as well.
  std::string failureOfPass() {
    auto error = runPass();
    EXPECT_TRUE(error.has_value());
    return error ? error->message : "";
  }

  // Members are destroyed in reverse order, so the server goes before the folder does.
  TempGameFolder folder;
  PatchServer server;
  RecordingStatus status;
  RecordingProgress progress;
};

using Texts = std::vector<std::string>;
using Values = std::vector<double>;

}  // namespace

TEST_F(UpdatePass, AllCurrentReportsEachEntryAndMovesTheIndicatorOnce) {
  // The third path is written with a backslash, yet it has to find data/c.pak: both separators in
  // a list name the same file.
  server.publish({{"a", "a.pak", "A"}, {"b", "data/b.pak", "B"}, {"c", "data\\c.pak", "C"}});
  writeFile("a.pak", "A");
  writeFile("data/b.pak", "B");
  writeFile("data/c.pak", "C");

  expectSuccess();
  // The parentheses around the braced list are needed: without them the preprocessor would take
  // its commas as separators of the macro's arguments.
  EXPECT_EQ(status.texts(), (Texts{"Kontrol ediliyor: a", "Güncel: a", "Kontrol ediliyor: b",
                                   "Güncel: b", "Kontrol ediliyor: c", "Güncel: c"}));
  // One 0.0 at the start, then one value as each current entry is done: three entries give 0, 1/3,
  // 2/3 and 1. The doubles are compared exactly, so the fractions are written as divisions and not
  // as rounded decimals.
  EXPECT_EQ(progress.values(), (Values{0.0, 1.0 / 3, 2.0 / 3, 1.0}));
}

TEST_F(UpdatePass, DownloadsWhatIsMissingOrDifferent) {
  server.publish({{"a", "a.pak", "A"}, {"b", "sub/dir/b.pak", "fresh B"}, {"c", "c.pak", "new C"}});
  writeFile("a.pak", "A");
  // Longer than its replacement on purpose: writing over it in place without cutting it off would
  // leave a tail of the old text, and the comparison with "new C" below would show it.
  writeFile("c.pak", "old C, longer than the new one");

  expectSuccess();
  EXPECT_EQ(readFile("sub/dir/b.pak"), "fresh B");
  EXPECT_EQ(readFile("c.pak"), "new C");
  EXPECT_EQ(status.texts(), (Texts{"Kontrol ediliyor: a", "Güncel: a", "Kontrol ediliyor: b",
                                   "İndiriliyor: b", "Kontrol ediliyor: c", "İndiriliyor: c"}));
  // A downloaded entry reports its end value twice, a current one once: after the 0.0, a gives
  // 1/3, b gives 2/3 twice and c gives 1 twice.
  EXPECT_EQ(progress.values(), (Values{0.0, 1.0 / 3, 2.0 / 3, 2.0 / 3, 1.0, 1.0}));
}

TEST_F(UpdatePass, TurkishNamesAndPathsWork) {
  server.publish({{"oyun verisi", "veri/ğüşİ ı/dosya.pak", "içerik"}});
  expectSuccess();
  // The u8 literal makes the path from UTF-8 whatever narrow encoding the system uses, so this
  // looks for the file under its real name and not under one garbled in the same way by writer and
  // reader.
  EXPECT_EQ(readFile(fs::path(u8"veri/ğüşİ ı/dosya.pak")), "içerik");
  EXPECT_EQ(status.texts().back(), "İndiriliyor: oyun verisi");
  // The second pass must find the file the first one wrote under the same non-ASCII path. If
  // writing and checking turned the path into different names, it would download again and the
  // last text would not change.
  expectSuccess();
  EXPECT_EQ(status.texts().back(), "Güncel: oyun verisi");
}

TEST_F(UpdatePass, EmptyListSucceedsAtOnce) {
  // An empty array, an object without "files" and a bare JSON null all count as a list with no
  // entries.
  for (const char* body : {R"({"files":[]})", "{}", "null"}) {
    server.serve(PatchServer::listPath, body);
    // New recorders for each body, since those of the fixture would carry values over from one
    // round to the next.
    RecordingStatus quiet;
    RecordingProgress bar;
    EXPECT_FALSE(
        engine::updateFilesFrom({.list = server.listURL(), .status = quiet, .progress = &bar}))
        << body;
    EXPECT_TRUE(quiet.texts().empty());
    // With no entries there is no 0.0 first: the indicator goes straight to its end.
    EXPECT_EQ(bar.values(), (Values{1.0}));
  }
}

TEST_F(UpdatePass, ListStatusIsNotLookedAt) {
  // A 500 whose body is a readable list passes. The 404 below fails too, but with a JSON error
  // about its body and not with one about the status.
  server.serve(PatchServer::listPath, "{}", 500);
  expectSuccess();
  server.serve(PatchServer::listPath, "<html><body><h1>404 Not Found</h1></body></html>", 404);
  std::string error = failureOfPass();
  // rfind with position 0 tries only the start of the string, so a result of 0 means "begins
  // with". The parser's own wording after the prefix is left open, apart from the character it
  // stopped at.
  EXPECT_EQ(error.rfind(std::string(engine::texts::listJSONError) + ": ", 0), 0u) << error;
  EXPECT_NE(error.find("'<'"), std::string::npos) << error;
}

TEST_F(UpdatePass, UnreachableServer) {
  std::string url;
  {
    // Started only to get a URL with a real port; once the scope ends the server is gone and
    // nothing answers there.
    PatchServer gone;
    url = gone.listURL();
  }
  auto error = engine::updateFilesFrom({.list = url, .status = status, .progress = &progress});
  ASSERT_TRUE(error);
  // Only the beginning is compared, because what follows the URL is the cause as the system or
  // library words it.
  EXPECT_EQ(error->message.rfind(
                std::string(engine::texts::listNotFetched) + ": Get \"" + url + "\": ", 0),
            0u)
      << error->message;
  // The indicator is not touched before the list has arrived, so a failed fetch leaves not even
  // the 0.0.
  EXPECT_TRUE(progress.values().empty());
}

TEST_F(UpdatePass, DownloadFailuresNameTheEntryAndTheCause) {
  struct Case {
    std::string label;
    ListedFile file;
    std::string expected;  // the error, or its beginning when it ends in a system message
    bool exact;
  };
  // These two block the paths of later cases: "blocker/x.pak" needs a folder where this file
  // stands, and the entry "a folder" needs a file where that folder stands.
  writeFile("blocker", "a file where a folder should be");
  fs::create_directory("a folder");
  const std::vector<Case> cases = {
      {"404",
       {"data.pak", "data.pak", "", "", server.url("/nothing-here")},
       "indirme hatası (data.pak): sunucu hatası: 404 Not Found",
       true},
      {"empty url",
       {"e", "e.pak", "", "", "-"},
       "indirme hatası (e): indirme hatası: Get \"\": unsupported protocol scheme \"\"",
       true},
      {"relative url",
       {"r", "r.pak", "", "", "data.pak"},
       "indirme hatası (r): indirme hatası: Get \"data.pak\": unsupported protocol scheme \"\"",
       true},
      {"ftp url",
       {"f", "f.pak", "", "", "ftp://127.0.0.1/f.pak"},
       "indirme hatası (f): indirme hatası: Get \"ftp://127.0.0.1/f.pak\": unsupported protocol "
       "scheme \"ftp\"",
       true},
      {"folder blocked",
       {"x", "blocker/x.pak", "X"},
       "indirme hatası (x): klasör oluşturulamadı: mkdir blocker: ",
       false},
      {"file is a folder",
       {"d", "a folder", "D"},
       "indirme hatası (d): dosya oluşturulamadı: open a folder: ",
       false},
      {"zero bytes",
       {"z", "z.pak", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
       "indirme hatası (z): dosya indirilemedi (0 byte yazıldı)",
       true},
      {"wrong digest",
       {"w", "w.pak", "content", std::string(64, '0')},
       "indirme hatası (w): yazılan dosyanın SHA-256 özeti listedekiyle uyuşmuyor",
       true},
      {"outside",
       {"o", "../outside.pak", "O"},
       "indirme hatası (o): \"../outside.pak\" yolu oyun klasörünün dışında",
       true},
  };
  // A copy, because the "-" that marks an intentionally empty URL is replaced below.
  for (Case c : cases) {
    if (c.file.url == "-") c.file.url = "";
    // The label has to be asked as well: cases such as "folder blocked" also have an empty URL,
    // but theirs leaves it to publish() to serve the content.
    if (c.file.url.empty() && c.label == "empty url") {
      // an entry with an empty url: publish serves nothing for it
      server.serve(PatchServer::listPath,
                   R"({"files":[{"name":"e","url":"","path":"e.pak","sha256":"x"}]})");
    } else {
      server.publish({c.file});
    }
    std::string error = failureOfPass();
    if (c.exact) {
      EXPECT_EQ(error, c.expected) << c.label;
    } else {
      EXPECT_EQ(error.rfind(c.expected, 0), 0u) << c.label << ": " << error;
      // The prefix alone would match it too, so a longer text is what shows that the system's
      // reason was added.
      EXPECT_GT(error.size(), c.expected.size()) << c.label << ": the system's message is missing";
    }
  }
  EXPECT_FALSE(fs::exists("data.pak")) << "a 404 must not create the file";
  EXPECT_FALSE(fs::exists("w.pak")) << "a file that fails verification is deleted";
  EXPECT_TRUE(fs::exists("z.pak") && fs::file_size("z.pak") == 0) << "an empty file stays";
  // "../outside.pak" seen from the game folder is this path in its parent, so the refusal must
  // come before anything is written.
  EXPECT_FALSE(fs::exists(folder.path().parent_path() / "outside.pak"));
}

TEST_F(UpdatePass, A404LeavesTheOldFileUntouched) {
  writeFile("keep.pak", "old content");
  server.publish({{"keep.pak", "keep.pak", "", "", server.url("/missing")}});
  EXPECT_EQ(failureOfPass(), "indirme hatası (keep.pak): sunucu hatası: 404 Not Found");
  // The status is judged before the old file is opened for writing, so a missing download costs
  // the player nothing.
  EXPECT_EQ(readFile("keep.pak"), "old content");
}

TEST_F(UpdatePass, StopsAtTheFirstFailingEntry) {
  server.publish({{"a", "a.pak", "A"},
                  {"bad", "bad.pak", "", "", server.url("/missing")},
                  {"c", "c.pak", "C"}});
  // The returned message doesn't matter here, but the call still checks that the pass failed.
  failureOfPass();
  EXPECT_TRUE(fs::exists("a.pak"));
  EXPECT_FALSE(fs::exists("c.pak"));
  EXPECT_EQ(status.last(), "İndiriliyor: bad");
  // 0.0 at the start and 1/3 twice for the downloaded a; the failing entry adds no value. Entry c
  // is never reached, so "bad" also has the last status text.
  EXPECT_EQ(progress.values(), (Values{0.0, 1.0 / 3, 1.0 / 3}));
}

TEST_F(UpdatePass, ZeroByteFileMatchesOnTheNextPass) {
  server.publish({{"empty", "empty.dat", ""}});
  // The empty file is written and stays although the pass reports it as failed. A new download
  // would fail in the same way, so the second pass can only succeed by finding that file current.
  EXPECT_EQ(failureOfPass(), "indirme hatası (empty): dosya indirilemedi (0 byte yazıldı)");
  expectSuccess();
}

TEST_F(UpdatePass, EmptyDigestMatchesAMissingFile) {
  server.publish({{"x", "x.pak", "content", "-"}});
  // Replaces the published list but leaves the content on the server, so a download of x would
  // succeed. That x.pak is still missing afterwards shows that none was made.
  server.serve(PatchServer::listPath, R"({"files":[{"name":"x","url":")" + server.url("/files/x") +
                                          R"(","path":"x.pak","sha256":""}]})");
  expectSuccess();
  EXPECT_EQ(status.texts(), (Texts{"Kontrol ediliyor: x", "Güncel: x"}));
  EXPECT_FALSE(fs::exists("x.pak"));
}

TEST_F(UpdatePass, CapitalDigestNeverMatches) {
  std::string upper = sha256Of("C");
  // toupper takes an int that must fit an unsigned char (or be EOF), so a plain char, which may be
  // negative, is cast first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  server.publish({{"c", "c.pak", "C", upper}});
  // The content is right and only the digest's letters differ in case. The rejected file is
  // deleted, so the second pass downloads it again and fails in the same way instead of settling.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(failureOfPass(),
              "indirme hatası (c): yazılan dosyanın SHA-256 özeti listedekiyle uyuşmuyor");
    EXPECT_FALSE(fs::exists("c.pak"));
  }
}

TEST_F(UpdatePass, GzipBodiesAreDecodedBeforeAnythingSeesThem) {
  const std::string content(200'000, 'k');
  const std::string list = R"({"files":[{"name":"g","url":")" + server.url("/g") +
                           R"(","path":"g.pak","sha256":")" + sha256Of(content) + R"("}]})";
  // The list and the file both travel packed, while the digest in the list is that of the unpacked
  // content. The pass succeeds only if the list is unpacked before it is parsed and the file
  // before it is hashed.
  for (auto [path, body] : {std::pair{"/g", content}, std::pair{PatchServer::listPath, list}}) {
    std::string packed = gzipStored(body);
    // The handler runs after this round of the loop has ended, so it holds its own copy of the
    // packed bytes.
    server.route(path, [packed](const httplib::Request&, httplib::Response& response) {
      response.set_header("Content-Encoding", "gzip");
      response.set_content(packed, "application/octet-stream");
    });
  }
  expectSuccess();
  EXPECT_EQ(readFile("g.pak"), content);
}

TEST_F(UpdatePass, NineRedirectsAreFollowedTenAreNot) {
  // Builds a chain that counts down: /hop/10 leads to /hop/9 and so on to /hop/1, which leads to
  // the list. The number in a path is thus the number of redirects before the list.
  for (int left = 1; left <= 10; ++left) {
    std::string next = left == 1 ? PatchServer::listPath : "/hop/" + std::to_string(left - 1);
    server.route("/hop/" + std::to_string(left), [next](const httplib::Request&,
                                                        httplib::Response& response) {
      response.set_redirect(next, 302);  // relative: resolved against the URL that answered
    });
  }
  server.serve(PatchServer::listPath, "{}");
  EXPECT_FALSE(engine::updateFilesFrom(
      {.list = server.url("/hop/9"), .status = status, .progress = &progress}));
  auto error = engine::updateFilesFrom(
      {.list = server.url("/hop/10"), .status = status, .progress = &progress});
  ASSERT_TRUE(error);
  // Starting at /hop/10, the tenth redirect is the answer of /hop/1. It is not followed, and the
  // error names the URL that gave it, not the one first asked for.
  EXPECT_EQ(error->message,
            "filelist alınamadı: Get \"" + server.url("/hop/1") + "\": stopped after 10 redirects");
}

TEST_F(UpdatePass, ConnectionBreakingMidBodyLeavesTheOldFile) {
  const std::string content(100'000, 'p');
  writeFile("p.pak", "old");
  server.route("/broken", [](const httplib::Request&, httplib::Response& response) {
    // Promises 100,000 bytes in blocks of 10,000. The calls at offsets 0 to 30,000 send one each,
    // and the call at 40,000 returns false, which ends the connection with 60,000 bytes still
    // owed.
    response.set_content_provider(100'000, "application/octet-stream",
                                  [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset >= 40'000) return false;  // hang up
                                    std::string block(10'000, 'p');
                                    sink.write(block.data(), block.size());
                                    return true;
                                  });
  });
  // The digest is that of the whole content, so the entry is a valid one and the broken connection
  // is the only reason to fail.
  server.publish({{"p", "p.pak", "", sha256Of(content), server.url("/broken")}});
  std::string error = failureOfPass();
  EXPECT_EQ(error.rfind(
                engine::texts::entryFailed("p", std::string(engine::texts::writeError) + ": "), 0),
            0u)
      << error;
  EXPECT_EQ(readFile("p.pak"), "old");
  // The answer had no validator, so nothing could go on from what arrived: nothing is kept
  // beside the file and the folder's lock.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(".")) {
    names.push_back(entry.path().filename().string());
  }
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{std::string(engine::GameFolderLock::fileName), "p.pak"}));

  server.publish({{"p", "p.pak", content}});
  expectSuccess();  // the next pass repairs it
  EXPECT_EQ(readFile("p.pak"), content);
}

// Bytes that curl refuses in a URL or would send raw reach the server percent-encoded, in the
// list's URLs and in a Location alike; escapes already written stay, and texts show the URL as
// the list wrote it.
TEST_F(UpdatePass, URLsAreSentPercentEncodedAndShownAsWritten) {
  // The server's handler runs on another thread than the test, so both take this mutex before they
  // touch `targets`.
  std::mutex mutex;
  std::vector<std::string> targets;  // of the requests, as the server read them
  RawServer files([&](RawConnection& connection) {
    std::string head = connection.readRequest();
    // Takes what lies between "GET " (4 characters) and " HTTP/1.1": in "GET /a HTTP/1.1" the
    // second part is found at 6, and 6 - 4 = 2 characters give "/a". Stopping at the next space
    // instead would hide a space that was sent raw.
    std::string target = head.substr(4, head.find(" HTTP/1.1\r\n") - 4);
    {
      std::lock_guard lock(mutex);
      targets.push_back(target);
    }
    if (target.starts_with("/moved")) {
      connection.send(
          "HTTP/1.1 302 Found\r\nLocation: /Other File\x01\xC3\xBC.pak?a b\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
      connection.send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nX");
    }
  });
  struct Case {
    std::string path;                  // of the entry's URL on the server
    std::vector<std::string> targets;  // what the server receives for it
  };
  // Spaces, control bytes and non-ASCII bytes are escaped, in the query too. A "%" stays as
  // written even where no valid escape follows, as in "%zz" and "100%", and a fragment is not
  // sent. The path with a NUL gives its length of 9, since a plain literal would end at that byte.
  // The redirected entry yields two targets, one for each request.
  const std::vector<Case> cases = {
      {"/My File.pak", {"/My%20File.pak"}},
      {"/tab\there/del\x7F/cr\r\nlf", {"/tab%09here/del%7F/cr%0D%0Alf"}},
      {"/veri/\xC4\x9F\xC3\xBC.pak", {"/veri/%C4%9F%C3%BC.pak"}},
      {"/kept%20escape and%2Fslash%zz 100%", {"/kept%20escape%20and%2Fslash%zz%20100%"}},
      {std::string("/nul\0byte", 9), {"/nul%00byte"}},
      {"/q?v=1 2&w=\xC5\x9F", {"/q?v=1%202&w=%C5%9F"}},
      {"/frag ment#part two", {"/frag%20ment"}},
      {"/moved here", {"/moved%20here", "/Other%20File%01%C3%BC.pak?a%20b"}},
  };
  std::vector<ListedFile> listed;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string name = "e" + std::to_string(i);
    // The server answers every file request with "X", so that digest fits all of the entries.
    listed.push_back({name, name + ".pak", "", sha256Of("X"), files.url(cases[i].path)});
    expected.insert(expected.end(), cases[i].targets.begin(), cases[i].targets.end());
  }
  server.publish(listed);
  expectSuccess();
  {
    // Downloads fetched ahead ask in any order: what is sent counts, not when.
    std::lock_guard lock(mutex);
    std::sort(targets.begin(), targets.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(targets, expected);
  }
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(readFile("e" + std::to_string(i) + ".pak"), "X");

  std::string closed;
  {
    // Stopped at the end of the scope, so the request fails on connecting. The error must then
    // show the URL with its raw space, as the list has it.
    RawServer gone([](RawConnection&) {});
    closed = gone.url("/My File.pak");
  }
  server.publish({{"gone", "gone.pak", "", sha256Of("X"), closed}});
  std::string error = failureOfPass();
  EXPECT_EQ(
      error.rfind(engine::texts::entryFailed("gone", std::string(engine::texts::downloadError) +
                                                         ": Get \"" + closed + "\": "),
                  0),
      0u)
      << error;
  // curl's message for a malformed URL contains this word. Its absence shows that the URL was
  // escaped before curl got it and that the failure is the connection's.
  EXPECT_EQ(error.find("illegal"), std::string::npos) << error;
}

// An entry's "size" bounds what its download writes: a longer body stops at the first byte past
// it, whatever the server meant to send, even a body that never ends.
TEST_F(UpdatePass, ABodyLongerThanItsListedSizeStopsThere) {
  const std::string content = "exactly the listed bytes";
  const std::uint64_t size = content.size();
  server.serve("/longer", content + " and then some more");
  server.route("/endless", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider(
        "application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
          // One block shared by all calls, made at the first. write() returns false once the
          // client is gone, which ends a body that has no end of its own.
          static const std::string block(64 << 10, 'e');
          return sink.write(block.data(), block.size());  // until the client hangs up
        });
  });
  // The content has 24 characters, so the message speaks of "(24 byte)".
  const std::string expected = "indirme hatası (s): yazma hatası: yanıt listedeki boyutu (" +
                               std::to_string(size) + " byte) aşıyor";
  // Alone, and behind an entry that is slow to come, so that it is fetched ahead: the part
  // never grows past the size, and goes; the old file stays.
  server.route("/slow", [](const httplib::Request&, httplib::Response& response) {
    // Long enough for the entry behind this one to be fetched while the pass still waits here.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    response.set_content("slow", "application/octet-stream");
  });
  for (bool behindASlowOne : {false, true}) {
    for (const char* path : {"/longer", "/endless"}) {
      SCOPED_TRACE(std::string(path) + (behindASlowOne ? ", fetched ahead" : ""));
      // Left from the round before, slow.pak would be current and not be fetched, and nothing
      // would make the pass wait while it gets the next entry ahead.
      fs::remove_all("slow.pak");
      writeFile("s.pak", "old");
      std::vector<ListedFile> list{{"s", "s.pak", "", sha256Of(content), server.url(path), size}};
      if (behindASlowOne) {
        list.insert(list.begin(), {"slow", "slow.pak", "", sha256Of("slow"), server.url("/slow")});
      }
      server.publish(list);
      // The slow entry itself succeeds, so the error is the same in both arrangements: that of s.
      EXPECT_EQ(failureOfPass(), expected);
      EXPECT_EQ(readFile("s.pak"), "old");
      EXPECT_FALSE(fs::exists(".s.pak.kestrel-part"));
      EXPECT_FALSE(fs::exists(".s.pak.kestrel-resume"));
    }
  }
  fs::remove_all("slow.pak");

  // the listed size exactly, and a list without sizes, as before
  server.publish({{"s", "s.pak", content, "", "", size}});
  // s.pak still holds "old", so this pass has to download. All 24 bytes are accepted: the limit is
  // the first byte past the size, not the last one within it.
  expectSuccess();
  EXPECT_EQ(readFile("s.pak"), content);
  // Without the damage the file would be current and the list without sizes would cause no
  // download to test.
  writeFile("s.pak", "damaged");
  server.publish({{"s", "s.pak", content}});
  expectSuccess();
  EXPECT_EQ(readFile("s.pak"), content);
}

TEST_F(UpdatePass, ABodyShorterThanItsListedSizeFailsItsVerification) {
  // The body has 5 bytes where 1000 are listed. The size is only an upper bound, so the download
  // ends normally and it is the digest that rejects the file.
  server.publish({{"s", "s.pak", "short", sha256Of(std::string(1000, 'x')), "", 1000}});
  EXPECT_EQ(failureOfPass(),
            "indirme hatası (s): yazılan dosyanın SHA-256 özeti listedekiyle uyuşmuyor");
}

TEST(UpdatePassStatusText, ComesFromTheServersOwnStatusLine) {
  TempGameFolder folder;
  struct Case {
    const char* statusLine;
    const char* text;
  };
  // The reason phrase is shown as the server wrote it, even an unusual one; where the line has
  // none, the standard phrase for the code is filled in. A 206 counts as a failure too, although
  // it is a 2xx status.
  for (Case c : {Case{"HTTP/1.1 404 Gone Fishing", "404 Gone Fishing"},
                 Case{"HTTP/1.1 503", "503 Service Unavailable"},
                 Case{"HTTP/1.0 206 Partial Content", "206 Partial Content"}}) {
    // A raw server, so that the test decides the status line down to its reason phrase.
    RawServer raw([&](RawConnection& connection) {
      connection.readRequest();
      connection.send(std::string(c.statusLine) +
                      "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno");
    });
    RecordingStatus status;
    std::string fileURL = raw.url("/file");
    RawServer listServer([&](RawConnection& connection) {
      connection.readRequest();
      std::string list =
          R"({"files":[{"name":"s","url":")" + fileURL + R"(","path":"s.pak","sha256":"0"}]})";
      connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(list.size()) +
                      "\r\nConnection: close\r\n\r\n" + list);
    });
    // No progress recorder is given here: a pass runs without an indicator as well.
    auto error = engine::updateFilesFrom({.list = listServer.url("/list"), .status = status});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, std::string("indirme hatası (s): sunucu hatası: ") + c.text);
    EXPECT_FALSE(std::filesystem::exists("s.pak"));
  }
}

TEST(UpdatePassStall, AServerThatStopsSendingFailsTheWaitingStep) {
  TempGameFolder folder;
  // The limit holds for the whole process and not for one pass, so it is set back at the end of
  // the test for those that follow.
  platform::setHTTPStallLimit(std::chrono::milliseconds(400));
  auto stallAfter = [](std::string head) {
    return [head](RawConnection& connection) {
      connection.readRequest();
      connection.send(head);
      // Keeps the connection open and silent for longer than the 400 ms limit. Returning at once
      // would let the connection close, and the client would report that instead of a stall.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    };
  };
  {
    // Not even a status line comes, so it is the fetch of the list that fails, and the error names
    // its URL.
    RawServer silent(stallAfter(""));
    RecordingStatus status;
    auto error = engine::updateFilesFrom({.list = silent.url("/list"), .status = status});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "filelist alınamadı: Get \"" + silent.url("/list") +
                                  "\": no data received for 400 milliseconds");
  }
  {
    // 10 of the 100 promised bytes arrive before the silence, so the stall hits the body of a
    // download already accepted and is reported as that entry's write error, without a URL.
    RawServer halfway(stallAfter("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"));
    PatchServer list;
    list.serve(PatchServer::listPath, R"({"files":[{"name":"h","url":")" + halfway.url("/h") +
                                          R"(","path":"h.pak","sha256":"0"}]})");
    RecordingStatus status;
    auto error = engine::updateFilesFrom({.list = list.listURL(), .status = status});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message,
              "indirme hatası (h): yazma hatası: no data received for 400 milliseconds");
    EXPECT_FALSE(fs::exists("h.pak")) << "nothing half-written stands where the file belongs";
  }
  platform::setHTTPStallLimit(std::chrono::seconds(60));
}
