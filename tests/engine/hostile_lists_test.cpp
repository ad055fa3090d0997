// File lists written to do harm or to break things: paths that leave the game folder in every
// spelling either system accepts, links that the player made, a list of 100,000 entries, and
// names that would break the status line.
//
// The game folder is a subfolder of a sandbox, so that whatever a pass might write beside or
// above the game folder lands where the test can see it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

#include "engine/texts.h"
#include "engine/update_pass.h"
#include "tests/engine/patch_server.h"
#include "tests/support/json_text.h"
#include "tests/support/memory_use.h"
#include "tests/support/raw_server.h"
#include "tests/support/recording.h"
#include "tests/support/temp_folder.h"

using namespace testing_support;
using namespace std::string_view_literals;
namespace fs = std::filesystem;

namespace {

const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD

// sandbox/game is the game folder and the current folder while the sandbox lives: a
// TempGameFolder, the sandbox, with the game folder inside it.
class Sandbox {
 public:
  Sandbox() {
    fs::create_directories(root() / "game");
    fs::current_path(root() / "game");
  }
  const fs::path& root() const { return folder_.path(); }

  // Everything in the sandbox outside the game folder, links not followed.
  std::vector<std::string> outsideTheGameFolder() const {
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(root());
         it != fs::recursive_directory_iterator(); ++it) {
      fs::path relative = it->path().lexically_relative(root());
      if (*relative.begin() == "game") {
        if (relative == "game") continue;
        it.disable_recursion_pending();
        continue;
      }
      found.push_back(relative.generic_string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

 private:
  TempGameFolder folder_;  // back to the previous folder and removed, the sandbox with it
};

// An entry whose name and path are JSON of their own, written raw to carry what an encoder would
// never make; the URL and digest are plain texts.
struct RawEntry {
  std::string name;  // JSON
  std::string url;
  std::string path;  // JSON
  std::string sha256;
};

std::string jsonList(const std::vector<RawEntry>& entries) {
  std::string json = "{\"files\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [name, url, path, sha256] = entries[i];
    json += std::string(i ? "," : "") + "{\"name\":" + name + ",\"url\":" + jsonString(url) +
            ",\"path\":" + path + ",\"sha256\":" + jsonString(sha256) + "}";
  }
  return json + "]}";
}

// One line as the status line shows it: well-formed UTF-8 without control characters or line
// breaks (C0, DEL, C1, U+2028, U+2029).
bool isOneLine(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0)
      return false;
    if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0)
      return false;
  }
  // well-formed: the decoder's own repair leaves a well-formed text as it is
  auto list = engine::decodeFileList("{\"files\":[{\"name\":" + jsonString(text) + "}]}");
  return list.ok() && list->Files.size() == 1 && list->Files[0].Name == text;
}

}  // namespace

TEST(HostilePaths, TheRuleRefusesEverySpellingThatLeaves) {
  const std::string_view leaving[] = {
      // absolute, rooted, UNC and device paths
      "/etc/passwd",
      "\\Windows\\win.ini",
      "\\\\server\\share\\x",
      "//server/share/x",
      "\\\\?\\C:\\x",
      "\\\\.\\C:\\x",
      "//?/C:/x",
      "\\??\\C:\\x",
      "/",
      "\\",
      // drives: any one character before a colon
      "C:\\Windows\\x.dll",
      "C:/x",
      "C:x",
      "c:..\\x",
      "1:x",
      " :x",
      "\xE2\x82\xAC:x",
      "\xFF:x",
      // climbing, with either separator and both mixed
      "..",
      "../",
      "..\\",
      "../x",
      "..\\x",
      "a/../../x",
      "a\\..\\..\\x",
      "a/..\\../x",
      "a\\../..\\x",
      "./../x",
      ".\\..\\x",
      "a/b/../../../x",
      "a//..//..//x",
      "a/./.././../x",
      // names that Windows reads as ".." (trailing dots and blanks dropped)
      ".. /x",
      "..  \\x",
      "... /x",
      ".. .\\x",
      "a/.. ./../x",
      "a\\...\\..\\x",
      "a/..../../x",
      // a NUL byte, where the system stops reading
      "..\0/x"sv,
      "a/..\0"sv,
      "\0"sv,
      // Windows devices, in any name, with any extension or letter case
      "NUL",
      "nul.txt",
      "sub/con",
      "sub\\CON.pak",
      "COM1",
      "com9.log",
      "LPT1",
      "lpt3.x.y",
      "AUX",
      "PRN .txt",
      "CONIN$",
      "conout$",
      "COM\xC2\xB9",
  };
  for (std::string_view path : leaving) {
    EXPECT_FALSE(engine::isInsideGameFolder(path)) << path;
  }
  // Paths that look odd but stay inside.
  for (const char* path :
       {"a/..", "a/b/../c", "a\\..\\b", "...name", "name...", "a/.../b", ". a/b", "x/b:c",
        "console.pak", "nul-not.pak", "COM10", "LPT", "com", "data/AUX_files/x"}) {
    EXPECT_TRUE(engine::isInsideGameFolder(path)) << path;
  }
}

