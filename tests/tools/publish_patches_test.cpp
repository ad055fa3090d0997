// kestrel-publish's patch rules and its history file: what a patch must beat, and what the
// history keeps and refuses.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_folder.h"
#include "tools/publish_patches.h"

namespace {

using tools::PublishHistory;

// A SHA-256 in hex is 64 characters and the callers pass only hex digits, so each result is well
// formed, and two are equal exactly when their characters are.
std::string digest(char c) {
  return std::string(64, c);
}

// Filling the digest with the name makes chunks of one name the same content. A name must keep one
// length across the cases below. The offset stays 0, so a list tells content and order, not places
// in a file.
engine::Chunk chunk(char name, std::uint32_t length) {
  engine::Chunk made{.offset = 0, .length = length};
  made.sha256.fill(static_cast<std::uint8_t>(name));
  return made;
}

TEST(PatchRules, TheChunkPlanFetchesTheNewChunksOnceAndTheIndex) {
  struct Case {
    const char* what;
    std::vector<engine::Chunk> newChunks, oldChunks;
    std::uint64_t expected;  // with an index of 100 bytes
  };
  // Expected is the 100 bytes of the index plus the new chunks missing from the old list, each
  // counted once: with c changed, 30 + 100 = 130; with no old index, 10 + 20 + 100 = 130.
  const Case cases[] = {
      {"the same chunks", {chunk('a', 10), chunk('b', 20)}, {chunk('a', 10), chunk('b', 20)}, 100},
      {"one chunk changed",
       {chunk('a', 10), chunk('c', 30)},
       {chunk('a', 10), chunk('b', 20)},
       130},
      {"a new chunk twice is fetched once",
       {chunk('c', 30), chunk('a', 10), chunk('c', 30)},
       {chunk('a', 10)},
       130},
      {"chunks moved about",
       {chunk('b', 20), chunk('a', 10)},
       {chunk('a', 10), chunk('b', 20)},
       100},
      {"no old index", {chunk('a', 10), chunk('b', 20)}, {}, 130},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tools::chunkPlanBytes(c.newChunks, c.oldChunks, 100), c.expected) << c.what;
  }
  // The comparison is strict: 99 bytes against a plan of 100 pays, a tie does not.
  EXPECT_TRUE(tools::patchPays(99, 100));
  EXPECT_FALSE(tools::patchPays(100, 100));  // no smaller: the patch adds a request for nothing
}

TEST(PublishHistory, KeepsTheLastThreeListsAndWhatTheyStillNeed) {
  PublishHistory history;
  auto listOf = [](char c) {
    engine::FileList list;
    list.Files.push_back({.Name = "a", .URL = "u", .Path = "a", .SHA256 = digest(c), .Size = 1});
    return list;
  };
  tools::recordList(history, listOf('1'));
  // Both entries lead from 1 to 2. List 2 is still held at the end, so only the loss of their
  // source can remove them.
  history.unpaid.emplace(digest('1'), digest('2'));
  history.patches[{digest('1'), digest('2')}] = {digest('e'), 5};
  // The second 3 must add nothing. If it counted, the last three would be 3, 3, 4 and lists[0]
  // would hold digest 3 instead of 2.
  for (char c : {'2', '3', '3', '4'}) tools::recordList(history, listOf(c));
  ASSERT_EQ(history.lists.size(), 3u);  // 2, 3, 4: the same list published twice is one
  EXPECT_EQ(history.lists[0].at("a"), digest('2'));
  EXPECT_EQ(history.lists[2].at("a"), digest('4'));
  EXPECT_TRUE(history.unpaid.empty());  // from a version no list holds any more
  EXPECT_TRUE(history.patches.empty());

  // Two different pairs, both between lists still held, so entries read back into the wrong
  // container would show.
  history.unpaid.emplace(digest('2'), digest('4'));
  history.patches[{digest('3'), digest('4')}] = {digest('e'), 5};
  testing_support::TempGameFolder folder;
  testing_support::writeFile("h", tools::encodeHistory(history));
  auto read = tools::readHistory("h");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->lists, history.lists);
  EXPECT_EQ(read->unpaid, history.unpaid);
  ASSERT_EQ(read->patches.size(), 1u);
  EXPECT_EQ(read->patches.begin()->second.sha256, digest('e'));
  EXPECT_EQ(read->patches.begin()->second.size, 5u);

  // A missing file is not an error but an empty history, which lets a first publish start without
  // one.
  auto none = tools::readHistory("missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->lists.empty());
}

TEST(PublishHistory, RefusesWhatIsNotOne) {
  testing_support::TempGameFolder folder;
  const std::string good = digest('a');
  const char* const bad[] = {
      "",
      "[]",
      "{}",
      R"({"lists": {}})",
      R"({"lists": [["a"]]})",
      R"({"lists": [{"a": "short"}]})",
      R"({"lists": [{"a": 5}]})",
      R"({"lists": [], "unpaid": [["x", "y"]]})",
      R"({"lists": [], "unpaid": {}})",
      R"({"lists": [], "patches": [{"from": "x"}]})",
  };
  // Each text must be refused with a message that names the file, whether it fails as JSON, at the
  // top level or deep inside an entry.
  for (const char* text : bad) {
    testing_support::writeFile("h", text);
    auto read = tools::readHistory("h");
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().message.find("h: not a publish history"), std::string::npos)
        << read.error().message;
  }
  // Unlike a missing file, a path that exists but is no file is an error, so it is not taken for
  // an empty history.
  std::filesystem::create_directory("folder");
  EXPECT_FALSE(tools::readHistory("folder"));
  // The counterpart to the refusals: all three keys are present and the digest has its full
  // length.
  testing_support::writeFile(
      "h", R"({"lists": [{"a": ")" + good + R"("}], "unpaid": [], "patches": []})");
  EXPECT_TRUE(tools::readHistory("h"));
}

}  // namespace
