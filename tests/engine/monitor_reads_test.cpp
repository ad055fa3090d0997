// Which files the integrity monitor reads: it reads them on its own background thread, one entry
// at a time, never ahead of its entry on another core while the game runs; and a `changed`
// monitor reads, after the check run, only what the check run could not vouch for. Reads are seen
// through the files' last access times (tests/support/system.h) where the system keeps them, and
// digests through changes that only a digest can find.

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

#include "engine/texts.h"
#include "engine/update_pass.h"
#include "launcher/gui/integrity_monitor.h"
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
class ProbingStatus : public engine::StatusLine {
 public:
  explicit ProbingStatus(std::chrono::milliseconds grace) : grace_(grace) {}

  void setText(const std::string& text) override {
    std::unique_lock lock(mutex_);
    if (outcome_) {
      blocked_ = true;
      changed_.notify_all();
      changed_.wait(lock, [] { return false; });
    }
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

  // Waits until the monitor is blocked for good: it took the game folder's lock for its next
  // pass while this test's folder was still the working folder, and holds it there.
  void waitUntilBlocked() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [this] { return blocked_; });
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
  bool blocked_ = false;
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
  ASSERT_FALSE(engine::updateFilesFrom(
      {.list = server.listURL(), .status = ahead, .lookAhead = engine::LookAhead{1, 8}}));
  ASSERT_EQ(ahead.bReadEarly(), true);

  armReadProbe("b.pak");
  auto& monitored = *new ProbingStatus(300ms);  // the monitor holds it for the life of the process
  launcher::startFileIntegrityMonitorWith(monitored, 10ms, server.listURL());
  ASSERT_EQ(monitored.waitForOutcome(20s), "Dosya bütünlüğü kontrol edildi.");
  EXPECT_EQ(monitored.bReadEarly(), false);
  monitored.waitUntilBlocked();
}

// --- The `changed` monitor after the check run ---------------------------------------------

// Shows the monitor a hidden file's stamp as it was when first hidden, for as long as it is the
// same file with the same size: what a probe does to a file stays out of the stamps that the
// monitor compares, as a change that restores the file's times would.
class HiddenStamps {
 public:
  void hide(const std::string& path) {
    auto stamp = platform::fileStampAt(path);
    ASSERT_TRUE(stamp) << path;
    std::lock_guard lock(mutex_);
    auto found = shown_.find(path);
    if (found == shown_.end() || !sameFile(found->second, stamp.value())) {
      shown_[path] = stamp.value();
    }
  }

  void reveal(const std::string& path) {
    std::lock_guard lock(mutex_);
    shown_.erase(path);
  }

  static engine::VerifiedFiles::StampOf stampOf(std::shared_ptr<HiddenStamps> self) {
    return [self](const std::string& path) -> platform::Result<platform::FileStamp> {
      auto stamp = platform::fileStampAt(path);
      std::lock_guard lock(self->mutex_);
      auto found = self->shown_.find(path);
      if (stamp && found != self->shown_.end() && sameFile(found->second, stamp.value())) {
        return found->second;
      }
      return stamp;
    };
  }

 private:
  static bool sameFile(const platform::FileStamp& a, const platform::FileStamp& b) {
    return a.identity == b.identity && a.size == b.size;
  }

  std::mutex mutex_;
  std::map<std::string, platform::FileStamp> shown_;
};

// Lets the monitor run one pass at a time: at each pass's outcome text it waits until the test
// lets it go on, and after the last one it waits for good, before it touches another file, so
// that the test's folder can go.
class PacedStatus : public engine::StatusLine {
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

struct GameFile {
  std::string name, path, content;
};

// How the test sees which files a monitor pass looked into. Set on a file before a pass, hidden
// from the monitor's stamps; seen after it.
struct Probe {
  const char* name;
  // Why it cannot work here, if it cannot.
  std::optional<std::string> (*unavailable)();
  void (*set)(HiddenStamps& hidden, const GameFile& file);
  bool (*seen)(const GameFile& file, const std::vector<std::string>& passTexts);
};

const Probe probes[] = {
    // A read of the content moves the file's last access time.
    {"AccessTimes",
     [] {
       std::optional<std::string> why;
       writeFile("probe", "P");
       armReadProbe("probe");
       (void)platform::fileStampAt("probe");
       if (readSinceArmed("probe"))
         why = "asking for a file's stamp moves its access time here (Wine reads its first bytes)";
       readFile("probe");
       if (!why && !readSinceArmed("probe")) why = "this file system does not record reads";
       std::filesystem::remove("probe");
       return why;
     },
     [](HiddenStamps& hidden, const GameFile& file) {
       hidden.hide(file.path);
       armReadProbe(file.path);
     },
     [](const GameFile& file, const std::vector<std::string>&) {
       return readSinceArmed(file.path);
     }},
    // The content is swapped for another of the same size: a digest finds it, and the pass then
    // downloads the file again.
    {"SwappedContent", [] { return std::optional<std::string>(); },
     [](HiddenStamps& hidden, const GameFile& file) {
       hidden.hide(file.path);
       writeFile(file.path, std::string(file.content.size(), 'x'));
     },
     [](const GameFile& file, const std::vector<std::string>& passTexts) {
       return std::count(passTexts.begin(), passTexts.end(),
                         engine::texts::downloading(file.name)) > 0;
     }},
};

void PrintTo(const Probe& probe, std::ostream* out) {
  *out << probe.name;
}

class ChangedMonitorAfterTheCheckRun : public testing::TestWithParam<Probe> {};

// A stamp younger than a couple of seconds when its file was read proves nothing (see
// verified_files.cpp): the files that the check run is to vouch for are written this long
// before it.
constexpr auto settle = std::chrono::milliseconds(2500);

}  // namespace