namespace {

std::string outsideText(const std::string& name, const std::string& shownPath) {
  return "indirme hatası (" + name + "): \"" + shownPath + "\" yolu oyun klasörünün dışında";
}

}  // namespace

TEST(HostileLists, APassNeverWritesOutsideTheGameFolder) {
  Sandbox sandbox;
  PatchServer server;
  server.serve("/payload", "payload");
  const std::string escape = "escape-" + std::to_string(std::random_device{}()) + ".pak";
  const std::string root = sandbox.root().string();  // the system's own spelling
  const std::string rootGeneric = sandbox.root().generic_string();
  const std::string rootWithoutDrive = sandbox.root().relative_path().generic_string();
  const std::string sandboxName = sandbox.root().filename().string();
  const std::vector<std::string> paths = {
      "../" + escape,
      "..\\" + escape,
      "a/../../" + escape,
      "a\\..\\..\\" + escape,
      "a/..\\../" + escape,
      "./../" + escape,
      ".. /" + escape,
      ".. .\\" + escape,
      "a/.. ./../" + escape,
      "../../" + escape,
      "../../" + sandboxName + "/" + escape,
      "..\\..\\" + sandboxName + "\\" + escape,
      std::string("..\0/", 4) + escape,
      rootGeneric + "/" + escape,
      root + "\\" + escape,
      "/" + rootWithoutDrive + "/" + escape,
      "\\" + rootWithoutDrive + "\\" + escape,
      "\\\\?\\" + root + "\\" + escape,
      "\\\\.\\" + root + "\\" + escape,
      "//127.0.0.1/share/" + escape,
      "\\\\127.0.0.1\\share\\" + escape,
      "C:" + escape,
      "1:" + escape,
      "NUL",
      "sub/con.pak",
      "COM1",
  };
  for (const std::string& path : paths) {
    std::string list = jsonList({{.name = "\"hostile\"",
                                  .url = server.url("/payload"),
                                  .path = jsonString(path),
                                  .sha256 = sha256Of("payload")}});
    server.serve(PatchServer::listPath, list);
    RecordingStatus status;
    auto error = engine::updateFilesFrom({.list = server.listURL(), .status = status});
    std::string shown = path;
    if (std::size_t nul = shown.find('\0'); nul != std::string::npos)
      shown.replace(nul, 1, replacement);
    ASSERT_TRUE(error) << shown;
    EXPECT_EQ(error->message, outsideText("hostile", shown));
    EXPECT_EQ(status.texts(), std::vector<std::string>{"Kontrol ediliyor: hostile"});
  }
  EXPECT_EQ(sandbox.outsideTheGameFolder(), std::vector<std::string>{});
  // Nothing but the lock that every pass takes on the folder.
  for (const auto& entry : fs::directory_iterator(sandbox.root() / "game")) {
    EXPECT_EQ(entry.path().filename(), engine::GameFolderLock::fileName);
  }
  EXPECT_FALSE(fs::exists(sandbox.root().parent_path() / escape));
}

