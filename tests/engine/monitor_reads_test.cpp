// Which files the integrity monitor reads, seen through their last access times
// (tests/support/system.h): it reads them on its own background thread, one entry at a time,
// never ahead of its entry on another core while the game runs; and a `changed` monitor reads,
// after the check run, only what the check run could not vouch for.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "launcher/gui/integrity_monitor.h"
#include "launcher/updater.h"
#include "tests/engine/patch_server.h"
#include "tests/support/recording.h"
#include "tests/support/system.h"
#include "tests/support/temp_folder.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Whether reads can be seen here: a read moves an armed file's access time. Where it does not
// (a file system mounted noatime, Windows with last-access updates off), the tests skip.
bool readsAreSeen() {
  writeFile("probe", "P");
  armReadProbe("probe");
  readFile("probe");
  bool seen = readSinceArmed("probe");
  std::filesystem::remove("probe");
  return seen;
}

// Notes, when entry "a" has been found current, whether "b.pak" has been read already. After a
// monitor pass's outcome it blocks the monitor at its next text for good, before it touches
// another file, so that the test's folder can go (as in integrity_monitor_test.cpp).
class ProbingStatus : public launcher::StatusLine {
 public:
  explicit ProbingStatus(std::chrono::milliseconds grace) : grace_(grace) {}

  void setText(const std::string& text) override {
    std::unique_lock lock(mutex_);
    if (outcome_) changed_.wait(lock, [] { return false; });
    if (text == "Güncel: a") {
      // Time for threads reading ahead, if there were any, to reach b.pak.
      auto until = std::chrono::steady_clock::now() + grace_;
      while (!readSinceArmed("b.pak") && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
      }
      bReadEarly_ = readSinceArmed("b.pak");
    }
    if (text.rfind("Dosya bütünlüğü", 0) == 0) {
      outcome_ = text;
      changed_.notify_all();
    }
  }

  std::optional<std::string> waitForOutcome(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return outcome_.has_value(); });
    return outcome_;
  }

  std::optional<bool> bReadEarly() {
    std::lock_guard lock(mutex_);
    return bReadEarly_;
  }

 private:
  const std::chrono::milliseconds grace_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> bReadEarly_;
  std::optional<std::string> outcome_;
};

TEST(MonitorReads, NothingAheadOfTheEntryBeingChecked) {
  TempGameFolder folder;
  if (!readsAreSeen()) GTEST_SKIP() << "this file system does not record reads";
  PatchServer server;
  server.publish({{"a", "a.pak", "A"}, {"b", "b.pak", "B"}});
  writeFile("a.pak", "A");
  writeFile("b.pak", "B");

  // The probe works here: a pass that reads ahead is caught.
  armReadProbe("b.pak");
  ProbingStatus ahead(5s);
  ASSERT_FALSE(launcher::updateFilesFrom(
      {.list = server.listURL(), .status = ahead, .lookAhead = launcher::LookAhead{1, 8}}));
  ASSERT_EQ(ahead.bReadEarly(), true);

  armReadProbe("b.pak");
  auto& monitored = *new ProbingStatus(300ms);  // the monitor holds it for the life of the process
  launcher::startFileIntegrityMonitorWith(monitored, 10ms, server.listURL());
  ASSERT_EQ(monitored.waitForOutcome(20s), "Dosya bütünlüğü kontrol edildi.");
  EXPECT_EQ(monitored.bReadEarly(), false);
}

// --- The `changed` monitor after the check run ---------------------------------------------

// Arming a probe sets the file's access time, which moves its change time, and with it the stamp
// that a `changed` pass compares: stampOf() shows the monitor each armed file with the stamp it
// had before its last arming, as long as nothing else has changed it since.
class ReadProbes {
 public:
  void arm(const std::string& path) {
    auto before = platform::fileStampAt(path);
    ASSERT_TRUE(before) << path;
    ASSERT_TRUE(armReadProbe(path)) << path;
    auto armed = platform::fileStampAt(path);
    ASSERT_TRUE(armed) << path;
    std::lock_guard lock(mutex_);
    Stamps& stamps = armed_[path];
    // Armed again with nothing changed between: the stamp to show is still the first one's.
    if (stamps.armed != before.value()) stamps.before = before.value();
    stamps.armed = armed.value();
  }

  static launcher::VerifiedFiles::StampOf stampOf(std::shared_ptr<ReadProbes> self) {
    return [self](const std::string& path) -> platform::Result<platform::FileStamp> {
      auto stamp = platform::fileStampAt(path);
      std::lock_guard lock(self->mutex_);
      auto found = self->armed_.find(path);
      if (stamp && found != self->armed_.end() && *stamp == found->second.armed) {
        return found->second.before;
      }
      return stamp;
    };
  }

 private:
  struct Stamps {
    platform::FileStamp before, armed;
  };
  std::mutex mutex_;
  std::map<std::string, Stamps> armed_;
};

