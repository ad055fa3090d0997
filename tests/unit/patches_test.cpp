// Binary patches: the engine's applier against the zstd tool's patches, the publisher's encoder
// against the tool's bytes, and what the applier refuses. The fixtures (pairs of versions and
// the tool's patches between them) are written at build time by patches/make_fixtures.py.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/patches.h"
#include "platform/mapped_file.h"
#include "platform/zstd_patch.h"
#include "tests/support/system.h"
#include "tests/support/temp_folder.h"

namespace {

using engine::PatchApplier;
using testing_support::readFile;
using testing_support::writeFile;

std::string fixture(const std::string& name) {
  return KESTREL_PATCH_FIXTURES "/" + name;
}

std::span<const std::byte> bytes(const std::string& text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

struct Applied {
  std::string output;
  std::optional<std::string> error;  // the first error, from add or finish
};

// Applies patch to the old version at oldPath in pieces of `piece` bytes.
Applied apply(const std::string& oldPath, std::uint64_t newSize, const std::string& patch,
              std::size_t piece = 64 << 10) {
  Applied result;
  auto applier = PatchApplier::open(oldPath, newSize);
  if (!applier) return {"", applier.error().message};
  auto sink = [&](std::span<const std::byte> block) -> platform::MaybeError {
    result.output.append(reinterpret_cast<const char*>(block.data()), block.size());
    return std::nullopt;
  };
  for (std::size_t at = 0; at < patch.size(); at += piece) {
    if (auto error = applier->add(bytes(patch.substr(at, piece)), sink)) {
      result.error = error->message;
      return result;
    }
  }
  if (auto error = applier->finish()) result.error = error->message;
  return result;
}

const char* const pairs[] = {"text", "grown", "shrunk", "fromempty", "tiny"};

TEST(PatchApplier, RebuildsTheNewVersionFromTheToolsPatchesFedInAnyPieces) {
  struct Case {
    std::string pair, patch;
  };
  std::vector<Case> cases;
  for (const char* pair : pairs) cases.push_back({pair, std::string(pair) + ".zst"});
  // without a checksum, and from the single-threaded encoder, whose frames differ
  cases.push_back({"grown", "grown.nocheck.zst"});
  cases.push_back({"grown", "grown.single.zst"});
  for (const Case& c : cases) {
    const std::string expected = readFile(fixture(c.pair + ".new"));
    const std::string patch = readFile(fixture(c.patch));
    ASSERT_FALSE(patch.empty()) << c.patch;
    for (std::size_t piece : {std::size_t{1}, std::size_t{4093}, std::size_t{1} << 20}) {
      if (piece == 1 && patch.size() > 20000) continue;  // byte by byte only where it is quick
      Applied applied = apply(fixture(c.pair + ".old"), expected.size(), patch, piece);
      EXPECT_EQ(applied.error, std::nullopt) << c.patch << " in pieces of " << piece;
      EXPECT_TRUE(applied.output == expected) << c.patch << " in pieces of " << piece;
    }
  }
}

// The publisher's patches must be the tool's, byte for byte, so that the tool restores them
// and two publishers write the same objects.
TEST(ZstdPatchEncoder, WritesWhatTheZstdToolWrites) {
  for (const char* pair : pairs) {
    auto old = platform::MappedFile::open(fixture(std::string(pair) + ".old"));
    auto fresh = platform::MappedFile::open(fixture(std::string(pair) + ".new"));
    ASSERT_TRUE(old && fresh) << pair;
    std::string made;
    auto error = platform::makeZstdPatch(
        old->bytes(), fresh->bytes(), [&](std::span<const std::byte> piece) {
          made.append(reinterpret_cast<const char*>(piece.data()), piece.size());
          return platform::MaybeError{};
        });
    EXPECT_FALSE(error) << pair << ": " << error->message;
    const std::string tool = readFile(fixture(std::string(pair) + ".zst"));
    EXPECT_EQ(made.size(), tool.size()) << pair;
    EXPECT_TRUE(made == tool) << pair;
  }
}

TEST(ZstdPatchEncoder, WindowFollowsTheNewVersionsSize) {
  EXPECT_EQ(platform::zstdPatchWindowLog(0), 10u);
  EXPECT_EQ(platform::zstdPatchWindowLog(1000), 10u);
  EXPECT_EQ(platform::zstdPatchWindowLog(1 << 20), 21u);
  EXPECT_EQ(platform::zstdPatchWindowLog((1 << 20) + 1), 21u);
  EXPECT_EQ(platform::zstdPatchWindowLog(engine::maxPatchFileBytes - 1), 27u);
  EXPECT_EQ(platform::zstdPatchWindowLog(engine::maxPatchFileBytes), engine::maxPatchWindowLog);
}

// A frame made by hand: a 4-byte content size, the given window (2^windowLog, no single
// segment) and one raw last block holding `content`; `declared` defaults to its size.
std::string handMadeFrame(unsigned windowLog, const std::string& content,
                          std::optional<std::uint32_t> declared = std::nullopt) {
  std::string frame = "\x28\xb5\x2f\xfd";
  frame += '\x80';                                    // frame content size in 4 bytes
  frame += static_cast<char>((windowLog - 10) << 3);  // window descriptor
  std::uint32_t size = declared.value_or(static_cast<std::uint32_t>(content.size()));
  for (int i = 0; i < 4; ++i) frame += static_cast<char>((size >> (8 * i)) & 0xff);
  std::uint32_t block = 1 | (static_cast<std::uint32_t>(content.size()) << 3);  // last, raw
  for (int i = 0; i < 3; ++i) frame += static_cast<char>((block >> (8 * i)) & 0xff);
  return frame + content;
}

TEST(PatchApplier, RefusesWhatIsNotTheListedPatchOfThisFile) {
  testing_support::TempGameFolder folder;
  const std::string textOld = fixture("text.old");
  const std::string text = readFile(fixture("text.new"));
  const std::string patch = readFile(fixture("text.zst"));
  const std::string secondFrame = handMadeFrame(10, "more");
  writeFile("empty", "");
  struct Case {
    const char* what;
    std::string oldPath;
    std::uint64_t newSize;
    std::string patch;
    const char* error;  // a part of the error's text; nullptr: accepted
  };
  const Case cases[] = {
      {"a window of 2^28 bytes", "empty", 5, handMadeFrame(28, "hello"), nullptr},
      {"a window of 2^29 bytes", "empty", 5, handMadeFrame(29, "hello"),
       "Frame requires too much memory for decoding"},
      {"a frame declaring more than the listed size", textOld, text.size() - 1, patch,
       "declares 300100 bytes, not 300099"},
      {"a frame declaring less than it holds", "empty", 4, handMadeFrame(10, "hello", 4),
       "patch: "},
      {"a frame that declares no size", "empty", 5,
       std::string("\x28\xb5\x2f\xfd\x00\x00\x29\x00\x00hello", 14), "the frame declares no size"},
      {"a skippable frame", "empty", 0, std::string("\x50\x2a\x4d\x18\x00\x00\x00\x00", 8),
       "not a zstd frame"},
      {"no zstd at all", "empty", 5, "hello, world", "not a zstd frame"},
      {"a byte after the frame", textOld, text.size(), patch + "x",
       "bytes after the end of its frame"},
      {"a second frame", textOld, text.size(), patch + secondFrame,
       "bytes after the end of its frame"},
      {"the checksum cut off", textOld, text.size(), patch.substr(0, patch.size() - 4),
       "it ends before its frame does"},
      {"half the patch", textOld, text.size(), patch.substr(0, patch.size() / 2),
       "it ends before its frame does"},
      {"only the header", textOld, text.size(), patch.substr(0, 3),
       "it ends before its frame does"},
      {"no patch bytes", textOld, text.size(), "", "it ends before its frame does"},
      {"a missing old version", "missing", text.size(), patch, "patch: open missing"},
      {"a new version past the bound", textOld, engine::maxPatchFileBytes + 1, patch,
       "patch: the new version is larger than 134217728 bytes"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{5}, std::size_t{1} << 20}) {
      Applied applied = apply(c.oldPath, c.newSize, c.patch, piece);
      if (c.error == nullptr) {
        EXPECT_EQ(applied.error, std::nullopt) << c.what;
        EXPECT_EQ(applied.output, "hello") << c.what;
        continue;
      }
      ASSERT_TRUE(applied.error) << c.what << " in pieces of " << piece;
      EXPECT_NE(applied.error->find(c.error), std::string::npos)
          << c.what << " in pieces of " << piece << ": " << *applied.error;
      EXPECT_EQ(applied.error->rfind("patch: ", 0), 0u) << *applied.error;
      EXPECT_LE(applied.output.size(), c.newSize) << c.what;
    }
  }
}

// Bytes after the frame in a later call, and an applier spent by an error, stay refused.
TEST(PatchApplier, StaysRefusedAfterItsFrameEndsOrFails) {
  const std::string text = readFile(fixture("text.new"));
  auto applier = PatchApplier::open(fixture("text.old"), text.size());
  ASSERT_TRUE(applier);
  std::string output;
  auto sink = [&](std::span<const std::byte> block) -> platform::MaybeError {
    output.append(reinterpret_cast<const char*>(block.data()), block.size());
    return std::nullopt;
  };
  EXPECT_FALSE(applier->add(bytes(readFile(fixture("text.zst"))), sink));
  EXPECT_FALSE(applier->add({}, sink));
  auto error = applier->add(bytes("x"), sink);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "patch: bytes after the end of its frame");
  EXPECT_TRUE(applier->finish());
  EXPECT_TRUE(output == text);