TEST(HostileLists, LinksThePlayerMadeAreFollowedAndDotDotStaysInside) {
  Sandbox sandbox;
  // The player keeps the data on another disk and links it in, and a settings file too.
  fs::create_directories(sandbox.root() / "elsewhere");
  writeFile(sandbox.root() / "elsewhere" / "settings.cfg", "the player's settings");
  std::error_code noLinks;
  fs::create_directory_symlink(sandbox.root() / "elsewhere", "data", noLinks);
  if (!noLinks)
    fs::create_symlink(sandbox.root() / "elsewhere" / "settings.cfg", "settings.cfg", noLinks);
  if (noLinks) GTEST_SKIP() << "this system makes no links here: " << noLinks.message();

  PatchServer server;
  server.publish({{"linked", "data/x.pak", "X"},
                  {"through", "data\\sub/y.pak", "Y"},
                  {"settings", "settings.cfg", "listed settings"},
                  // ".." takes back the name before it, as on Windows: it does not climb out of the
                  // link's target
                  {"climb", "data/../z.pak", "Z"}});
  RecordingStatus status;
  auto error = engine::updateFilesFrom({.list = server.listURL(), .status = status});
  ASSERT_FALSE(error) << error->message;
  EXPECT_EQ(readFile(sandbox.root() / "elsewhere" / "x.pak"), "X");
  EXPECT_EQ(readFile(sandbox.root() / "elsewhere" / "sub" / "y.pak"), "Y");
  EXPECT_EQ(readFile(sandbox.root() / "elsewhere" / "settings.cfg"), "listed settings");
  EXPECT_TRUE(fs::is_symlink("data") && fs::is_symlink("settings.cfg")) << "links stay links";
  EXPECT_EQ(readFile("z.pak"), "Z");
  EXPECT_EQ(sandbox.outsideTheGameFolder(),
            (std::vector<std::string>{"elsewhere", "elsewhere/settings.cfg", "elsewhere/sub",
                                      "elsewhere/sub/y.pak", "elsewhere/x.pak"}));

  RecordingStatus again;
  ASSERT_FALSE(engine::updateFilesFrom({.list = server.listURL(), .status = again}));
  for (const std::string& text : again.texts())
    EXPECT_EQ(text.find("İndiriliyor"), std::string::npos) << text;
}

