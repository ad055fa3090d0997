/*
 * Cuts content into chunks where the bytes themselves decide, so that after an insertion later
 * boundaries can fall into step again, and converts the resulting list of lengths and SHA-256
 * digests to a binary index and back. ChunkStream buffers blocks of any size, asks chunkLength for
 * each cut and gathers the index, which finish hands out after the last add; indexFile feeds it
 * from a file. The encoder and decoder share one fixed layout, so they must change together.
 */
#include "engine/chunking.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "platform/files.h"

namespace engine {

using platform::Error;
using platform::Result;

namespace {

constexpr ChunkerParameters p = chunkerParameters;

constexpr std::array<std::uint64_t, 256> gearTable(std::uint64_t seed) {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = seed;
  for (std::uint64_t& value : table) {  // splitmix64
    std::uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    value = z ^ (z >> 31);
  }
  return table;
}
// Boundaries depend on these values, so another seed cuts the same file elsewhere;
// decodeChunkIndex therefore refuses an index whose seed differs.
constexpr std::array<std::uint64_t, 256> gear = gearTable(p.gearSeed);

// The top bits of the hash, which depend on the most bytes.
constexpr std::uint64_t topBits(unsigned count) {
  // count must be 1 to 64, as a shift by 64 is undefined; 4 gives 0xF000000000000000.
  return ~std::uint64_t{0} << (64 - count);
}
constexpr unsigned averageBits = std::countr_zero(p.average);
static_assert(std::has_single_bit(p.average) && p.minimum < p.average && p.average < p.maximum);
// maskS needs more zero bits than the average's exponent, so matches are rarer before the average
// length; maskL needs fewer, so they are likelier after it. This draws lengths towards the
// average.
constexpr std::uint64_t maskS = topBits(averageBits + p.normalisation);
constexpr std::uint64_t maskL = topBits(averageBits - p.normalisation);

// Magic 8, four 32-bit parameters 16, seed 8, file size 8, file digest 32 and chunk count 8 make
// 80; an entry is a 4-byte length and a 32-byte digest.
constexpr std::size_t headerBytes = 80;
constexpr std::size_t entryBytes = 36;
constexpr char magic[] = "KSTCHNK1";

void put32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i));
}
void put64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(value >> (8 * i));
}
// Little-endian, as put32 and put64 write. The cast to unsigned char keeps bytes from 0x80 up from
// sign-extending over the higher ones.
std::uint64_t get(std::string_view bytes, std::size_t at, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i)
    value |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return value;
}
void putDigest(std::string& out, const platform::SHA256Digest& digest) {
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
}
platform::SHA256Digest getDigest(std::string_view bytes, std::size_t at) {
  platform::SHA256Digest digest;
  std::memcpy(digest.data(), bytes.data() + at, digest.size());
  return digest;
}

// After add has cut, less than one maximum is left over, so more than a maximum is free and its
// loop always advances.
constexpr std::size_t bufferBytes = 2 * std::size_t{p.maximum};

}  // namespace

std::size_t chunkLength(std::span<const std::byte> data) {
  const std::size_t size = data.size();
  if (size <= p.minimum) return size;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t end = std::min<std::size_t>(size, p.maximum);
  const std::size_t normal = std::min<std::size_t>(end, p.average);
  std::uint64_t hash = 0;
  // No boundary may fall within the minimum, so those bytes are skipped unhashed. Each shift
  // pushes older bytes out at the top, so a decision rests on at most the last 64 bytes. The
  // matching byte belongs to the chunk, hence i + 1.
  std::size_t i = p.minimum;
  for (; i < normal; ++i) {
    hash = (hash << 1) + gear[bytes[i]];
    if ((hash & maskS) == 0) return i + 1;
  }
  for (; i < end; ++i) {
    hash = (hash << 1) + gear[bytes[i]];
    if ((hash & maskL) == 0) return i + 1;
  }
  return end;
}

std::string encodeChunkIndex(const ChunkIndex& index) {
  std::string out;
  out.reserve(headerBytes + entryBytes * index.chunks.size());
  out.append(magic, 8);
  put32(out, p.minimum);
  put32(out, p.average);
  put32(out, p.maximum);
  put32(out, p.normalisation);
  put64(out, p.gearSeed);
  put64(out, index.fileSize);
  putDigest(out, index.fileSHA256);
  put64(out, index.chunks.size());
  for (const Chunk& chunk : index.chunks) {
    put32(out, chunk.length);
    putDigest(out, chunk.sha256);
  }
  return out;
}