  // the sink's own error comes back as it is, and nothing more is written after it
  auto again = PatchApplier::open(fixture("text.old"), text.size());
  ASSERT_TRUE(again);
  int calls = 0;
  auto failing = [&](std::span<const std::byte>) -> platform::MaybeError {
    ++calls;
    return platform::Error{"write part: No space left on device"};
  };
  error = again->add(bytes(readFile(fixture("text.zst"))), failing);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "write part: No space left on device");
  EXPECT_EQ(calls, 1);
  auto finished = again->finish();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->message, error->message);
}

// Another file in the old version's place: with the frame's checksum the applier refuses;
// without it, the output is the listed size but not the listed bytes, which the caller's
// digest of the result catches.
TEST(PatchApplier, AnotherOldVersionNeverGivesTheNewVersion) {
  testing_support::TempGameFolder folder;
  std::string wrongOld = readFile(fixture("grown.old"));
  for (std::size_t at = 1000; at < wrongOld.size(); at += 100000) wrongOld[at] ^= 0x55;
  writeFile("wrong.old", wrongOld);
  writeFile("short.old", wrongOld.substr(0, 1000));
  const std::string expected = readFile(fixture("grown.new"));

  Applied checked = apply("wrong.old", expected.size(), readFile(fixture("grown.zst")));
  ASSERT_TRUE(checked.error);
  EXPECT_EQ(*checked.error, "patch: Restored data doesn't match checksum");

  Applied unchecked = apply("wrong.old", expected.size(), readFile(fixture("grown.nocheck.zst")));
  EXPECT_EQ(unchecked.error, std::nullopt);
  EXPECT_EQ(unchecked.output.size(), expected.size());
  EXPECT_FALSE(unchecked.output == expected);

  // matches reaching before the start of a shorter file are corrupt data, not a crash
  Applied shorter = apply("short.old", expected.size(), readFile(fixture("grown.nocheck.zst")));
  ASSERT_TRUE(shorter.error);
  EXPECT_FALSE(shorter.output == expected);
}

