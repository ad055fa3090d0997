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

#include "launcher/updater.h"
#include "platform/files.h"
#include "platform/http.h"
#include "tests/engine/patch_server.h"
#include "tests/support/file_faults.h"
#include "tests/support/gzip.h"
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
  std::string url;
  std::string error;  // the pass's text, or its beginning when `exact` is false
  bool exact = true;
  // What the entry's file holds once the fault has ended (none: nothing to say, the fault's
  // end looks at it).
  std::optional<std::string> fileHolds;
  std::vector<Lasting> lasts;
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
  server.serve("/good", content);
  const std::string goodURL = server.url("/good");
  writeFile(entryPath, oldContent);
  {
    Fault fault = c.make();
    server.publish({{c.label, entryPath.string(), "", sha256Of(content),
                     fault.url.empty() ? goodURL : fault.url}});
    RecordingStatus status;
    auto error = launcher::updateFilesFrom(server.listURL(), nullptr, status);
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
  }

  server.publish({{c.label, entryPath.string(), "", sha256Of(content), goodURL}});
  RecordingStatus status;
  auto error = launcher::updateFilesFrom(server.listURL(), nullptr, status);
  EXPECT_FALSE(error) << "the next pass: " << error->message;
  EXPECT_FALSE(fs::is_symlink(entryPath));
  expectFileHolds(content, "after the next pass");
}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
// An https server on loopback with a certificate that nobody vouches for, made by openssl at
// test time. Its name matches 127.0.0.1, so the issuer is the only thing wrong with it.
class SelfSignedServer {
 public:
  SelfSignedServer()
      : folder_(fs::temp_directory_path() /
                ("kestrel-cert-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(folder_);
    const std::string key = (folder_ / "key.pem").string(), cert = (folder_ / "cert.pem").string();
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return;
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!server_->is_valid()) return;
    server_->Get("/file", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(content, "application/octet-stream");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  ~SelfSignedServer() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  bool running() const { return thread_.joinable(); }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  fs::path folder_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

bool canServeHTTPS() {
  return true;
}
#else
struct SelfSignedServer {
  bool running() const { return false; }
  std::string url(const std::string&) const { return ""; }
};
// The Windows build's test library has no TLS server.
bool canServeHTTPS() {
  return false;
}
#endif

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
         // The reset comes once the first part is on disk, so the file holds just that part.
         auto hand = handServer([](RawConnection& connection, const std::atomic<bool>& released) {
           connection.send(okHead(content.size()) + part);
           waitFor([&] {
             std::error_code ignored;
             return released || fs::file_size(entryPath, ignored) == part.size();
           });
           connection.resetOnClose();
         });
         return Fault{hand->server->url("/reset"),
                      "indirme hatası (connection reset mid-body): yazma hatası: ",
                      false,
                      part,
                      {hand}};
       }},
      {"body shorter than its length", everywhere,
       [] {
         auto hand = handServer([](RawConnection& connection, const std::atomic<bool>&) {
           connection.send(okHead(content.size()) + part);
         });
         return Fault{
             hand->server->url("/short"),
             "indirme hatası (body shorter than its length): yazma hatası: transfer closed with " +
                 std::to_string(content.size() - part.size()) + " bytes remaining to read",
             true,
             part,
             {hand}};
       }},
      {"damaged gzip", everywhere,
       [] {
         std::string packed = gzipStored(content);
         packed[13] = static_cast<char>(packed[13] ^ 0x01);  // the first block's length check
         auto hand = handServer([packed](RawConnection& connection, const std::atomic<bool>&) {
           connection.send(okHead(packed.size(), "Content-Encoding: gzip\r\n") + packed);
         });
         return Fault{hand->server->url("/gzip"),
                      "indirme hatası (damaged gzip): yazma hatası: Error while processing content "
                      "unencoding: invalid stored block lengths",
                      true,
                      "",
                      {hand}};
       }},
      {"stall after the headers", everywhere,
       [] {
         auto hand = handServer([](RawConnection& connection, const std::atomic<bool>& released) {
           connection.send(okHead(content.size()) + part);
           waitFor([&] { return released.load(); });
         });
         return Fault{
             hand->server->url("/stall"),
             "indirme hatası (stall after the headers): yazma hatası: no data received for 1500 "
             "milliseconds",
             true,
             part,
             {hand, shortStallLimit()}};
       }},
      {"stall before the headers", everywhere,
       [] {
         auto hand = handServer([](RawConnection&, const std::atomic<bool>& released) {
           waitFor([&] { return released.load(); });
         });
         std::string url = hand->server->url("/silent");
         return Fault{url,
                      "indirme hatası (stall before the headers): indirme hatası: Get \"" + url +
                          "\": no data received for 1500 milliseconds",
                      true,
                      oldContent,
                      {hand, shortStallLimit()}};
       }},
      {"redirect to another scheme", everywhere,
       [] {
         auto hand = handServer([](RawConnection& connection, const std::atomic<bool>&) {
           connection.send(
               "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n"
               "Connection: close\r\n\r\n");
         });
         return Fault{hand->server->url("/elsewhere"),
                      "indirme hatası (redirect to another scheme): indirme hatası: Get "
                      "\"file:///etc/passwd\": "
                      "unsupported protocol scheme \"file\"",
                      true,
                      oldContent,
                      {hand}};
       }},
      {"self-signed https", canServeHTTPS,
       [] {
         auto https = std::make_shared<SelfSignedServer>();
         EXPECT_TRUE(https->running()) << "no https server (openssl req failed?)";
         std::string url = https->url("/file");
         return Fault{url,
                      "indirme hatası (self-signed https): indirme hatası: Get \"" + url +
                          "\": SSL certificate problem: ",
                      false,
                      oldContent,
                      {https}};
       }},
  };
  for (const Case& c : cases) runCase(c);
}