// Lets the monitor run one pass at a time: at each pass's outcome text it waits until the test
// lets it go on, and after the last one it waits for good, before it touches another file, so
// that the test's folder can go.
class PacedStatus : public launcher::StatusLine {
 public:
  void setText(const std::string& text) override {
    std::unique_lock lock(mutex_);
    texts_.push_back(text);
    if (text.rfind("Dosya bütünlüğü", 0) != 0) return;
    const int pass = ++outcomes_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return goOn_ >= pass; });
  }

  // The texts of pass `pass` (from 1), once it has ended; empty if it did not within the limit.
  std::vector<std::string> waitForPass(int pass, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return outcomes_ >= pass; })) return {};
    std::vector<std::string> texts;
    int seen = 0;
    for (const std::string& text : texts_) {
      if (seen == pass - 1) texts.push_back(text);
      if (text.rfind("Dosya bütünlüğü", 0) == 0 && ++seen == pass) break;
    }
    return texts;
  }

  void nextPass() {
    std::lock_guard lock(mutex_);
    ++goOn_;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
  int outcomes_ = 0;
  int goOn_ = 0;
};

// A stamp younger than a couple of seconds when its file was read proves nothing (see
// verified_files.cpp): the files that the check run is to vouch for are written this long
// before it.
constexpr auto settle = std::chrono::milliseconds(2500);

std::map<std::string, bool> readsOf(const std::vector<std::string>& paths) {
  std::map<std::string, bool> read;
  for (const std::string& path : paths) read[path] = readSinceArmed(path);
  return read;
}

}  // namespace

// The check run digests every file with digests ahead, as always, and remembers what it found
// current; the monitor's first pass reads only the file the check run wrote and the one whose
// times prove nothing. A pass that repairs a file reads the others no more than a steady pass,
// and the pass after it reads only the file it wrote.
TEST(MonitorReads, AfterTheCheckRunOnlyWhatItWroteOrCouldNotTrust) {
  TempGameFolder folder;
  if (!readsAreSeen()) GTEST_SKIP() << "this file system does not record reads";
  PatchServer server;
  server.publish({{"a", "a.pak", "AAAA"},
                  {"b", "data/b.pak", "BBBB"},
                  {"c", "c.pak", "CCCC"},
                  {"d", "d.pak", "DDDD"},
                  {"f", "f.pak", "FFFF"}});
  const std::vector<std::string> old = {"a.pak", "data/b.pak", "c.pak"};
  writeFile("a.pak", "AAAA");
  writeFile("data/b.pak", "BBBB");
  writeFile("c.pak", "CCCC");
  std::this_thread::sleep_for(settle);
  // Times that prove nothing, however long the check run takes to reach it: a last write in
  // the future (a clock that was ahead) stands for one made just before the check run read it.
  writeFile("f.pak", "FFFF");
  std::filesystem::last_write_time("f.pak", std::filesystem::file_time_type::clock::now() + 1h);
  // d.pak is missing: the check run writes it.

  // The planning clock stands still, so that no file is taken by the rolling share, which
  // integrity_monitor_test.cpp covers.
  auto probes = std::make_shared<ReadProbes>();
  launcher::MonitorCheckOptions check{.check = launcher::settings::MonitorCheck::changed,
                                      .stampOf = ReadProbes::stampOf(probes)};
  const auto planned = launcher::VerifiedFiles::Clock::now();
  check.verified = launcher::newMonitorMemory(check, [planned] { return planned; });
  ASSERT_TRUE(check.verified);

  RecordingStatus checkRun;
  ASSERT_FALSE(launcher::updateFilesFrom({.list = server.listURL(),
                                          .status = checkRun,
                                          .lookAhead = launcher::LookAhead{2, 64},
                                          .recordInto = check.verified.get()}))
      << checkRun.last();
  EXPECT_EQ(readFile("d.pak"), "DDDD");
  EXPECT_EQ(check.verified->size(), old.size());

  for (const char* path : {"a.pak", "data/b.pak", "c.pak", "d.pak", "f.pak"}) probes->arm(path);
  auto& status = *new PacedStatus;  // the monitor holds it for the life of the process
  launcher::startFileIntegrityMonitorWith(status, 10ms, server.listURL(), check);

  auto first = status.waitForPass(1);
  ASSERT_FALSE(first.empty()) << "no first pass";
  EXPECT_EQ(first.back(), "Dosya bütünlüğü kontrol edildi.");
  EXPECT_EQ(readsOf({"a.pak", "data/b.pak", "c.pak", "d.pak", "f.pak"}),
            (std::map<std::string, bool>{{"a.pak", false},
                                         {"data/b.pak", false},
                                         {"c.pak", false},
                                         {"d.pak", true},
                                         {"f.pak", true}}));

  // b changes (same size, new time): the next pass repairs it, reading none of the others.
  writeFile("data/b.pak", "XXXX");
  status.nextPass();
  auto repair = status.waitForPass(2);
  ASSERT_FALSE(repair.empty()) << "no second pass";
  EXPECT_EQ(std::count(repair.begin(), repair.end(), "İndiriliyor: b"), 1);
  EXPECT_EQ(repair.back(), "Dosya bütünlüğü kontrol edildi.");
  EXPECT_EQ(readFile("data/b.pak"), "BBBB");
  EXPECT_EQ(readsOf({"a.pak", "c.pak"}),
            (std::map<std::string, bool>{{"a.pak", false}, {"c.pak", false}}));

  // The file it put in place is digested by the pass after; the others are still remembered.
  probes->arm("data/b.pak");
  status.nextPass();
  auto after = status.waitForPass(3);
  ASSERT_FALSE(after.empty()) << "no third pass";
  EXPECT_EQ(after.back(), "Dosya bütünlüğü kontrol edildi.");
  EXPECT_EQ(
      readsOf({"a.pak", "data/b.pak", "c.pak"}),
      (std::map<std::string, bool>{{"a.pak", false}, {"data/b.pak", true}, {"c.pak", false}}));
}
