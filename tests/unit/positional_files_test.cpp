// Files written and read at offsets, from several threads, and ranges copied between files:
// what a chunk plan fills its part with.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "tests/support/temp_folder.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::span<const std::byte> bytesOf(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

std::string pattern(std::size_t length, char seed) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<char>(static_cast<std::size_t>(seed) + i * 7 + i / 251);
  }
  return bytes;
}

}  // namespace

// Pieces written at their offsets in any order, by several threads at once, make the whole; a
// read at an offset sees them.
TEST(PositionalFiles, PiecesWrittenOutOfOrderFromSeveralThreadsMakeTheWhole) {
  TempGameFolder folder;
  const std::string whole = pattern(3 << 20, 1);
  auto file = platform::File::createHiddenToFill(".part");
  ASSERT_TRUE(file) << file.error().message;
  constexpr std::size_t pieces = 48;
  const std::size_t piece = whole.size() / pieces;
  std::vector<std::thread> writers;
  for (std::size_t t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (std::size_t i = pieces - 1 - t; i < pieces; i -= 4) {  // from the end backwards
        auto error = file->writeAt(i * piece, bytesOf(whole).subspan(i * piece, piece));
        EXPECT_FALSE(error) << error->message;
        if (i < 4) break;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();

  std::vector<std::byte> buffer(1000);
  struct Case {
    std::uint64_t offset;
    std::size_t expected;
  };
  for (Case c : {Case{0, 1000}, Case{whole.size() - 10, 10}, Case{whole.size(), 0},
                 Case{whole.size() + 5, 0}}) {
    SCOPED_TRACE(c.offset);
    auto got = file->readAt(c.offset, buffer);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.expected);
    if (*got) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), *got),
                whole.substr(c.offset, *got));
    }
  }
  *file = platform::File();  // Windows lets nobody else read a staged file while it is open
  EXPECT_TRUE(contentOf(".part") == whole);
}

// Ranges copied from another file at their place, longer and shorter than the buffer; one that
// the source no longer holds whole says so.
TEST(PositionalFiles, RangesAreCopiedFromAnotherFile) {
  TempGameFolder folder;
  const std::string source = pattern(1 << 20, 5);
  put("source.pak", source);
  auto from = platform::File::openForReading("source.pak");
  ASSERT_TRUE(from);
  auto to = platform::File::createHiddenToFill(".part");
  ASSERT_TRUE(to);
  std::vector<std::byte> buffer(4096);
  struct Case {
    const char* name;
    std::uint64_t from, length, at;
    bool whole;
  };
  const Case cases[] = {
      {"longer than the buffer", 1000, 300000, 0, true},
      {"shorter than the buffer", 5, 100, 300000, true},
      {"to the source's end", source.size() - 700, 700, 300100, true},
      {"past the source's end", source.size() - 50, 100, 400000, false},
  };
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto copied = to->copyRangeFrom(*from, c.from, c.length, c.at, buffer);
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ(*copied, c.whole);
    if (!c.whole) continue;
    if (expected.size() < c.at + c.length) expected.resize(c.at + c.length, '\0');
    expected.replace(c.at, c.length, source.substr(c.from, c.length));
  }
  *to = platform::File();
  EXPECT_TRUE(contentOf(".part").substr(0, expected.size()) == expected);
}

// A name that stands already, a link planted there included, is not written through.
TEST(PositionalFiles, ANameThatStandsIsNotWrittenThrough) {
  TempGameFolder folder;
  put("elsewhere.txt", "keep");
  put(".taken", "taken");
  EXPECT_FALSE(platform::File::createHiddenToFill(".taken"));
  EXPECT_EQ(contentOf(".taken"), "taken");
  std::error_code refused;
  fs::create_symlink("elsewhere.txt", ".link", refused);
  if (refused) GTEST_SKIP() << "no symbolic links here: " << refused.message();
  EXPECT_FALSE(platform::File::createHiddenToFill(".link"));
  EXPECT_EQ(contentOf("elsewhere.txt"), "keep");
}
