// Later entries' files downloaded while the pass reports on earlier ones: the pass's lines,
// progress values, outcome and the game folder afterwards are those of a pass that downloads
// one file at a time; no more connections are used than asked for; and a rate cap holds for
// all of them together.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "launcher/updater.h"
#include "tests/engine/patch_server.h"
#include "tests/support/recording.h"
#include "tests/support/temp_folder.h"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using launcher::Downloads;
using launcher::LookAhead;
using Clock = std::chrono::steady_clock;

namespace {

// Serves each listed file after a delay, and keeps count of the answers under way and of when
// each path was asked for and answered.
class SlowServer {
 public:
  explicit SlowServer(std::chrono::milliseconds delay) : delay_(delay) {}

  // Publishes the list; the file of entry `failing`, if any, is answered with 404 after
  // failingDelay.
  void publish(std::vector<ListedFile> files, std::optional<std::size_t> failing = {},
               std::chrono::milliseconds failingDelay = 0ms) {
    server.publish(files);
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (!files[i].url.empty() && files[i].url.find("/files/") == std::string::npos) continue;
      const std::string path = "/files/" + files[i].name;
      const bool fails = failing == i;
      const std::string content = files[i].content;
      auto delay = fails ? failingDelay : delay_;
      server.route(path, [this, path, content, fails, delay](const httplib::Request&,
                                                             httplib::Response& response) {
        note(path, Event::asked);
        int now = ++underWay_;
        for (int most = mostUnderWay_;
             now > most && !mostUnderWay_.compare_exchange_weak(most, now);) {
        }
        std::this_thread::sleep_for(delay);
        if (fails) {
          response.status = 404;
        } else {
          response.set_content(content, "application/octet-stream");
        }
        --underWay_;
        note(path, Event::answered);
      });
    }
  }

  enum class Event { asked, answered };
  std::optional<Clock::time_point> when(const std::string& name, Event event) const {
    std::lock_guard lock(mutex_);
    auto found = events_.find({"/files/" + name, event});
    if (found == events_.end()) return std::nullopt;
    return found->second;
  }
  int mostUnderWay() const { return mostUnderWay_; }

  PatchServer server;

 private:
  void note(const std::string& path, Event event) {
    std::lock_guard lock(mutex_);
    events_.emplace(std::pair{path, event}, Clock::now());
  }

  const std::chrono::milliseconds delay_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, Event>, Clock::time_point> events_;
  std::atomic<int> underWay_{0};
  std::atomic<int> mostUnderWay_{0};
};

// Everything that can be seen of one pass.
struct PassRecord {
  std::vector<std::string> texts;
  std::vector<double> values;
  std::string error;
  std::map<std::string, std::string> folder;  // every file with its content, every folder
  bool operator==(const PassRecord&) const = default;
};

struct Setting {
  std::string label;
  LookAhead lookAhead;
  Downloads downloads;
};
const Setting oneAtATime{"one at a time", LookAhead::none(), {}};
const std::vector<Setting> ahead = {
    {"8 connections", LookAhead::otherCores(), {.connections = 8}},
    {"2 connections", LookAhead::otherCores(), {.connections = 2}},
    {"1 connection", LookAhead::otherCores(), {.connections = 1}},
    {"8 connections, a window of 3 files", LookAhead{1, 3}, {.connections = 8}},
};

struct List {
  std::string label;
  std::vector<ListedFile> files = {};
  std::map<std::string, std::string> before = {};  // the game folder before the pass
  std::optional<std::size_t> failing = {};         // an entry whose download fails, slowly
};

