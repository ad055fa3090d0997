// The update pass under network, disk and server faults, with real files and real loopback
// servers. For each fault: the pass's exact text (or its fixed beginning where the rest is the
// system's or the HTTP library's own message), what the entry's file holds afterwards, and
// that the next pass repairs it once the fault is gone.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <thread>

#include "engine/update_pass.h"
#include "platform/files.h"
#include "platform/http.h"
#include "tests/engine/patch_server.h"
#include "tests/support/file_faults.h"
#include "tests/support/gzip.h"
#include "tests/support/https_servers.h"
#include "tests/support/raw_server.h"
#include "tests/support/recording.h"
#include "tests/support/temp_folder.h"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// What the entry should hold: long enough to arrive in several blocks, and different at every
// offset, so that a partial file shows where it was cut.
const std::string content = [] {
  std::string text;
  for (int i = 0; text.size() < 200'000; ++i) text += std::to_string(i) + ",";
  return text;
}();
const std::string part = content.substr(0, 50'000);
const std::string oldContent = "the player's old copy";
const fs::path entryPath = "game.pak";
const fs::path stagedPart = ".game.pak.kestrel-part";  // where the download goes first

// The head of a 200 answer whose body has the given length.
std::string okHead(std::size_t length, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra +
         "Connection: close\r\n\r\n";
}

// Something that ends a fault when the last reference to it goes.
using Lasting = std::shared_ptr<void>;

Lasting onEnd(std::function<void()> end) {
  return Lasting(nullptr, [end](void*) { end(); });
}

// Waits for `done` or the time limit, whichever comes first.
void waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit;
       !done() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
  }
}

// A server that answers by hand and lives as long as the fault; `released` tells a server
// that holds its connection to let it go.
struct HandServer {
  std::atomic<bool> released{false};
  std::unique_ptr<RawServer> server;
  ~HandServer() {
    released = true;
    server.reset();
  }
};

std::shared_ptr<HandServer> handServer(
    std::function<void(RawConnection&, const std::atomic<bool>&)> answer) {
  auto hand = std::make_shared<HandServer>();
  HandServer* self = hand.get();
  hand->server = std::make_unique<RawServer>([self, answer](RawConnection& connection) {
    connection.readRequest();
    answer(connection, self->released);
  });
  return hand;
}

// A fault in place. The entry's URL is `url` while it lasts (empty: the good one); dropping
// `lasts` ends the fault.
struct Fault {
  std::string url = "";
  std::string error;  // the pass's text, or its beginning when `exact` is false
  bool exact = true;
  // What the entry's file holds once the fault has ended (none: nothing to say, the fault's
  // end looks at it).
  std::optional<std::string> fileHolds = std::nullopt;
  std::vector<Lasting> lasts = {};
  // The download itself went well and waits whole beside the file, so the next pass puts it in
  // place without fetching it again. Otherwise nothing is left beside the file: these answers
  // carry no validator to go on from.
  bool wholePartWaits = false;
};

struct Case {
  const char* label;  // also the entry's name
  std::function<bool()> applies;
  std::function<Fault()> make;
};

bool everywhere() {
  return true;
}