Result<ChunkIndex> decodeChunkIndex(std::string_view bytes) {
  if (bytes.size() < headerBytes || bytes.substr(0, 8) != std::string_view(magic, 8))
    return Error{"not a chunk index"};
  if (get(bytes, 8, 4) != p.minimum || get(bytes, 12, 4) != p.average ||
      get(bytes, 16, 4) != p.maximum || get(bytes, 20, 4) != p.normalisation ||
      get(bytes, 24, 8) != p.gearSeed)
    return Error{"the chunk index was made with other chunker parameters"};
  ChunkIndex index;
  index.fileSize = get(bytes, 32, 8);
  index.fileSHA256 = getDigest(bytes, 40);
  const std::uint64_t count = get(bytes, 72, 8);
  // The division comes first so that a huge count cannot overflow the multiplication or reach
  // reserve. With 152 bytes, (152 - 80) / 36 allows 2 entries, and 80 + 72 matches exactly.
  if (count > (bytes.size() - headerBytes) / entryBytes ||
      headerBytes + entryBytes * count != bytes.size())
    return Error{"the chunk index's length does not match its chunk count"};
  index.chunks.reserve(count);
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = headerBytes + entryBytes * i;
    const auto length = static_cast<std::uint32_t>(get(bytes, at, 4));
    // The last chunk alone may be shorter than the minimum, since the file can end anywhere.
    if (length == 0 || length > p.maximum || (length < p.minimum && i + 1 < count))
      return Error{"chunk " + std::to_string(i) + " of the index has a length of " +
                   std::to_string(length) + " bytes"};
    // offset never exceeds fileSize, so the subtraction cannot wrap; breaking here leaves too few
    // chunks, which the check after the loop reports.
    if (length > index.fileSize - offset) break;
    index.chunks.push_back({offset, length, getDigest(bytes, at + 4)});
    offset += length;
  }
  if (index.chunks.size() != count || offset != index.fileSize)
    return Error{"the chunk index's lengths do not add up to the file's size"};
  return index;
}

ChunkStream::ChunkStream()
    : buffer_(std::make_unique_for_overwrite<std::byte[]>(bufferBytes)),
      whole_(std::make_unique<platform::SHA256>()) {}

ChunkStream ChunkStream::withoutFileDigest() {
  ChunkStream stream;
  stream.whole_.reset();
  return stream;
}

ChunkStream::ChunkStream(ChunkStream&&) noexcept = default;
ChunkStream& ChunkStream::operator=(ChunkStream&&) noexcept = default;
ChunkStream::~ChunkStream() = default;

void ChunkStream::cut(std::size_t length) {
  std::span<const std::byte> bytes(buffer_.get() + begin_, length);
  platform::SHA256 digest;
  digest.update(bytes);
  // fileSize is the total cut so far and thus this chunk's offset, so it must grow after the push.
  index_.chunks.push_back({index_.fileSize, static_cast<std::uint32_t>(length), digest.finish()});
  index_.fileSize += length;
  begin_ += length;
}

void ChunkStream::add(std::span<const std::byte> bytes) {
  if (whole_) whole_->update(bytes);
  while (!bytes.empty()) {
    std::size_t taken = std::min(bytes.size(), bufferBytes - end_);
    std::memcpy(buffer_.get() + end_, bytes.data(), taken);
    end_ += taken;
    bytes = bytes.subspan(taken);
    // A chunk is cut only where the bytes after it cannot move its end: a maximum's worth.
    while (end_ - begin_ >= p.maximum)
      cut(chunkLength({buffer_.get() + begin_, std::size_t{p.maximum}}));
    // Moves the uncut tail to the front, making room for the next block.
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
}

// The tail is shorter than a maximum but may still hold several chunks, hence the loop. The index
// is moved out, so the stream is spent afterwards.
ChunkIndex ChunkStream::finish() {
  while (end_ > begin_) cut(chunkLength({buffer_.get() + begin_, end_ - begin_}));
  if (whole_) index_.fileSHA256 = whole_->finish();
  whole_.reset();
  return std::move(index_);
}

Result<ChunkIndex> indexFile(const std::string& path) {
  auto file = platform::File::openForReading(path);
  if (!file) return file.error();
  ChunkStream stream;
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(p.maximum);
  for (;;) {
    auto got = file->read({buffer.get(), std::size_t{p.maximum}});
    if (!got) return got.error();
    if (*got == 0) break;
    stream.add({buffer.get(), *got});
  }
  return stream.finish();
}

}  // namespace engine
