// The integrity monitor reads the game files on its own background thread, one entry at a
// time: a file is read when its entry's turn comes, never ahead of it on another core while the
// game runs. Reads are seen through the files' last access times (POSIX).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "launcher/gui/integrity_monitor.h"
#include "launcher/updater.h"
#include "tests/engine/patch_server.h"
#include "tests/support/temp_folder.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

constexpr time_t longAgo = 86400;

// The file's last access is set well before its last change, so that the next read moves it
// (relatime mounts do that too).
void armReadProbe(const char* path) {
  const struct timespec times[2] = {{longAgo, 0}, {0, UTIME_NOW}};
  ::utimensat(AT_FDCWD, path, times, 0);
}

bool readSinceArmed(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0 && info.st_atime > longAgo;
}

// Notes, when entry "a" has been found current, whether "b.pak" has been read already. After a
// monitor pass's outcome it blocks the monitor at its next text for good, before it touches
// another file, so that the test's folder can go (as in integrity_monitor_test.cpp).
class ProbingStatus : public launcher::StatusLine {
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
  PatchServer server;
  server.publish({{"a", "a.pak", "A"}, {"b", "b.pak", "B"}});
  writeFile("a.pak", "A");
  writeFile("b.pak", "B");

  // The probe works here: a read moves the access time, and a pass that reads ahead is caught.
  armReadProbe("b.pak");
  launcher::computeFileHash("b.pak");
  if (!readSinceArmed("b.pak")) GTEST_SKIP() << "this file system does not record reads";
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
  monitored.waitUntilBlocked();
}

}  // namespace