void makeReadOnly(const fs::path& file) {
  fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

// Whether a read-only file keeps this process from writing it. Root ignores the bits (and
// Wine run by root does too, where the Windows build is tested); PermissionBitsApply makes
// them count for root on Linux.
bool readOnlyFilesAreKept() {
  const fs::path probe = "read-only probe";
  writeFile(probe, "x");
  makeReadOnly(probe);
  bool kept;
  {
    PermissionBitsApply bits;
    kept = !std::ofstream(probe, std::ios::app).is_open();
  }
  fs::permissions(probe, fs::perms::owner_write, fs::perm_options::add);
  fs::remove(probe);
  return kept;
}

void expectFileHolds(const std::string& expected, const char* when) {
  ASSERT_TRUE(fs::is_regular_file(entryPath)) << when;
  std::string held = readFile(entryPath);
  EXPECT_EQ(held.size(), expected.size()) << when;
  EXPECT_TRUE(held == expected) << when << ": the file holds something else";
}

// One case in a game folder of its own: the failing pass, the file afterwards, then the pass
// that repairs it once the fault is gone.
void runCase(const Case& c) {
  SCOPED_TRACE(c.label);
  TempGameFolder folder;
  if (!c.applies()) {
    std::cout << "[ " << c.label << " ] does not apply on this system" << std::endl;
    return;
  }
  PatchServer server;
  std::atomic<int> goodRequests{0};
  server.route("/good", [&](const httplib::Request&, httplib::Response& response) {
    ++goodRequests;
    response.set_content(content, "application/octet-stream");
  });
  const std::string goodURL = server.url("/good");
  writeFile(entryPath, oldContent);
  bool wholePartWaits;
  {
    Fault fault = c.make();
    wholePartWaits = fault.wholePartWaits;
    server.publish({{c.label, entryPath.string(), "", sha256Of(content),
                     fault.url.empty() ? goodURL : fault.url}});
    RecordingStatus status;
    auto error = engine::updateFilesFrom({.list = server.listURL(), .status = status});
    ASSERT_TRUE(error) << "the pass succeeded";
    if (fault.exact) {
      EXPECT_EQ(error->message, fault.error);
    } else {
      EXPECT_EQ(error->message.rfind(fault.error, 0), 0u) << error->message;
      EXPECT_GT(error->message.size(), fault.error.size()) << "the cause's own message is missing";
    }
    std::cout << "[ " << c.label << " ] " << error->message << std::endl;
    fault.lasts.clear();  // the fault ends
    if (fault.fileHolds) expectFileHolds(*fault.fileHolds, "after the failed pass");
    EXPECT_EQ(fs::exists(stagedPart), fault.wholePartWaits);
    if (fault.wholePartWaits) {
      EXPECT_EQ(readFile(stagedPart), content);
    }
  }
  const int requestsBefore = goodRequests;

  server.publish({{c.label, entryPath.string(), "", sha256Of(content), goodURL}});
  RecordingStatus status;
  auto error = engine::updateFilesFrom({.list = server.listURL(), .status = status});
  EXPECT_FALSE(error) << "the next pass: " << error->message;
  EXPECT_FALSE(fs::is_symlink(entryPath));
  expectFileHolds(content, "after the next pass");
  EXPECT_EQ(goodRequests - requestsBefore, wholePartWaits ? 0 : 1);
  EXPECT_FALSE(fs::exists(stagedPart));
}

// The loopback https servers, serving the entry's content as /file. Their certificates are
// the faults; where the system's trusted roots can hold their own root, it is there.
const HTTPSServers& httpsServers() {
  const HTTPSServers& servers = HTTPSServers::shared();
  EXPECT_EQ(servers.failure(), "") << "no https servers";
  servers.serve("file", content);
  return servers;
}

bool rootCanBeTrusted() {
  return httpsServers().rootTrusted();
}

// A certificate fault: the pass fails before the request, with the certificate's problem.
Fault certificateFault(const char* label, HTTPSServers::Server server, const std::string& host) {
  std::string url = httpsServers().url(server, "/file", host);
  return Fault{.url = url,
               .error = std::string("indirme hatası (") + label + "): indirme hatası: Get \"" +
                        url + "\": SSL certificate problem: ",
               .exact = false,
               .fileHolds = oldContent};
}

// A stall limit of a second and a half while the fault lasts, the usual one after.
Lasting shortStallLimit() {
  platform::setHTTPStallLimit(1500ms);
  return onEnd([] { platform::setHTTPStallLimit(60s); });
}

}  // namespace