std::vector<List> lists() {
  std::vector<List> all;
  List current{"all current"}, missing{"all missing"}, mixed{"mixed"}, failing{"failing"};
  for (int i = 0; i < 12; ++i) {
    std::string name = "c" + std::to_string(i), path = "data/" + name + ".pak";
    current.files.push_back({name, path, "content of " + name});
    current.before[path] = "content of " + name;
  }
  for (int i = 0; i < 30; ++i) {
    std::string name = "m" + std::to_string(i);
    missing.files.push_back({name, "pack" + std::to_string(i % 3) + "/sub/" + name + ".pak",
                             "content of " + name + std::string(i % 5 == 0 ? 400'000 : 10, '#')});
  }
  // Current, missing, damaged; a file that two entries name with different contents; one an
  // entry makes that a later entry finds current; one given in two spellings.
  mixed.files = {{"cur", "a/cur.pak", "current"},
                 {"miss", "a/new/miss.pak", "missing"},
                 {"dmg", "b/dmg.pak", "repaired"},
                 {"twice-1", "b/twice.pak", "first"},
                 {"made", "c/made.pak", "made"},
                 {"twice-2", "b/twice.pak", "second"},
                 {"made-again", "c/made.pak", "made"},
                 {"spelled", "c\\made.pak", "spelled"},
                 {"big", "d/big.pak", std::string(1'500'000, 'B')}};
  mixed.before = {{"a/cur.pak", "current"}, {"b/dmg.pak", "damaged"}, {"b/twice.pak", "old"}};
  // Entry 5 fails after the later ones have been asked for; they make folders of their own.
  for (int i = 0; i < 20; ++i) {
    std::string name = "f" + std::to_string(i);
    std::string path = i < 5 ? "early/" + name + ".pak" : "late/" + name + "/" + name + ".pak";
    failing.files.push_back({name, path, "content of " + name});
  }
  failing.before["late/f7/f7.pak"] = "old f7";
  failing.failing = 5;
  return {current, missing, mixed, failing};
}

PassRecord run(const Setting& setting, const List& list, SlowServer& server) {
  TempGameFolder folder;
  for (const auto& [path, content] : list.before) writeFile(path, content);
  server.publish(list.files, list.failing, 400ms);
  RecordingStatus status;
  RecordingProgress progress;
  auto error = launcher::updateFilesFrom({.list = server.server.listURL(),
                                          .status = status,
                                          .progress = &progress,
                                          .lookAhead = setting.lookAhead,
                                          .downloads = setting.downloads});
  return PassRecord{status.texts(), progress.values(), error ? error->message : "",
                    folderContent()};
}

}  // namespace

TEST(DownloadsAhead, ThePassIsThatOfOneDownloadAtATime) {
  for (const List& list : lists()) {
    SlowServer server(10ms);
    const PassRecord inTurn = run(oneAtATime, list, server);
    EXPECT_EQ(inTurn.error.empty(), !list.failing) << list.label << ": " << inTurn.error;
    for (const Setting& setting : ahead) {
      SlowServer aheadServer(10ms);
      EXPECT_EQ(run(setting, list, aheadServer), inTurn) << list.label << ", " << setting.label;
      if (list.failing && setting.downloads.connections > 1) {
        // Later entries were asked for before the failing answer came, and yet the folder
        // holds nothing of them (the comparison above).
        auto failed = aheadServer.when("f5", SlowServer::Event::answered);
        auto later = aheadServer.when("f6", SlowServer::Event::asked);
        ASSERT_TRUE(failed && later) << setting.label;
        EXPECT_LT(*later, *failed) << setting.label;
      }
    }
  }
}

TEST(DownloadsAhead, NoMoreAtOnceThanTheConnectionsAllow) {
  std::vector<ListedFile> files;
  for (int i = 0; i < 24; ++i) {
    files.push_back({"n" + std::to_string(i), "n" + std::to_string(i) + ".pak", "n"});
  }
  for (unsigned connections : {1u, 3u, 8u}) {
    TempGameFolder folder;
    SlowServer server(40ms);
    server.publish(files);
    RecordingStatus status;
    ASSERT_FALSE(launcher::updateFilesFrom({.list = server.server.listURL(),
                                            .status = status,
                                            .downloads = {.connections = connections}}));
    EXPECT_LE(server.mostUnderWay(), static_cast<int>(connections));
    if (connections == 1) {
      EXPECT_EQ(server.mostUnderWay(), 1);
    } else {
      EXPECT_GE(server.mostUnderWay(), 2) << connections << " connections";
    }
  }
}

TEST(DownloadsAhead, TheRateCapHoldsForAllDownloadsTogether) {
  TempGameFolder folder;
  PatchServer server;
  // About 20 seconds' worth at the cap, in files that go on several connections at once.
  constexpr std::uint64_t cap = 1 << 20;
  std::vector<ListedFile> files;
  for (int i = 0; i < 8; ++i) {
    files.push_back({"r" + std::to_string(i), "r" + std::to_string(i) + ".pak",
                     std::string(cap * 20 / 8, static_cast<char>('a' + i))});
  }
  server.publish(files);
  RecordingStatus status;
  auto started = Clock::now();
  ASSERT_FALSE(launcher::updateFilesFrom({.list = server.listURL(),
                                          .status = status,
                                          .downloads = {.connections = 8, .bytesPerSecond = cap}}));
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  double rate = static_cast<double>(cap * 20) / seconds;
  EXPECT_LE(rate, 1.1 * cap) << seconds << " s";
  EXPECT_GE(rate, 0.5 * cap) << seconds << " s: the cap holds the downloads back far more";
}