// Another program cuts the old version shorter while the patch is applied: on Linux the reads
// past the new end see zeros and the applier refuses; Windows refuses the cut, and the patch
// gives the new version.
TEST(PatchApplier, RefusesWhenTheOldVersionIsCutShorterMeanwhile) {
  testing_support::TempGameFolder folder;
  const std::string old = readFile(fixture("grown.old"));
  const std::string expected = readFile(fixture("grown.new"));
  struct Case {
    const char* patch;
    std::uintmax_t cutTo;
  };
  const Case cases[] = {{"grown.zst", 0}, {"grown.zst", 1000000}, {"grown.nocheck.zst", 0}};
  for (const Case& c : cases) {
    writeFile("game.old", old);
    const std::string patch = readFile(fixture(c.patch));
    auto applier = PatchApplier::open("game.old", expected.size());
    ASSERT_TRUE(applier);
    std::string output;
    auto sink = [&](std::span<const std::byte> block) -> platform::MaybeError {
      output.append(reinterpret_cast<const char*>(block.data()), block.size());
      return std::nullopt;
    };
    const std::size_t half = patch.size() / 2;
    ASSERT_FALSE(applier->add(bytes(patch.substr(0, half)), sink)) << c.patch;
    std::error_code cut;
    std::filesystem::resize_file("game.old", c.cutTo, cut);
    auto added = applier->add(bytes(patch.substr(half)), sink);
    auto finished = applier->finish();
    if (testing_support::thisSystem.windows) {
      EXPECT_TRUE(cut) << "the system cut a mapped file shorter";
      EXPECT_FALSE(added || finished) << c.patch;
      EXPECT_TRUE(output == expected) << c.patch;
      continue;
    }
    ASSERT_FALSE(cut) << cut.message();
    ASSERT_TRUE(finished) << c.patch << " cut to " << c.cutTo;
    EXPECT_EQ(finished->message, "patch: the old version changed while the patch was applied")
        << c.patch << " cut to " << c.cutTo;
    if (added) {
      EXPECT_EQ(added->message, finished->message);
    }
    EXPECT_FALSE(output == expected) << c.patch << " cut to " << c.cutTo;
  }
}

