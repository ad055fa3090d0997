// One pass at a time in a game folder: a pass waits, saying nothing, while another holds the
// folder's lock, and runs whole once it is free; where the lock cannot be had, passes go on as
// they did before there was one. Two processes on one folder: tests/harness/two_passes_test.py.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "engine/update_pass.h"
#include "platform/file_lock.h"
#include "tests/engine/patch_server.h"
#include "tests/support/recording.h"
#include "tests/support/temp_folder.h"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string lockFile(engine::GameFolderLock::fileName);

}  // namespace

// The lock is held as another process's pass holds it. The waiting pass keeps the status line
// as it stood (the check run's "Dosyalar kontrol ediliyor...") and asks the server for nothing.
TEST(GameFolder, APassWaitsWhileAnotherHoldsTheFolder) {
  TempGameFolder folder;
  PatchServer server;
  server.publish({{"a", "a.pak", "A"}});
  auto other = platform::FileLock::take(lockFile);
  ASSERT_TRUE(other) << other.error().message;

  RecordingStatus status;
  std::atomic<bool> done{false};
  platform::MaybeError error;
  std::thread pass([&] {
    error = engine::updateFilesFrom({.list = server.listURL(), .status = status});
    done = true;
  });
  // However long the other pass takes, nothing of this one happens meanwhile.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done);
  EXPECT_TRUE(status.texts().empty());
  EXPECT_TRUE(server.requested().empty());
  EXPECT_FALSE(fs::exists("a.pak"));

  *other = platform::FileLock();
  pass.join();
  EXPECT_FALSE(error) << error->message;
  EXPECT_EQ(readFile("a.pak"), "A");
  EXPECT_EQ(status.texts(), (std::vector<std::string>{"Kontrol ediliyor: a", "İndiriliyor: a"}));
}

TEST(GameFolder, TakeSaysWhenItWaitsAndTakeIfFreeNeverWaits) {
  TempGameFolder folder;
  std::atomic<int> waits{0};
  std::optional<engine::GameFolderLock> first = engine::GameFolderLock::take([&] { ++waits; });
  EXPECT_EQ(waits, 0);
  EXPECT_FALSE(engine::GameFolderLock::takeIfFree());
  std::atomic<bool> got{false};
  std::thread second([&] {
    auto lock = engine::GameFolderLock::take([&] { ++waits; });
    got = true;
  });
  for (auto end = std::chrono::steady_clock::now() + 10s;
       waits == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(waits, 1);
  EXPECT_FALSE(got);
  first.reset();
  second.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(waits, 1);
  EXPECT_TRUE(engine::GameFolderLock::takeIfFree());
  EXPECT_TRUE(fs::is_regular_file(lockFile)) << "never removed";
}

// Something else under the lock's name: the pass cannot lock the folder, and goes on without.
TEST(GameFolder, WhereTheLockCannotBeHadThePassGoesOnWithout) {
  TempGameFolder folder;
  PatchServer server;
  server.publish({{"a", "a.pak", "A"}});
  fs::create_directory(lockFile);
  RecordingStatus status;
  auto error = engine::updateFilesFrom({.list = server.listURL(), .status = status});
  EXPECT_FALSE(error) << error->message;
  EXPECT_EQ(readFile("a.pak"), "A");
  EXPECT_TRUE(engine::GameFolderLock::takeIfFree());
}