TEST(EngineFaults, Network) {
  const std::vector<Case> cases = {
      {"connection reset mid-body", everywhere,
       [] {
         // The reset comes once the first part is on disk: the download is cut in the middle.
         auto hand = handServer([](RawConnection& connection, const std::atomic<bool>& released) {
           connection.send(okHead(content.size()) + part);
           waitFor([&] {
             std::error_code ignored;
             return released || fs::file_size(stagedPart, ignored) == part.size();
           });
           connection.resetOnClose();
         });
         return Fault{.url = hand->server->url("/reset"),
                      .error = "indirme hatası (connection reset mid-body): yazma hatası: ",
                      .exact = false,
                      .fileHolds = oldContent,
                      .lasts = {hand}};
       }},
      {"body shorter than its length", everywhere,
       [] {
         auto hand = handServer([](RawConnection& connection, const std::atomic<bool>&) {
           connection.send(okHead(content.size()) + part);
         });
         return Fault{.url = hand->server->url("/short"),
                      .error =
                          "indirme hatası (body shorter than its length): yazma hatası: transfer "
                          "closed with " +
                          std::to_string(content.size() - part.size()) + " bytes remaining to read",
                      .fileHolds = oldContent,
                      .lasts = {hand}};
       }},
      {"damaged gzip", everywhere,
       [] {
         std::string packed = gzipStored(content);
         packed[13] = static_cast<char>(packed[13] ^ 0x01);  // the first block's length check
         auto hand = handServer([packed](RawConnection& connection, const std::atomic<bool>&) {
           connection.send(okHead(packed.size(), "Content-Encoding: gzip\r\n") + packed);
         });
         return Fault{
             .url = hand->server->url("/gzip"),
             .error =
                 "indirme hatası (damaged gzip): yazma hatası: Error while processing content "
                 "unencoding: invalid stored block lengths",
             .fileHolds = oldContent,
             .lasts = {hand}};
       }},
      {"stall after the headers", everywhere,
       [] {
         auto hand = handServer([](RawConnection& connection, const std::atomic<bool>& released) {
           connection.send(okHead(content.size()) + part);
           waitFor([&] { return released.load(); });
         });
         return Fault{.url = hand->server->url("/stall"),
                      .error =
                          "indirme hatası (stall after the headers): yazma hatası: no data "
                          "received for 1500 milliseconds",
                      .fileHolds = oldContent,
                      .lasts = {hand, shortStallLimit()}};
       }},
      {"stall before the headers", everywhere,
       [] {
         auto hand = handServer([](RawConnection&, const std::atomic<bool>& released) {
           waitFor([&] { return released.load(); });
         });
         std::string url = hand->server->url("/silent");
         return Fault{.url = url,
                      .error = "indirme hatası (stall before the headers): indirme hatası: Get \"" +
                               url + "\": no data received for 1500 milliseconds",
                      .fileHolds = oldContent,
                      .lasts = {hand, shortStallLimit()}};
       }},
      {"redirect to another scheme", everywhere,
       [] {
         auto hand = handServer([](RawConnection& connection, const std::atomic<bool>&) {
           connection.send(
               "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n"
               "Connection: close\r\n\r\n");
         });
         return Fault{.url = hand->server->url("/elsewhere"),
                      .error =
                          "indirme hatası (redirect to another scheme): indirme hatası: Get "
                          "\"file:///etc/passwd\": unsupported protocol scheme \"file\"",
                      .fileHolds = oldContent,
                      .lasts = {hand}};
       }},
      {"self-signed https", everywhere,
       [] {
         return certificateFault("self-signed https", HTTPSServers::Server::selfSigned,
                                 "127.0.0.1");
       }},
      // Vouched for, but not for this server: the address, then a host name.
      {"https certificate for another address", rootCanBeTrusted,
       [] {
         return certificateFault("https certificate for another address",
                                 HTTPSServers::Server::otherName, "127.0.0.1");
       }},
      {"https certificate for another host", rootCanBeTrusted,
       [] {
         return certificateFault("https certificate for another host",
                                 HTTPSServers::Server::otherName, "localhost");
       }},
  };
  for (const Case& c : cases) runCase(c);
}