TEST(PatchApplier, RefusesAnOldVersionPastTheBound) {
  testing_support::TempGameFolder folder;
  { std::ofstream(folder.path() / "large.old", std::ios::binary); }
  std::filesystem::resize_file(folder.path() / "large.old", engine::maxPatchFileBytes + 1);
  auto applier = PatchApplier::open("large.old", 10);
  ASSERT_FALSE(applier);
  EXPECT_EQ(applier.error().message, "patch: the old version is larger than 134217728 bytes");
}

TEST(MappedFile, MapsTheWholeFileAndAnEmptyOneAsNoBytes) {
  testing_support::TempGameFolder folder;
  std::string content(300000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  writeFile("file", content);
  writeFile("empty", "");
  std::filesystem::create_directory("folder");
  {
    auto mapped = platform::MappedFile::open("file");
    ASSERT_TRUE(mapped);
    ASSERT_EQ(mapped->size(), content.size());
    platform::MappedFile moved = std::move(*mapped);
    EXPECT_TRUE(std::equal(content.begin(), content.end(),
                           reinterpret_cast<const char*>(moved.bytes().data())));
    // the mapping does not stand in the way of replacing or removing the file
    std::filesystem::remove("file");
    EXPECT_EQ(static_cast<char>(moved.bytes()[299999]), content[299999]);
  }
  auto empty = platform::MappedFile::open("empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_TRUE(empty->bytes().empty());
  auto missing = platform::MappedFile::open("missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("open missing: ", 0), 0u);
  EXPECT_FALSE(platform::MappedFile::open("folder"));
}

// A file cut shorter while it is mapped: the mapping's bytes past the new end read as zeros,
// in whatever order they are read, and the mapping says it was cut short. Only the mapping
// read past the end says so; a later mapping in its place starts anew.
TEST(MappedFile, ReadsAFileCutShorterMeanwhileAsZeros) {
  testing_support::TempGameFolder folder;
  std::string content(1 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251 + 1);
  writeFile("other", content);
  auto other = platform::MappedFile::open("other");
  ASSERT_TRUE(other);
  constexpr std::size_t kept = 5000;  // within the second page on every system's page size
  for (bool backwards : {false, true}) {
    writeFile("file", content);
    auto mapped = platform::MappedFile::open("file");
    ASSERT_TRUE(mapped);
    const char* bytes = reinterpret_cast<const char*>(mapped->bytes().data());
    EXPECT_EQ(bytes[content.size() - 1], content.back());  // paged in before the cut
    std::error_code cut;
    std::filesystem::resize_file("file", kept, cut);
    if (testing_support::thisSystem.windows) {
      EXPECT_TRUE(cut) << "the system cut a mapped file shorter";
      EXPECT_TRUE(std::equal(content.begin(), content.end(), bytes));
      EXPECT_FALSE(mapped->cutShort());
      return;
    }
    ASSERT_FALSE(cut) << cut.message();
    EXPECT_FALSE(mapped->cutShort());  // no read past the end yet
    std::string seen(content.size(), 'x');
    for (std::size_t n = 0; n < content.size(); ++n) {
      std::size_t at = backwards ? content.size() - 1 - n : n;
      seen[at] = bytes[at];
    }
    EXPECT_TRUE(std::equal(content.begin(), content.begin() + kept, seen.begin()));
    EXPECT_EQ(seen.find_first_not_of('\0', kept), std::string::npos)
        << (backwards ? "backwards" : "forwards");
    platform::MappedFile moved = std::move(*mapped);
    EXPECT_TRUE(moved.cutShort());
    EXPECT_FALSE(other->cutShort());
  }
  auto again = platform::MappedFile::open("file");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), kept);
  EXPECT_FALSE(again->cutShort());
  EXPECT_TRUE(std::equal(content.begin(), content.begin() + kept,
                         reinterpret_cast<const char*>(again->bytes().data())));
}

// Threads mapping, cutting and reading files of their own at once: each fault lands in the
// mapping that holds it, whatever the others enter into the table and leave meanwhile.
TEST(MappedFile, ThreadsCutShorterAtOnceEachSeeOnlyTheirOwn) {
  if (testing_support::thisSystem.windows) GTEST_SKIP() << "Windows refuses to cut a mapped file";
  testing_support::TempGameFolder folder;
  constexpr int threads = 4;
  constexpr std::size_t rounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      const std::string name = "file" + std::to_string(t);
      const std::string content(256 << 10, static_cast<char>('a' + t));
      for (std::size_t round = 0; round < rounds; ++round) {
        writeFile(name, content);
        auto mapped = platform::MappedFile::open(name);
        auto untouched = platform::MappedFile::open(name);  // never read past the end
        if (!mapped || !untouched) {
          ++failures;
          return;
        }
        std::filesystem::resize_file(name, 100 + round);
        const char* bytes = reinterpret_cast<const char*>(mapped->bytes().data());
        bool zeros = true;
        for (std::size_t at = 100 + round; at < content.size(); ++at) zeros &= bytes[at] == 0;
        if (!zeros || bytes[0] != content[0] || !mapped->cutShort() || untouched->cutShort()) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : running) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// A SIGBUS outside every mapping is not the mappings' to catch: it still ends the process
// (through the handler that was there before, the system's or a sanitizer's).
TEST(MappedFileDeathTest, AFaultOutsideEveryMappingStillEndsTheProcess) {
  if (testing_support::thisSystem.windows) GTEST_SKIP() << "no SIGBUS on Windows";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing_support::TempGameFolder folder;
  writeFile("guarded", std::string(100000, 'g'));
  writeFile("plain", std::string(100000, 'p'));
  EXPECT_EXIT(
      {
        // exits 0 only when the fault was swallowed (or never came)
        auto guarded = platform::MappedFile::open("guarded");
        if (guarded) testing_support::readPlainMappingCutShort("plain");
        std::exit(0);
      },
      [](int status) { return status != 0; }, "");
}

}  // namespace