namespace {

std::string memoryFigures() {
  MemoryUse use = memoryUse();
  if (use.peakBytes == 0) return "memory not measured here";
  return "peak " + std::to_string(use.peakBytes >> 20) + " MiB, now " +
         std::to_string(use.currentBytes >> 20) + " MiB";
}

class CountingStatus : public engine::StatusLine {
 public:
  void setText(const std::string& text) override {
    ++count;
    last = text;
  }
  std::size_t count = 0;
  std::string last;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Figures for the notes, not limits: they are printed, never asserted.
TEST(HostileLists, AHundredThousandEntriesDecodeAndPass) {
  TempGameFolder folder;
  PatchServer server;
  constexpr int n = 100'000;
  server.serve("/last", "the last one");
  std::string body = "{\"files\":[";
  for (int i = 0; i < n; ++i) {
    std::string number = std::to_string(i);
    bool last = i == n - 1;
    // A missing file with no digest counts as current, so the pass looks at every entry and
    // downloads only the last one.
    body += std::string(i ? "," : "") + "{\"name\":\"dosya " + number + "\",\"url\":\"" +
            server.url(last ? "/last" : "/files/" + number) + "\",\"path\":\"data/" +
            number.substr(0, 2) + "/" + number + ".pak\",\"sha256\":\"" +
            (last ? sha256Of("the last one") : "") + "\"}";
  }
  body += "]}";
  std::cout << "list: " << n << " entries, " << body.size() / 1024
            << " KiB; before: " << memoryFigures() << std::endl;

  auto start = std::chrono::steady_clock::now();
  auto list = engine::decodeFileList(body);
  double decodeSeconds = secondsSince(start);
  ASSERT_TRUE(list.ok()) << list.error().message;
  ASSERT_EQ(list->Files.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(list->Files[12'345].Path, "data/12/12345.pak");
  std::cout << "decoded in " << decodeSeconds << " s; " << memoryFigures() << std::endl;

  server.serve(PatchServer::listPath, body);
  CountingStatus status;
  RecordingProgress progress;
  start = std::chrono::steady_clock::now();
  auto error =
      engine::updateFilesFrom({.list = server.listURL(), .status = status, .progress = &progress});
  double passSeconds = secondsSince(start);
  ASSERT_FALSE(error) << error->message;
  EXPECT_EQ(status.count, 2u * n);
  EXPECT_EQ(status.last, "İndiriliyor: dosya 99999");
  EXPECT_EQ(readFile("data/99/99999.pak"), "the last one");
  EXPECT_EQ(progress.values().back(), 1.0);
  std::cout << "pass in " << passSeconds << " s; " << memoryFigures() << std::endl;
}

// List answers that go on and on: a valid list followed by blanks without end (here: until
// twice the bound), and lists that grow past the bound. None may be held whole.
TEST(HostileLists, AListAnswerIsReadToTheEndOfItsValueAndNoFurther) {
  TempGameFolder folder;
  PatchServer files;
  files.serve("/a", "A");
  const std::string list = R"({"files":[{"name":"a","url":")" + files.url("/a") +
                           R"(","path":"a.pak","sha256":")" + sha256Of("A") + R"("}]})";
  std::atomic<std::size_t> sent{0};
  {
    RawServer blanks([&](RawConnection& connection) {
      connection.readRequest();
      sent = connection.sendLongBody(list, ' ', 2 * engine::maxListBytes, "");
    });
    RecordingStatus status;
    auto error = engine::updateFilesFrom({.list = blanks.url("/list"), .status = status});
    ASSERT_FALSE(error) << error->message;
    EXPECT_EQ(status.texts(), (std::vector<std::string>{"Kontrol ediliyor: a", "İndiriliyor: a"}));
    EXPECT_EQ(readFile("a.pak"), "A");
  }
  // The launcher hung up after the value: the server sent what the sockets hold, no more.
  EXPECT_LT(sent.load(), engine::maxListBytes / 2);
  std::cout << "blanks after the list: " << (sent >> 10) << " KiB sent; " << memoryFigures()
            << std::endl;
}

TEST(HostileLists, AListPastTheBoundFailsWithoutBeingHeld) {
  TempGameFolder folder;
  struct Case {
    const char* start;
    char filler;  // twice the bound of it
    const char* end;
  };
  for (Case c : {Case{R"({"files":[{"name":")", 'a', R"("}]})"}, Case{"", ' ', "{}"},
                 Case{R"({"files":[)", '[', ""}}) {
    std::atomic<std::size_t> sent{0};
    {
      RawServer growing([&](RawConnection& connection) {
        connection.readRequest();
        sent = connection.sendLongBody(c.start, c.filler, 2 * engine::maxListBytes, c.end);
      });
      RecordingStatus status;
      auto error = engine::updateFilesFrom({.list = growing.url("/list"), .status = status});
      ASSERT_TRUE(error) << c.start << c.filler;
      EXPECT_EQ(error->message, "filelist alınamadı: the list is larger than 64 MiB");
      EXPECT_TRUE(status.texts().empty());
    }
    EXPECT_LT(sent.load(), engine::maxListBytes * 3 / 2) << "it hung up at the bound";
  }
  std::cout << memoryFigures() << std::endl;
}

