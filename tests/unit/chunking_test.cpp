/*
 * Checks that chunk boundaries follow from the content, and that the index of the chunks survives
 * encoding while damaged encodings are refused. Reproducible bytes take two paths, chunkEnds
 * calling chunkLength directly and streamed feeding a ChunkStream in blocks, and the tests hold
 * the results against each other. One shared megabyte has its chunk ends written out as numbers,
 * which the insertion and format tests build on, so a change to the chunking breaks several tests
 * at once. The refusal test edits a valid encoding at fixed byte positions.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/chunking.h"
#include "platform/sha256.h"
#include "tests/support/temp_folder.h"

using engine::Chunk;
using engine::ChunkIndex;
using engine::chunkLength;

namespace {

constexpr auto parameters = engine::chunkerParameters;

// The same bytes on every system: xorshift64*, eight little-endian bytes a step.
std::string deterministicBytes(std::size_t size, std::uint64_t seed) {
  // Whole steps of eight bytes can overshoot by up to seven, hence the spare room and the final
  // resize: 100 bytes take 13 steps, 104 bytes, then lose 4. A shorter result is a prefix of a
  // longer one with the same seed.
  std::string out;
  out.reserve(size + 8);
  // The seed must not be 0: shifts and xors keep a zero state at zero, and every byte would come
  // out zero.
  std::uint64_t x = seed;
  while (out.size() < size) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    // The product is output only; x itself carries on unmultiplied, as the generator requires.
    std::uint64_t value = x * 0x2545F4914F6CDD1DULL;
    for (int i = 0; i < 8; ++i) out += static_cast<char>(value >> (8 * i));
  }
  out.resize(size);
  return out;
}

// The span only borrows the text, so the string behind it must outlive its use.
std::span<const std::byte> bytesOf(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

platform::SHA256Digest digestOf(std::string_view text) {
  platform::SHA256 digest;
  digest.update(bytesOf(text));
  return digest.finish();
}

// Where chunkLength cuts data, chunk after chunk: the end of each chunk.
std::vector<std::uint64_t> chunkEnds(std::string_view data) {
  // Each call gets all the remaining data, not a window of it, so chunkLength has to stop at the
  // maximum by itself. Every length must be above 0 for the loop to advance; empty data gives no
  // ends.
  std::vector<std::uint64_t> ends;
  std::size_t at = 0;
  while (at < data.size()) {
    std::size_t length = chunkLength(bytesOf(data.substr(at)));
    EXPECT_GT(length, 0u);
    at += length;
    ends.push_back(at);
  }
  return ends;
}

// The block size must be above 0. The last block may be shorter, since substr stops at the end of
// the data, and empty data leads straight to finish.
ChunkIndex streamed(std::string_view data, std::size_t block) {
  engine::ChunkStream stream;
  for (std::size_t at = 0; at < data.size(); at += block)
    stream.add(bytesOf(data.substr(at, block)));
  return stream.finish();
}

const std::string& megabyte() {
  // Built on first use and then shared by the tests, so callers must copy it before changing
  // anything, as the insertion test does.
  static const std::string data = deterministicBytes(1 << 20, 42);
  return data;
}

}  // namespace

// The last end is where the data runs out, not a cut the hash chose: 1048576 - 1038852 = 9724
// bytes, less than the minimum of 32768.
TEST(Chunker, CutsAFixedInputWhereTheFormatSays) {
  // Worked out apart from this code, from the parameters and the gear table's seed alone: a
  // change to either, to the masks or to where hashing begins moves these.
  EXPECT_EQ(chunkEnds(megabyte()),
            (std::vector<std::uint64_t>{70110, 179702, 229962, 305527, 353354, 395725, 472839,
                                        552166, 606605, 674278, 745557, 819661, 890030, 971940,
                                        1038852, 1048576}));
}

TEST(Chunker, AnInsertionMovesLaterBoundariesByItsLength) {
  const std::string& data = megabyte();
  const std::vector<std::uint64_t> before = chunkEnds(data);
  struct Case {
    std::size_t at, length;
    std::size_t chunk;                   // the chunk that holds `at`
    std::vector<std::uint64_t> between;  // the new ends in its place
  };
  // Where one end replaces one, it is the old end plus the length: 353354 + 4096 = 357450. The 257
  // KiB insertion exceeds the 256 KiB maximum, so its chunk must split, here into four.
  const Case cases[] = {
      {0, 1, 0, {70111}},
      {4096, 100, 0, {70210}},  // inside the bytes that are never hashed
      {100 << 10, 1, 1, {179703}},
      {305527, 4096, 4, {357450}},  // at a boundary: the chunk before stays
      {600000, 257 << 10, 8, {634459, 704061, 771119, 868679}},  // past the maximum
      {1038857, 3, 15, {1048579}},                               // into the last chunk
  };
  for (const Case& c : cases) {
    std::string changed = data;
    changed.insert(c.at, deterministicBytes(c.length, 7));
    // Three parts make up the expected ends: those before the changed chunk as they were, the new
    // ones in its place, and the later ones moved by the inserted length.
    std::vector<std::uint64_t> expected(before.begin(),
                                        before.begin() + static_cast<std::ptrdiff_t>(c.chunk));
    expected.insert(expected.end(), c.between.begin(), c.between.end());
    for (std::size_t i = c.chunk + 1; i < before.size(); ++i)
      expected.push_back(before[i] + c.length);
    EXPECT_EQ(chunkEnds(changed), expected) << c.length << " bytes at " << c.at;

    // and the chunks after them are the same bytes: the same digests at the moved offsets
    ChunkIndex old = streamed(data, 1 << 16), now = streamed(changed, 1 << 16);
    // (the chunk after the changed ones is the same only where their last end is the old one's)
    std::size_t later = before.size() - c.chunk - 1;
    // In the 257 KiB case the old end moves to 606605 + 263168 = 869773, but the last new end is
    // 868679. The next chunk therefore starts 1094 bytes earlier and differs, although its end
    // agrees again; only the six after it are compared.
    if (c.between.back() != before[c.chunk] + c.length) --later;
    // Stops here if there are too few chunks, as the loop below would index before the start of
    // the vector.
    ASSERT_GE(now.chunks.size(), later);
    // Counted from the back because an insertion can change the number of chunks, so equal indexes
    // from the front need not mean the same chunk.
    for (std::size_t i = 0; i < later; ++i) {
      const Chunk& a = old.chunks[old.chunks.size() - 1 - i];
      const Chunk& b = now.chunks[now.chunks.size() - 1 - i];
      EXPECT_EQ(b.offset, a.offset + c.length);
      EXPECT_EQ(b.length, a.length);
      EXPECT_EQ(b.sha256, a.sha256);
    }
  }
}

TEST(Chunker, LengthsStayWithinTheBounds) {
  struct Case {
    const char* what;
    std::string data;
    std::vector<std::uint64_t> ends;  // when known; else only the bounds are checked
  };
  const std::uint64_t min = parameters.minimum, max = parameters.maximum;
  const Case cases[] = {
      {"empty", "", {}},
      {"shorter than the minimum", deterministicBytes(1000, 1), {1000}},
      {"the minimum", deterministicBytes(min, 1), {min}},
      {"one byte past the minimum", std::string(min + 1, '\0'), {min + 1}},
      // no byte ever makes the hash's top bits clear: cut at the maximum
      {"the same byte", std::string(3 * max + 5, '\0'), {max, 2 * max, 3 * max, 3 * max + 5}},
      {"random", deterministicBytes(4 << 20, 3), {}},
      {"text",
       [] {
         std::string text;
         while (text.size() < (2 << 20)) text += "Kestrelmoor " + std::to_string(text.size());
         return text;
       }(),
       {}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint64_t> ends = chunkEnds(c.data);
    // An empty list of ends means unknown, except for empty data, where no ends is the right
    // answer and must be checked.
    if (!c.ends.empty() || c.data.empty()) {
      EXPECT_EQ(ends, c.ends) << c.what;
    }
    std::uint64_t start = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      std::uint64_t length = ends[i] - start;
      EXPECT_LE(length, max) << c.what;
      // The last chunk is exempt from the minimum, since the data may end anywhere.
      if (i + 1 < ends.size()) {
        EXPECT_GT(length, min) << c.what;  // cut after a hashed byte
      }
      start = ends[i];
    }
    // After the loop start holds the last end, so this proves the chunks cover the data with
    // nothing left over; for empty data both are 0.
    EXPECT_EQ(start, c.data.size()) << c.what;
  }
  // what lies past the maximum never matters
  const std::string& data = megabyte();
  EXPECT_EQ(chunkLength(bytesOf(data).first(max)), chunkLength(bytesOf(data)));
}

TEST(ChunkStream, IndexesTheSameInBlocksOfAnySize) {
  const std::string data = deterministicBytes(3 << 20, 5);
  const std::vector<std::uint64_t> ends = chunkEnds(data);
  // The whole file in one block is the reference. It is checked against chunkEnds and digestOf,
  // which use no ChunkStream, before other block sizes are compared with it.
  ChunkIndex index = streamed(data, data.size());
  EXPECT_EQ(index.fileSize, data.size());
  EXPECT_EQ(index.fileSHA256, digestOf(data));
  ASSERT_EQ(index.chunks.size(), ends.size());
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    const Chunk& chunk = index.chunks[i];
    EXPECT_EQ(chunk.offset, offset);
    EXPECT_EQ(chunk.offset + chunk.length, ends[i]);
    EXPECT_EQ(chunk.sha256, digestOf(std::string_view(data).substr(offset, chunk.length)));
    offset = ends[i];
  }
  // The sizes put block edges in different places against the chunks: many blocks to a chunk, an
  // odd size that drifts, the maximum chunk exactly and one byte over, and a block that holds
  // several chunks.
  for (std::size_t block : {std::size_t{1} << 10, std::size_t{4093}, std::size_t{256} << 10,
                            std::size_t{(256 << 10) + 1}, std::size_t{1} << 20}) {
    EXPECT_EQ(streamed(data, block), index) << block;
  }
  // Byte by byte is slow, so only 300 KiB are used; that is still over the 256 KiB maximum, so at
  // least one cut falls inside.
  EXPECT_EQ(streamed(data.substr(0, 300 << 10), 1), streamed(data.substr(0, 300 << 10), 1 << 20));

  // without the digest of the whole, the same chunks
  engine::ChunkStream bare = engine::ChunkStream::withoutFileDigest();
  bare.add(bytesOf(data));
  ChunkIndex withoutDigest = bare.finish();
  EXPECT_EQ(withoutDigest.chunks, index.chunks);
  EXPECT_EQ(withoutDigest.fileSHA256, platform::SHA256Digest{});

  // nothing at all: no chunks, the digest of nothing
  ChunkIndex empty = engine::ChunkStream().finish();
  EXPECT_TRUE(empty.chunks.empty());
  EXPECT_EQ(empty.fileSize, 0u);
  EXPECT_EQ(empty.fileSHA256, digestOf(""));
}

TEST(ChunkStream, IndexFileReadsTheFile) {
  testing_support::TempGameFolder folder;
  // The odd size is no multiple of any even read size, so the end of the file arrives as a partial
  // block.
  const std::string data = deterministicBytes((2 << 20) + 12345, 9);
  testing_support::writeFile("big.pak", data);
  auto index = engine::indexFile("big.pak");
  ASSERT_TRUE(index.ok()) << index.error().message;
  EXPECT_EQ(*index, streamed(data, 1 << 20));
  // An empty file is a success with no chunks, while the missing one below is an error.
  testing_support::writeFile("empty", "");
  auto empty = engine::indexFile("empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->chunks.empty());
  EXPECT_FALSE(engine::indexFile("missing").ok());
}

TEST(ChunkIndexFormat, RoundTripsAndIsLaidOutAsDocumented) {
  // No chunks, a single short one, and sixteen.
  for (const std::string& data : {std::string(), deterministicBytes(100, 2), megabyte()}) {
    ChunkIndex index = streamed(data, 1 << 20);
    std::string encoded = engine::encodeChunkIndex(index);
    // The header takes 8 + 4 * 4 + 8 + 8 + 32 + 8 = 80 bytes, and each chunk a 4-byte length and a
    // 32-byte digest. Offsets are not stored, so decoding has to rebuild them by adding up the
    // lengths, which the comparison below also checks.
    EXPECT_EQ(encoded.size(), 80 + 36 * index.chunks.size());
    auto decoded = engine::decodeChunkIndex(encoded);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(*decoded, index);
  }
  ChunkIndex index = streamed(megabyte(), 1 << 20);
  // The expected strings below give their length explicitly, because they contain zero bytes and
  // would otherwise end at the first one. Numbers are little-endian: the count of 16 is 10 00 and
  // so on.
  std::string encoded = engine::encodeChunkIndex(index);
  // magic, the parameters, the size, the digest, the count, the first chunk's length
  EXPECT_EQ(encoded.substr(0, 32), std::string("KSTCHNK1\x00\x80\x00\x00\x00\x00\x01\x00"
                                               "\x00\x00\x04\x00\x02\x00\x00\x00"
                                               "\x72\x6f\x6d\x72\x74\x73\x65\x6b",
                                               32));
  EXPECT_EQ(encoded.substr(32, 8), std::string("\x00\x00\x10\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(0, std::memcmp(encoded.data() + 40, index.fileSHA256.data(), 32));
  EXPECT_EQ(encoded.substr(72, 8), std::string("\x10\x00\x00\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(encoded.substr(80, 4), std::string("\xde\x11\x01\x00", 4));  // 70110
  EXPECT_EQ(0, std::memcmp(encoded.data() + 84, index.chunks[0].sha256.data(), 32));
}

TEST(ChunkIndexFormat, DecodingRefusesWhatTheEncoderCouldNotHaveWritten) {
  // Both helpers overwrite in place in the format's byte order, so the field must already lie
  // within the string.
  auto put32 = [](std::string& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
  };
  auto put64 = [](std::string& bytes, std::size_t at, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
  };
  // three chunks: 70110 + 109592 + a last one cut short to 1000 bytes
  ChunkIndex good = streamed(megabyte().substr(0, 179702 + 1000), 1 << 20);
  ASSERT_EQ(good.chunks.size(), 3u);
  const std::string valid = engine::encodeChunkIndex(good);
  ASSERT_TRUE(engine::decodeChunkIndex(valid).ok());
  const std::uint32_t min = parameters.minimum, max = parameters.maximum;
  // Each entry is 36 bytes long and begins with its length: 80, 80 + 36 = 116, 116 + 36 = 152.
  const std::size_t first = 80, second = 116, last = 152;  // where the lengths are
  const std::uint64_t size = good.fileSize;
  struct Case {
    const char* what;
    std::function<void(std::string&)> change;
  };
  // Each case starts from the valid encoding. In the one with a count past any length, 80 + 36 *
  // count wraps round 64 bits to just 64, so a size check that multiplies without care could take
  // the bytes for long enough.
  const Case cases[] = {
      {"nothing", [](std::string& b) { b.clear(); }},
      {"a header cut short", [](std::string& b) { b.resize(79); }},
      {"a wrong magic", [](std::string& b) { b[7] = '2'; }},
      {"another minimum", [&](std::string& b) { put32(b, 8, min * 2); }},
      {"another average", [&](std::string& b) { put32(b, 12, 1 << 17); }},
      {"another maximum", [&](std::string& b) { put32(b, 16, max / 2); }},
      {"another normalisation", [&](std::string& b) { put32(b, 20, 1); }},
      {"another gear seed", [&](std::string& b) { put64(b, 24, parameters.gearSeed + 1); }},
      {"a chunk's bytes missing", [](std::string& b) { b.pop_back(); }},
      {"a byte too many", [](std::string& b) { b += '\0'; }},
      {"a chunk too many counted", [&](std::string& b) { put64(b, 72, 4); }},
      {"a chunk too few counted", [&](std::string& b) { put64(b, 72, 2); }},
      {"a count past any length", [&](std::string& b) { put64(b, 72, ~std::uint64_t{0} / 36); }},
      {"a chunk of no bytes", [&](std::string& b) { put32(b, last, 0); }},
      {"a chunk past the maximum", [&](std::string& b) { put32(b, second, max + 1); }},
      {"a chunk below the minimum, not the last",
       [&](std::string& b) {
         // The last chunk takes up what the first gives away, 71110 - 32767 = 38343 bytes, so the
         // sum still matches the size and only the minimum is broken.
         put32(b, first, min - 1);
         put32(b, last, 1000 + 70110 - (min - 1));
       }},
      {"lengths short of the size", [&](std::string& b) { put64(b, 32, size + 1); }},
      {"lengths past the size", [&](std::string& b) { put64(b, 32, size - 1); }},
      {"lengths past a size of nothing", [&](std::string& b) { put64(b, 32, 0); }},
      {"no chunks for a size",
       [&](std::string& b) {
         // With the entries gone and a count of 0 the encoding has the right length for its count;
         // only the file size, still 180702, contradicts it.
         b.resize(80);
         put64(b, 72, 0);
       }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so no change carries over into the next.
    std::string bytes = valid;
    c.change(bytes);
    auto decoded = engine::decodeChunkIndex(bytes);
    EXPECT_FALSE(decoded.ok()) << c.what;
    if (!decoded.ok()) {
      EXPECT_FALSE(decoded.error().message.empty()) << c.what;
    }
  }
  // the bounds themselves are allowed: a first chunk of exactly the minimum, a maximum one, and
  // a last chunk of one byte
  std::string edges = valid;
  // The size field must follow the new lengths, 32768 + 262144 + 1 = 294913, or the sum would be
  // refused before the bounds are shown to be allowed. The digests stay as they were: decoding has
  // no file data to compare them with.
  put32(edges, first, min);
  put32(edges, second, max);
  put32(edges, last, 1);
  put64(edges, 32, std::uint64_t{min} + max + 1);
  EXPECT_TRUE(engine::decodeChunkIndex(edges).ok());
}