TEST(EngineFaults, Disk) {
  const std::vector<Case> cases = {
      {"read-only file", readOnlyFilesAreKept,
       [] {
         makeReadOnly(entryPath);
         return Fault{"",
                      "indirme hatası (read-only file): dosya oluşturulamadı: open game.pak: ",
                      false,
                      oldContent,
                      {std::make_shared<PermissionBitsApply>(),  // root writes read-only files;
                                                                 // players do not
                       onEnd([] {
                         fs::permissions(entryPath, fs::perms::owner_write, fs::perm_options::add);
                       })}};
       }},
      {"disk full", [] { return fs::exists("/dev/full"); },
       [] {
         fs::remove(entryPath);
         fs::create_symlink("/dev/full", entryPath);
         return Fault{
             "",
             "indirme hatası (disk full): yazma hatası: write game.pak: No space left on device",
             true,
             std::nullopt,
             {onEnd([] {
               EXPECT_TRUE(fs::is_symlink(entryPath) && fs::read_symlink(entryPath) == "/dev/full")
                   << "the link is left as it was";
               fs::remove(entryPath);  // the player removes the link
             })}};
       }},
      {"read by the pass while a failed download is deleted", everywhere,
       [] {
         // Two entries naming one path: a digest of the second, taken ahead, has the file open
         // while the first's download fails its verification and is deleted.
         auto reader = std::make_shared<platform::File>();
         auto opened = platform::File::openForReading(entryPath.string());
         EXPECT_TRUE(opened) << opened.error().message;
         if (opened) *reader = std::move(*opened);
         auto hand = handServer([](RawConnection& connection, const std::atomic<bool>&) {
           connection.send(okHead(part.size()) + part);
         });
         return Fault{hand->server->url("/other"),
                      "indirme hatası (read by the pass while a failed download is deleted): "
                      "yazılan dosyanın SHA-256 özeti listedekiyle uyuşmuyor",
                      true,
                      std::nullopt,
                      {hand, onEnd([reader] {
                         *reader = platform::File();
                         EXPECT_FALSE(fs::exists(entryPath)) << "the failed download is left";
                       })}};
       }},
      {"held open without write sharing", ExclusivelyOpenFile::supported,
       [] {
         auto holder = std::make_shared<ExclusivelyOpenFile>(entryPath);
         EXPECT_TRUE(holder->held());
         return Fault{"",
                      "indirme hatası (held open without write sharing): dosya oluşturulamadı: "
                      "open game.pak: ",
                      false,
                      oldContent,
                      {holder}};
       }},
  };
  for (const Case& c : cases) runCase(c);
}
