// The lock that passes in one game folder, and programs sharing one state file, take first.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/file_lock.h"
#include "tests/support/temp_folder.h"

using testing_support::TempGameFolder;
using testing_support::writeFile;

TEST(FileLock, TwoLocksOnOneFileExcludeEachOtherWithinOneProcess) {
  TempGameFolder folder;
  auto first = platform::FileLock::take(".lock");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->held());

  auto second = platform::FileLock::takeIfFree(".lock");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(second->has_value());

  // Released when the holder goes, and free for the next one.
  *first = platform::FileLock();
  auto third = platform::FileLock::takeIfFree(".lock");
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_TRUE(third->has_value());
  // The file stays: a waiter may still hold it open.
  EXPECT_TRUE(std::filesystem::exists(".lock"));
}

TEST(FileLock, AWaiterGetsTheLockOnceTheHolderLetsGo) {
  TempGameFolder folder;
  auto held = platform::FileLock::take(".lock");
  ASSERT_TRUE(held) << held.error().message;
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto lock = platform::FileLock::take(".lock");
    got = lock.ok() && lock->held();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got);
  *held = platform::FileLock();
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(FileLock, AnExistingFileKeepsItsContentAndAFolderCannotBeLocked) {
  TempGameFolder folder;
  writeFile(".lock", "left by an earlier run");
  ASSERT_TRUE(platform::FileLock::take(".lock"));
  EXPECT_EQ(testing_support::readFile(".lock"), "left by an earlier run");

  std::filesystem::create_directory("folder");
  auto lock = platform::FileLock::takeIfFree("folder");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message.rfind("open folder: ", 0), 0u) << lock.error().message;
}