TEST(HostileLists, NamesThatWouldBreakTheStatusLineAreShownOnOneLine) {
  TempGameFolder folder;
  PatchServer server;
  server.serve("/f", "content");
  struct Name {
    std::string json;   // as the list writes it, ill-formed bytes and all
    std::string shown;  // in the status texts
  };
  const std::string r = replacement;
  const std::vector<Name> names = {
      {R"("line\nbreak")", "line" + r + "break"},
      {R"("cr\r\nlf")", "cr" + r + r + "lf"},
      {R"("tab\there")", "tab" + r + "here"},
      {R"("nul\u0000x")", "nul" + r + "x"},
      {R"("esc\u001b[31mred")", "esc" + r + "[31mred"},
      {R"("del\u007fx")", "del" + r + "x"},
      {R"("next line\u0085x")", "next line" + r + "x"},
      {R"("separators\u2028\u2029x")", "separators" + r + r + "x"},
      {"\"stray \xff byte\"", "stray " + r + " byte"},
      {"\"cut \xc3\"", "cut " + r},
      {"\"overlong \xc0\xaf\"", "overlong " + r + r},
      {"\"surrogate \xed\xa0\x80\"", "surrogate " + r + r + r},
      {"\"T\xc3\xbcrk\xc3\xa7\xc3\xa9 \xc4\xb0\xc4\xb1 \xe2\x82\xac\"",
       "T\xc3\xbcrk\xc3\xa7\xc3\xa9 \xc4\xb0\xc4\xb1 \xe2\x82\xac"},
  };
  std::vector<RawEntry> entries;
  for (std::size_t i = 0; i < names.size(); ++i) {
    entries.push_back({.name = names[i].json,
                       .url = server.url("/f"),
                       .path = jsonString("f" + std::to_string(i) + ".pak"),
                       .sha256 = sha256Of("content")});
  }
  server.serve(PatchServer::listPath, jsonList(entries));

  for (const char* verb : {engine::texts::downloadingPrefix, engine::texts::currentPrefix}) {
    RecordingStatus status;
    auto error = engine::updateFilesFrom({.list = server.listURL(), .status = status});
    ASSERT_FALSE(error) << error->message;
    std::vector<std::string> expected;
    for (const Name& name : names) {
      expected.push_back(engine::texts::checking(name.shown));
      expected.push_back(verb + name.shown);
    }
    EXPECT_EQ(status.texts(), expected);
    for (const std::string& text : status.texts()) EXPECT_TRUE(isOneLine(text)) << text;
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(readFile("f" + std::to_string(i) + ".pak"), "content");

  // Error texts carry names, paths and the server's own reason phrase: each stays one line.
  RawServer reasons([](RawConnection& connection) {
    connection.readRequest();
    connection.send(
        "HTTP/1.1 404 Not\x85\xff Found\rX\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  struct Failing {
    std::string name, path, url, text;
  };
  for (const Failing& f : std::vector<Failing>{
           {R"("a\nb")", "\"missing.pak\"", server.url("/nothing"),
            "indirme hatası (a" + r + "b): sunucu hatası: 404 Not Found"},
           {R"("x")", R"("../a\nb\u0000")", server.url("/f"),
            outsideText("x", "../a" + r + "b" + r)},
           {R"("y")", "\"y.pak\"", reasons.url("/y"),
            "indirme hatası (y): sunucu hatası: 404 Not" + r + r + " Found" + r + "X"},
       }) {
    server.serve(
        PatchServer::listPath,
        jsonList({{.name = f.name, .url = f.url, .path = f.path, .sha256 = sha256Of("content")}}));
    RecordingStatus status;
    auto error = engine::updateFilesFrom({.list = server.listURL(), .status = status});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, f.text);
    EXPECT_TRUE(isOneLine(error->message)) << error->message;
  }
}

TEST(HostileLists, PathsAreUsedAsTheListGivesThem) {
  TempGameFolder folder;
  // A name with a control character is a valid file name on some systems only.
  const std::string odd = "tab\there.pak";
  if (!std::ofstream(odd).is_open()) GTEST_SKIP() << "this system takes no such file names";
  fs::remove(odd);
  PatchServer server;
  server.serve("/f", "content");
  server.serve(PatchServer::listPath, jsonList({{.name = R"("odd")",
                                                 .url = server.url("/f"),
                                                 .path = jsonString(odd),
                                                 .sha256 = sha256Of("content")}}));
  RecordingStatus status;
  auto error = engine::updateFilesFrom({.list = server.listURL(), .status = status});
  ASSERT_FALSE(error) << error->message;
  EXPECT_EQ(readFile(odd), "content");
}
