// Digests taken ahead of the update pass on other threads: the pass reports, writes and fails
// exactly as when every file is read in its turn, and a digest taken ahead never stands for a
// file that an earlier entry of the same pass has rewritten since.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "engine/file_digest.h"
#include "engine/update_pass.h"
#include "platform/files.h"
#include "tests/engine/patch_server.h"
#include "tests/support/recording.h"
#include "tests/support/system.h"
#include "tests/support/temp_folder.h"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using engine::LookAhead;

namespace {

using Texts = std::vector<std::string>;
using Values = std::vector<double>;

// Settings to run the same thing under: none, the smallest windows (so that the ring of slots
// wraps all the time), several threads, and what the check run uses.
const std::vector<std::pair<std::string, LookAhead>> lookAheads = {
    {"none", LookAhead::none()},
    {"1 thread, 1 file", {1, 1}},
    {"1 thread, 3 files", {1, 3}},
    {"3 threads, 4 files", {3, 4}},
    {"other cores", LookAhead::otherCores()},
};

// "f12": built by appending, as GCC 12 at -O3 warns falsely (-Wrestrict) on "f" + a string.
std::string numbered(const char* prefix, std::size_t i) {
  std::string name = prefix;
  name += std::to_string(i);
  return name;
}

std::string digestText(const engine::FileDigest& digest) {
  return digest.sha256 ? digest.sha256.value() : "error";
}

// ---------------------------------------------------------------------------------------------
// DigestsAhead on its own

TEST(DigestsAhead, HandsOutWhatReadingEachFileInTurnWould) {
  TempGameFolder folder;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < 30; ++i) {
    std::string path = numbered("f", i);
    paths.push_back(path);
    switch (i % 5) {
      case 0: break;                       // missing
      case 1: writeFile(path, ""); break;  // empty
      case 2:
        writeFile(path, std::string(700'000 + i, static_cast<char>('a' + i)));
        break;                                    // several read blocks
      case 3: fs::create_directory(path); break;  // a folder
      case 4: writeFile(path, "small " + path); break;
    }
  }
  auto pathOf = [&](std::size_t i) -> std::optional<std::string> {
    if (i == 7) return std::nullopt;  // not to be read at all
    return paths[i];
  };
  auto inTurn = [&](std::size_t i) -> std::string {
    if (i == 7) return "";
    auto digest = engine::digestFile(paths[i]);
    return digest ? digest.value() : "error";
  };
  for (const auto& [label, lookAhead] : lookAheads) {
    engine::DigestsAhead digests(paths.size(), pathOf, lookAhead);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(digestText(digests.next()), inTurn(i)) << label << ", file " << i;
    }
  }
}

TEST(DigestsAhead, ReadsAheadOnlyWithinItsWindowAndNeverWithNone) {
  TempGameFolder folder;
  const std::size_t count = 24;
  for (std::size_t i = 0; i < count; ++i) writeFile(numbered("f", i), std::to_string(i));
  struct Case {
    LookAhead lookAhead;
    bool ahead;  // whether files are to be read on other threads
  };
  for (Case c : {Case{LookAhead::none(), false}, Case{{2, 4}, true}}) {
    std::mutex mutex;
    std::size_t begun = 0;  // next() calls begun by the caller
    std::size_t furthest = 0;
    bool otherThread = false, outOfTurn = false;
    const auto caller = std::this_thread::get_id();
    engine::DigestsAhead digests(
        count,
        [&](std::size_t i) -> std::optional<std::string> {
          std::lock_guard lock(mutex);
          furthest = std::max(furthest, i + 1 - begun);  // files past the one being asked for
          otherThread |= std::this_thread::get_id() != caller;
          outOfTurn |= i + 1 != begun;
          return numbered("f", i);
        },
        c.lookAhead);
    for (std::size_t i = 0; i < count; ++i) {
      std::this_thread::sleep_for(2ms);  // time for threads to run ahead, if there are any
      {
        std::lock_guard lock(mutex);
        ++begun;
      }
      EXPECT_EQ(digestText(digests.next()), sha256Of(std::to_string(i)));
    }
    std::lock_guard lock(mutex);
    if (c.ahead) {
      EXPECT_TRUE(otherThread) << "nothing was read on another thread";
      EXPECT_LE(furthest, c.lookAhead.files) << "read further ahead than the window";
    } else {
      EXPECT_FALSE(otherThread);
      EXPECT_FALSE(outOfTurn) << "a file was read before it was asked for";
    }
  }
}

// Whether a file's times were too recent to trust is judged against when its read began: a
// digest taken ahead carries that time, not the time it is handed out.
TEST(DigestsAhead, ADigestTakenAheadCarriesTheTimeItsReadBegan) {
  TempGameFolder folder;
  writeFile("a", "a");
  writeFile("b", "b");
  const std::int64_t before = platform::fileClockNow();
  std::atomic<std::int64_t> bTaken{0};
  engine::DigestsAhead digests(
      2, [](std::size_t i) -> std::optional<std::string> { return i == 0 ? "a" : "b"; },
      LookAhead{1, 4},
      [&](std::size_t i, const engine::FileDigest&) {
        if (i == 1) bTaken = platform::fileClockNow();
      });
  for (int waited = 0; bTaken == 0 && waited < 5000; ++waited) std::this_thread::sleep_for(1ms);
  ASSERT_NE(bTaken, 0) << "b was not read ahead";
  std::this_thread::sleep_for(50ms);  // so that handing it out comes well after
  EXPECT_EQ(digestText(digests.next()), sha256Of("a"));
  engine::FileDigest b = digests.next();
  EXPECT_EQ(digestText(b), sha256Of("b"));
  EXPECT_GE(b.fileTimeBefore, before);
  EXPECT_LE(b.fileTimeBefore, bTaken.load());
}

// The caller rewrites a file that threads have already read ahead; waits until they have.
class Rewrite : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile("a", "old a");
    writeFile("b", "old b");
  }

  // Starts reading "a" then "b", and waits until a thread has begun on "b".
  engine::DigestsAhead& readAhead() {
    digests_.emplace(
        2,
        [this](std::size_t i) -> std::optional<std::string> {
          if (i == 1) begunOnB_ = true;
          return i == 0 ? "a" : "b";
        },
        LookAhead{1, 4});
    for (int waited = 0; !begunOnB_ && waited < 2000; ++waited) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // and read it
    return *digests_;
  }

  TempGameFolder folder_;
  std::atomic<bool> begunOnB_{false};
  std::optional<engine::DigestsAhead> digests_;
};