TEST(EngineFaults, Disk) {
  const std::vector<Case> cases = {
      {"read-only file", readOnlyFilesAreKept,
       [] {
         makeReadOnly(entryPath);
         return Fault{
             .error = "indirme hatası (read-only file): dosya oluşturulamadı: open game.pak: ",
             .exact = false,
             .fileHolds = oldContent,
             .lasts = {std::make_shared<PermissionBitsApply>(),  // root writes read-only files;
                                                                 // players do not
                       onEnd([] {
                         fs::permissions(entryPath, fs::perms::owner_write, fs::perm_options::add);
                       })},
             .wholePartWaits = true};
       }},
      {"disk full", [] { return fs::exists("/dev/full"); },
       [] {
         fs::remove(entryPath);
         fs::create_symlink("/dev/full", entryPath);
         return Fault{
             .error =
                 "indirme hatası (disk full): yazma hatası: write game.pak: No space left on "
                 "device",
             .lasts = {onEnd([] {
               EXPECT_TRUE(fs::is_symlink(entryPath) && fs::read_symlink(entryPath) == "/dev/full")
                   << "the link is left as it was";
               fs::remove(entryPath);  // the player removes the link
             })},
             .wholePartWaits = true};
       }},
      {"read by the pass while a failed download is deleted", everywhere,
       [] {
         // A reader has the file open while its download fails its verification: the download
         // went to a part, which is deleted, and the file stays as it was.
         auto reader = std::make_shared<platform::File>();
         auto opened = platform::File::openForReading(entryPath.string());
         EXPECT_TRUE(opened) << opened.error().message;
         if (opened) *reader = std::move(*opened);
         auto hand = handServer([](RawConnection& connection, const std::atomic<bool>&) {
           connection.send(okHead(part.size()) + part);
         });
         return Fault{.url = hand->server->url("/other"),
                      .error =
                          "indirme hatası (read by the pass while a failed download is deleted): "
                          "yazılan dosyanın SHA-256 özeti listedekiyle uyuşmuyor",
                      .fileHolds = oldContent,
                      .lasts = {hand, onEnd([reader] { *reader = platform::File(); })}};
       }},
      {"held open without write sharing", ExclusivelyOpenFile::supported,
       [] {
         auto holder = std::make_shared<ExclusivelyOpenFile>(entryPath);
         EXPECT_TRUE(holder->held());
         return Fault{.error =
                          "indirme hatası (held open without write sharing): dosya oluşturulamadı: "
                          "open game.pak: ",
                      .exact = false,
                      .fileHolds = oldContent,
                      .lasts = {holder},
                      .wholePartWaits = true};
       }},
  };
  for (const Case& c : cases) runCase(c);
}

// What the certificate faults must not stop: a server that a trusted root vouches for, named
// by its address and by its host name.
TEST(EngineHTTPS, AServerThatATrustedRootVouchesForIsUsed) {
  if (!rootCanBeTrusted()) {
    GTEST_SKIP() << "the trusted roots here are the machine's own (the system's file on Linux)";
  }
  TempGameFolder folder;
  PatchServer server;
  const HTTPSServers& https = httpsServers();
  server.publish({{"by address", "a.pak", "", sha256Of(content),
                   https.url(HTTPSServers::Server::trusted, "/file", "127.0.0.1")},
                  {"by name", "b.pak", "", sha256Of(content),
                   https.url(HTTPSServers::Server::trusted, "/file", "localhost")}});
  RecordingStatus status;
  auto error = engine::updateFilesFrom({.list = server.listURL(), .status = status});
  EXPECT_FALSE(error) << error->message;
  EXPECT_EQ(readFile("a.pak"), content);
  EXPECT_EQ(readFile("b.pak"), content);
}
