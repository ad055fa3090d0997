#pragma once
// Content-defined chunks of a file, and the index that lists them: where a file's content can be
// cut so that the same bytes cut the same way wherever they stand, and an insertion or a removal
// changes only the chunks around it.
//
// The chunker is a gear hash with normalised sizes: from the minimum on, each byte shifts the
// hash left by one and adds the byte's gear value, so that the hash's top bits depend on the
// last 64 bytes only; the chunk is cut after a byte whose hash has its top bits clear: 18 of
// them while the chunk is no longer than the average, 14 after, which draws the lengths towards
// the average; a chunk that reaches the maximum is cut there. The parameters and the gear
// table's seed are part of the index's format: an index names them, and one made with others is
// refused.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/sha256.h"

namespace engine {

struct ChunkerParameters {
  std::uint32_t minimum, average, maximum, normalisation;
  std::uint64_t gearSeed;  // the gear table: the first 256 outputs of splitmix64 from this seed
};
inline constexpr ChunkerParameters chunkerParameters{32u << 10, 64u << 10, 256u << 10, 2,
                                                     0x6b657374726d6f72};

// The length of the chunk that begins data[0]; data holds at least `maximum` bytes, or is the
// rest of the file. 0 for no data.
std::size_t chunkLength(std::span<const std::byte> data);

struct Chunk {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  platform::SHA256Digest sha256{};
  bool operator==(const Chunk&) const = default;
};

struct ChunkIndex {
  std::uint64_t fileSize = 0;
  platform::SHA256Digest fileSHA256{};
  std::vector<Chunk> chunks;  // in order, from offset 0, the last one ending at fileSize
  bool operator==(const ChunkIndex&) const = default;
};

// The index as it is stored, little-endian: "KSTCHNK1"; u32 minimum, average, maximum,
// normalisation; u64 gear seed; u64 file size; the file's SHA-256 (32 bytes); u64 chunk count N;
// N × (u32 length, SHA-256). Offsets follow from the lengths. 80 + 36 N bytes.
std::string encodeChunkIndex(const ChunkIndex& index);

// Takes only what encodeChunkIndex could have written with chunkerParameters: refuses a wrong
// magic, other parameters, a byte count other than 80 + 36 N, a chunk of no bytes, one longer
// than the maximum, one shorter than the minimum that is not the last, and lengths that do not
// add up to the file size.
platform::Result<ChunkIndex> decodeChunkIndex(std::string_view bytes);

// The index of bytes fed in order, in blocks of any size, with fixed memory whatever the file's
// size (a buffer of twice the maximum, and the chunks' list).
class ChunkStream {
 public:
  ChunkStream();
  // For a caller that digests the same bytes itself: no digest of the whole is taken, and the
  // index's fileSHA256 is left for the caller to set.
  static ChunkStream withoutFileDigest();
  ChunkStream(ChunkStream&&) noexcept;
  ChunkStream& operator=(ChunkStream&&) noexcept;
  ~ChunkStream();

  void add(std::span<const std::byte> bytes);
  // The index of everything added; the stream is then spent.
  ChunkIndex finish();

 private:
  void cut(std::size_t length);

  std::unique_ptr<std::byte[]> buffer_;
  std::size_t begin_ = 0, end_ = 0;  // the bytes not yet in a chunk
  std::unique_ptr<platform::SHA256> whole_;
  ChunkIndex index_;
};

// The index of the file at path, read from start to end.
platform::Result<ChunkIndex> indexFile(const std::string& path);

}  // namespace engine