TEST_F(Rewrite, OfAFileThatCannotBeNamedRetakesEverythingAhead) {
  auto& digests = readAhead();
  EXPECT_EQ(digestText(digests.next()), sha256Of("old a"));
  writeFile("b", "new b");
  digests.rewritten(std::nullopt);
  EXPECT_EQ(digestText(digests.next()), sha256Of("new b"));
}

TEST_F(Rewrite, OfTheSameFileRetakesIt) {
  auto& digests = readAhead();
  EXPECT_EQ(digestText(digests.next()), sha256Of("old a"));
  writeFile("b", "new b");
  digests.rewritten(engine::digestFileAt("b").file);
  EXPECT_EQ(digestText(digests.next()), sha256Of("new b"));
}

// ---------------------------------------------------------------------------------------------
// The pass

class PassWithLookAhead : public ::testing::Test {
 protected:
  PatchServer server;
};

// Two entries for one file, the first of which downloads it: the second must see what the
// first wrote, not what a thread read before.
TEST_F(PassWithLookAhead, AnEntryAfterOneThatRewroteItsFileIsDigestedAgain) {
  struct Case {
    std::string label;
    std::string firstPath, secondPath;
    std::optional<std::string> before;  // the file's content before the pass, if any
    std::string first, second;          // what the two entries list
    Texts texts;                        // of the second entry
    std::string after;
  };
  const Texts secondDownloaded = {"Kontrol ediliyor: second", "İndiriliyor: second"};
  const Texts secondCurrent = {"Kontrol ediliyor: second", "Güncel: second"};
  std::vector<Case> cases = {
      {"the same path", "x.pak", "x.pak", "B", "A", "B", secondDownloaded, "B"},
      {"\"./\" before it", "x.pak", "./x.pak", "B", "A", "B", secondDownloaded, "B"},
      {"the other separator", "d/x.pak", "d\\x.pak", "B", "A", "B", secondDownloaded, "B"},
      {"a doubled separator", "d/x.pak", "d//x.pak", "B", "A", "B", secondDownloaded, "B"},
      {"through \"..\"", "d/x.pak", "d/../d/x.pak", "B", "A", "B", secondDownloaded, "B"},
      // The first download takes the place of its path only: the link becomes a file of its own.
      {"a hard link", "x.pak", "hard.pak", "B", "A", "B", secondCurrent, "A"},
      {"made by the first", "new.pak", "new.pak", std::nullopt, "N", "N", secondCurrent, "N"},
  };
  if (thisSystem.windows) {
    cases.push_back({"other letter case", "x.pak", "X.PAK", "B", "A", "B", secondDownloaded, "B"});
    cases.push_back({"other letter case, made by the first",
                     "d/n.pak",
                     "D/N.PAK",
                     {},
                     "N",
                     "N",
                     secondCurrent,
                     "N"});
  } else {
    cases.push_back({"a symbolic link", "x.pak", "link.pak", "B", "A", "B", secondDownloaded, "B"});
    // Nothing to open before the first download: a link that leads nowhere yet, in the folder
    // or on the way to it.
    cases.push_back({"a link that the first brings to life",
                     "d/n.pak",
                     "link.pak",
                     {},
                     "N",
                     "N",
                     secondCurrent,
                     "N"});
    cases.push_back({"a linked folder that the first brings to life",
                     "d/n.pak",
                     "e/n.pak",
                     {},
                     "N",
                     "N",
                     secondCurrent,
                     "N"});
  }
  for (const Case& c : cases) {
    TempGameFolder folder;
    if (c.before) writeFile(c.firstPath, *c.before);
    if (c.secondPath == "hard.pak") fs::create_hard_link(c.firstPath, "hard.pak");
    if (c.secondPath == "link.pak") fs::create_symlink(c.firstPath, "link.pak");
    if (c.secondPath == "e/n.pak") fs::create_directory_symlink("d", "e");
    server.publish({{"first", c.firstPath, c.first}, {"second", c.secondPath, c.second}});
    // The first download waits, so that a thread has read the second entry's file before it.
    server.route("/files/first",
                 [content = c.first](const httplib::Request&, httplib::Response& response) {
                   std::this_thread::sleep_for(200ms);
                   response.set_content(content, "application/octet-stream");
                 });
    RecordingStatus status;
    RecordingProgress progress;
    auto error = engine::updateFilesFrom({.list = server.listURL(),
                                          .status = status,
                                          .progress = &progress,
                                          .lookAhead = LookAhead{1, 8}});
    ASSERT_FALSE(error) << c.label << ": " << error->message;
    Texts texts = status.texts();
    EXPECT_EQ(Texts(texts.begin() + 2, texts.end()), c.texts) << c.label;
    EXPECT_EQ(readFile(c.firstPath), c.after) << c.label;
  }
}