// The check run digests every file with digests ahead, as always, and remembers what it found
// current; the monitor's first pass then looks only into the file that the check run wrote and
// the one whose times prove nothing. A pass that repairs a file looks into no other, and the
// pass after it only into the file it wrote.
TEST_P(ChangedMonitorAfterTheCheckRun, LooksOnlyIntoWhatTheCheckRunCouldNotVouchFor) {
  const Probe& probe = GetParam();
  TempGameFolder folder;
  if (auto why = probe.unavailable()) GTEST_SKIP() << *why;
  const GameFile a{"a", "a.pak", "AAAA"}, b{"b", "data/b.pak", "BBBB"}, c{"c", "c.pak", "CCCC"},
      d{"d", "d.pak", "DDDD"}, f{"f", "f.pak", "FFFF"};
  PatchServer server;
  std::vector<ListedFile> listed;
  for (const GameFile& file : {a, b, c, d, f})
    listed.push_back({file.name, file.path, file.content});
  server.publish(listed);
  for (const GameFile& file : {a, b, c}) writeFile(file.path, file.content);
  std::this_thread::sleep_for(settle);
  // Times that prove nothing, however long the check run takes to reach it: a last write in
  // the future (a clock that was ahead) stands for one made just before the check run read it.
  writeFile(f.path, f.content);
  std::filesystem::last_write_time(f.path, std::filesystem::file_time_type::clock::now() + 1h);
  // d.pak is missing: the check run writes it.

  // The planning clock stands still, so that no file is taken by the rolling share, which
  // integrity_monitor_test.cpp covers.
  auto hidden = std::make_shared<HiddenStamps>();
  launcher::MonitorCheckOptions check{.check = settings::MonitorCheck::changed,
                                      .stampOf = HiddenStamps::stampOf(hidden)};
  const auto planned = engine::VerifiedFiles::Clock::now();
  check.verified = launcher::newMonitorMemory(check, [planned] { return planned; });
  ASSERT_TRUE(check.verified);

  RecordingStatus checkRun;
  ASSERT_FALSE(engine::updateFilesFrom({.list = server.listURL(),
                                        .status = checkRun,
                                        .lookAhead = engine::LookAhead{2, 64},
                                        .recordInto = check.verified.get()}))
      << checkRun.last();
  EXPECT_EQ(readFile(d.path), d.content);
  EXPECT_EQ(check.verified->size(), 3u) << "a, b and c";

  using Seen = std::map<std::string, bool>;
  auto seenIn = [&](const std::vector<std::string>& texts, std::vector<GameFile> files) {
    Seen seen;
    for (const GameFile& file : files) seen[file.name] = probe.seen(file, texts);
    return seen;
  };
  for (const GameFile& file : {a, b, c, d, f}) probe.set(*hidden, file);
  auto& status = *new PacedStatus;  // the monitor holds it for the life of the process
  launcher::startFileIntegrityMonitorWith(status, 10ms, server.listURL(), check);

  auto first = status.waitForPass(1);
  ASSERT_FALSE(first.empty()) << "no first pass";
  EXPECT_EQ(first.back(), "Dosya bütünlüğü kontrol edildi.");
  EXPECT_EQ(seenIn(first, {a, b, c, d, f}),
            (Seen{{"a", false}, {"b", false}, {"c", false}, {"d", true}, {"f", true}}));

  // b changes (same size, new time): the next pass repairs it, looking into none of the others.
  hidden->reveal(b.path);
  writeFile(b.path, "YYYY");
  for (const GameFile& file : {a, c}) probe.set(*hidden, file);
  status.nextPass();
  auto repair = status.waitForPass(2);
  ASSERT_FALSE(repair.empty()) << "no second pass";
  EXPECT_EQ(std::count(repair.begin(), repair.end(), "İndiriliyor: b"), 1);
  EXPECT_EQ(repair.back(), "Dosya bütünlüğü kontrol edildi.");
  EXPECT_EQ(readFile(b.path), b.content);
  EXPECT_EQ(seenIn(repair, {a, c}), (Seen{{"a", false}, {"c", false}}));

  // The file it put in place is looked into by the pass after; the others are still remembered.
  for (const GameFile& file : {a, b, c}) probe.set(*hidden, file);
  status.nextPass();
  auto after = status.waitForPass(3);
  ASSERT_FALSE(after.empty()) << "no third pass";
  EXPECT_EQ(after.back(), "Dosya bütünlüğü kontrol edildi.");
  EXPECT_EQ(seenIn(after, {a, b, c}), (Seen{{"a", false}, {"b", true}, {"c", false}}));
}

INSTANTIATE_TEST_SUITE_P(Probes, ChangedMonitorAfterTheCheckRun, testing::ValuesIn(probes),
                         [](const testing::TestParamInfo<Probe>& instance) {
                           return std::string(instance.param.name);
                         });
