// The integrity monitor reads every game file while the game plays: on its thread, in background
// mode, reads leave the system's file cache as they found it, so that what the game keeps
// cached stays and the monitor's reads push nothing of it out.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "engine/file_digest.h"
#include "platform/sha256.h"
#include "platform/threads.h"
#include "tests/support/system.h"
#include "tests/support/temp_folder.h"

using namespace testing_support;

namespace {

std::string digestOf(const std::string& content) {
  platform::SHA256 digest;
  digest.update(std::as_bytes(std::span(content.data(), content.size())));
  return platform::hexDigest(digest.finish());
}

// Bytes that differ from page to page, a few pages more than a whole number of digest blocks.
std::string sampleContent() {
  std::string content((16 << 20) + 3 * 4096 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  return content;
}

// Digests the files on a thread of its own, as the monitor does.
std::vector<std::string> digestInBackground(const std::vector<std::string>& paths) {
  std::vector<std::string> digests;
  std::thread([&] {
    platform::enterBackgroundMode();
    for (const std::string& path : paths) digests.push_back(engine::computeFileHash(path));
  }).join();
  return digests;
}

}  // namespace

TEST(BackgroundReads, DropWhatTheyBroughtIntoTheCacheAndKeepWhatWasThere) {
  TempGameFolder folder;
  const std::string content = sampleContent();
  writeFile("cold.pak", content);
  writeFile("warm.pak", content);
  if (!dropFromFileCache("cold.pak") || !dropFromFileCache("warm.pak")) {
    GTEST_SKIP() << "this system does not let a program drop pages from its file cache";
  }
  ASSERT_EQ(engine::computeFileHash("warm.pak"), digestOf(content));  // the game reads it
  auto warmBefore = cachedPages("warm.pak");
  ASSERT_GT(warmBefore.value_or(0), 0u);

  EXPECT_EQ(digestInBackground({"cold.pak", "warm.pak"}),
            (std::vector<std::string>{digestOf(content), digestOf(content)}));
  EXPECT_EQ(cachedPages("cold.pak"), std::size_t{0});
  EXPECT_EQ(cachedPages("warm.pak"), warmBefore);
}

TEST(BackgroundReads, AreTheirOwnThreadsAlone) {
  TempGameFolder folder;
  writeFile("cold.pak", sampleContent());
  if (!dropFromFileCache("cold.pak")) {
    GTEST_SKIP() << "this system does not let a program drop pages from its file cache";
  }
  digestInBackground({});  // a thread in background mode that has ended changes nothing here
  engine::computeFileHash("cold.pak");
  EXPECT_GT(cachedPages("cold.pak").value_or(0), 0u);
}

TEST(BackgroundMode, GivesTheThreadTheLowestMemoryPriority) {
  std::optional<int> priority;
  std::thread([&] {
    platform::enterBackgroundMode();
    priority = threadMemoryPriority();
  }).join();
  if (!priority) GTEST_SKIP() << "this system keeps no memory priority that a program can read";
  EXPECT_EQ(*priority, 1);  // MEMORY_PRIORITY_VERY_LOW
}