// What one pass did: everything that can be seen of it.
struct PassRecord {
  Texts texts;
  Values values;
  std::string error;
  std::map<std::string, std::string> files;
  bool operator==(const PassRecord&) const = default;
};

// A list of every kind of entry, several of them sharing a file, run with and without digests
// taken ahead: texts, progress values, outcome and the folder afterwards must be the same.
TEST_F(PassWithLookAhead, ReportsWritesAndFailsAsWithoutIt) {
  // By i % 6: 0 missing, downloaded; 1 current; 2 damaged, downloaded; 3 current (some larger
  // than a read block); 4 the file of entry i - 4, which that entry made: current by then;
  // 5 the file of entry i - 2, current and never rewritten.
  std::vector<ListedFile> files;
  std::map<std::string, std::string> before;
  for (std::size_t i = 0; i < 48; ++i) {
    std::string name = numbered("e", i);
    std::string content = "content of " + name + std::string(i % 7 == 3 ? 300'000 : 0, '+');
    std::string path = "data/" + name + ".pak";
    if (i % 6 == 1 || i % 6 == 3) before[path] = content;
    if (i % 6 == 2) before[path] = "damaged";
    if (i % 6 == 4) path = files[i - 4].path, content = files[i - 4].content;
    if (i % 6 == 5) path = files[i - 2].path, content = files[i - 2].content;
    files.push_back({name, path, content});
  }
  // Entry 31 lists content of its own for the file that entry 26 has just downloaded: it is
  // downloaded again.
  files[31].path = files[26].path;

  auto run = [&](LookAhead lookAhead, const std::vector<ListedFile>& list) {
    TempGameFolder folder;
    for (const auto& [path, content] : before) writeFile(path, content);
    server.publish(list);
    RecordingStatus status;
    RecordingProgress progress;
    auto error = engine::updateFilesFrom({.list = server.listURL(),
                                          .status = status,
                                          .progress = &progress,
                                          .lookAhead = lookAhead});
    return PassRecord{status.texts(), progress.values(), error ? error->message : "",
                      folderContent()};
  };

  // The whole list, then the same with a download that fails halfway down.
  std::vector<ListedFile> failing = files;
  failing[20].url = server.url("/missing");
  for (const auto* list : {&files, &failing}) {
    const PassRecord inTurn = run(LookAhead::none(), *list);
    EXPECT_EQ(inTurn.error.empty(), list == &files) << inTurn.error;
    for (const auto& [label, lookAhead] : lookAheads) {
      EXPECT_EQ(run(lookAhead, *list), inTurn) << label << (list == &files ? "" : ", failing");
    }
  }
}

}  // namespace
