/*
 * Checks engine::computeFileHash against SHA-256 test vectors and on paths that cannot be read.
 * Each test constructs a TempGameFolder before it touches a relative path.
 */
#include <gtest/gtest.h>

#include "engine/file_digest.h"
#include "tests/support/temp_folder.h"

using testing_support::TempGameFolder;
using testing_support::writeFile;

TEST(ComputeFileHash, MatchesKnownVectors) {
  TempGameFolder folder;
  struct Case {
    std::string content;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    writeFile("f", cases[i].content);
    EXPECT_EQ(engine::computeFileHash("f"), cases[i].digest) << "content #" << i;
  }
  // longer than one read block, so the digest is carried across blocks
  writeFile("million", std::string(1'000'000, 'a'));
  EXPECT_EQ(engine::computeFileHash("million"),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(ComputeFileHash, IsEmptyWhenTheFileCannotBeRead) {
  TempGameFolder folder;
  std::filesystem::create_directory("a folder");
  // An empty string stands for failure and cannot be mistaken for the digest of an empty file,
  // which is the full 64 characters of the first vector above.
  EXPECT_EQ(engine::computeFileHash("missing.pak"), "");
  EXPECT_EQ(engine::computeFileHash("a folder"), "");
  EXPECT_EQ(engine::computeFileHash(""), "");
}

TEST(ComputeFileHash, TakesBothSeparators) {
  TempGameFolder folder;
  // Written with a forward slash and hashed with a backslash: getting the digest of "abc" shows
  // that both spellings reach the same file.
  writeFile("data/x.pak", "abc");
  EXPECT_EQ(engine::computeFileHash("data\\x.pak"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
