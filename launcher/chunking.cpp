/*
 * Cuts a file into chunks at borders found from its content, hashes each chunk with SHA-256, and
 * writes or reads the resulting index as little-endian binary. indexFile feeds the file block by
 * block to ChunkStream::add, which asks chunkLength for each border; finish then cuts the tail,
 * closes the hash of the whole file and hands over the index.
 */
#include "launcher/chunking.h"

#include <array>
#include <cstring>

#include "platform/files.h"

namespace launcher {

namespace {

// Worked out at compile time from gearSeed alone, so equal seeds give equal tables and with them
// equal cuts.
constexpr std::array<std::uint64_t, 256> gearTable() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = chunkerParameters.gearSeed;
  for (auto& value : table) {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    value = z ^ (z >> 31);
  }
  return table;
}
constexpr auto gear = gearTable();
// The average of 64 KiB is 2^16, and normalisation 2 makes that 16 + 2 and 16 - 2 top bits. The
// shifts are written out, so they do not follow a change of chunkerParameters.
constexpr std::uint64_t maskS = ~std::uint64_t{0} << (64 - 18);
constexpr std::uint64_t maskL = ~std::uint64_t{0} << (64 - 14);

platform::SHA256Digest digestOf(std::span<const std::byte> bytes) {
  platform::SHA256 digest;
  digest.update(bytes);
  return digest.finish();
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
// Checks no bounds: the caller makes sure that at + n lies within bytes.
std::uint64_t get(std::string_view bytes, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i)
    v |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return v;
}

}  // namespace

// Pass maximum bytes or all that remain, since the end of shorter data counts as a border. A cut
// needs 18 zero bits before the average and only 14 after it, which draws lengths towards the
// average.
std::size_t chunkLength(std::span<const std::byte> data) {
  const std::size_t n = data.size();
  if (n <= chunkerParameters.minimum) return n;
  const std::size_t limit = std::min<std::size_t>(n, chunkerParameters.maximum);
  const std::size_t normal = std::min<std::size_t>(limit, chunkerParameters.average);
  std::uint64_t hash = 0;
  std::size_t i = chunkerParameters.minimum;
  for (; i < normal; ++i) {
    // A byte's share moves up one bit per step and is gone after 64, so a border depends on the
    // last 64 bytes at most.
    hash = (hash << 1) + gear[static_cast<unsigned char>(data[i])];
    if ((hash & maskS) == 0) return i + 1;
  }
  for (; i < limit; ++i) {
    hash = (hash << 1) + gear[static_cast<unsigned char>(data[i])];
    if ((hash & maskL) == 0) return i + 1;
  }
  return limit;
}

// Offsets are left out because the lengths give them. The header takes 80 bytes and each chunk 36,
// so two chunks make 152.
std::string encodeChunkIndex(const ChunkIndex& index) {
  std::string out = "KSTCHNK1";
  put32(out, chunkerParameters.minimum);
  put32(out, chunkerParameters.average);
  put32(out, chunkerParameters.maximum);
  put32(out, chunkerParameters.normalisation);
  put64(out, chunkerParameters.gearSeed);
  put64(out, index.fileSize);
  out.append(reinterpret_cast<const char*>(index.fileSHA256.data()), 32);
  put64(out, index.chunks.size());
  for (const Chunk& chunk : index.chunks) {
    put32(out, chunk.length);
    out.append(reinterpret_cast<const char*>(chunk.sha256.data()), 32);
  }
  return out;
}

platform::Result<ChunkIndex> decodeChunkIndex(std::string_view bytes) {
  using platform::Error;
  if (bytes.size() < 80 || bytes.substr(0, 8) != "KSTCHNK1") return Error{"not a chunk index"};
  if (get(bytes, 8, 4) != chunkerParameters.minimum ||
      get(bytes, 12, 4) != chunkerParameters.average ||
      get(bytes, 16, 4) != chunkerParameters.maximum ||
      get(bytes, 20, 4) != chunkerParameters.normalisation ||
      get(bytes, 24, 8) != chunkerParameters.gearSeed) {
    return Error{"chunk index: other parameters"};
  }
  ChunkIndex index;
  index.fileSize = get(bytes, 32, 8);
  std::memcpy(index.fileSHA256.data(), bytes.data() + 40, 32);
  std::uint64_t count = get(bytes, 72, 8);
  // The division comes first, so that a huge count cannot wrap 36 * count round to a matching
  // length.
  if (count > (bytes.size() - 80) / 36 || bytes.size() != 80 + 36 * count) {
    return Error{"chunk index: wrong length"};
  }
  index.chunks.reserve(count);
  std::uint64_t offset = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::size_t at = 80 + 36 * i;
    Chunk chunk;
    chunk.offset = offset;
    chunk.length = static_cast<std::uint32_t>(get(bytes, at, 4));
    std::memcpy(chunk.sha256.data(), bytes.data() + at + 4, 32);
    // Only the last chunk may be shorter than the minimum, and even that one not empty.
    if (chunk.length == 0 || chunk.length > chunkerParameters.maximum ||
        (chunk.length < chunkerParameters.minimum && i + 1 != count)) {
      return Error{"chunk index: wrong chunk length"};
    }
    offset += chunk.length;
    index.chunks.push_back(chunk);
  }
  if (offset != index.fileSize) return Error{"chunk index: lengths do not make the file"};
  return index;
}

ChunkStream::ChunkStream() : whole_(std::make_unique<platform::SHA256>()) {}
ChunkStream::~ChunkStream() = default;
ChunkStream::ChunkStream(ChunkStream&&) noexcept = default;
ChunkStream& ChunkStream::operator=(ChunkStream&&) noexcept = default;

void ChunkStream::cut(std::size_t length) {
  std::span<const std::byte> bytes(pending_.data() + begin_, length);
  // fileSize still holds the sum of the earlier chunks, which is this chunk's offset: after one of
  // 40000 bytes, the next starts at 40000.
  index_.chunks.push_back({index_.fileSize, static_cast<std::uint32_t>(length), digestOf(bytes)});
  index_.fileSize += length;
  begin_ += length;
}

void ChunkStream::add(std::span<const std::byte> bytes) {
  whole_->update(bytes);
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  // Waiting for a full maximum keeps the borders independent of how the caller splits the bytes.
  while (pending_.size() - begin_ >= chunkerParameters.maximum) {
    cut(chunkLength({pending_.data() + begin_, chunkerParameters.maximum}));
  }
  if (begin_ > 0) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(begin_));
    begin_ = 0;
  }
}

// Call once, as the last step: the index is moved out.
ChunkIndex ChunkStream::finish() {
  while (begin_ < pending_.size()) {
    cut(chunkLength({pending_.data() + begin_, pending_.size() - begin_}));
  }
  index_.fileSHA256 = whole_->finish();
  return std::move(index_);
}

platform::Result<ChunkIndex> indexFile(const std::string& path) {
  auto file = platform::File::openForReading(path);
  if (!file) return file.error();
  std::vector<std::byte> buffer(1 << 20);
  ChunkStream stream;
  for (;;) {
    auto got = file->read(buffer);
    if (!got) return got.error();
    if (*got == 0) break;
    stream.add({buffer.data(), *got});
  }
  return stream.finish();
}

}  // namespace launcher
