/*
 * Declares a content-defined chunker: chunkLength finds one border, ChunkStream applies it to
 * bytes that arrive in pieces, and the encode and decode functions turn the finished index into
 * bytes and back.
 */
#pragma once
// Stand-in for the chunker and its index, written to the agreed interface until the real one
// is merged.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/sha256.h"

namespace launcher {

struct ChunkerParameters {
  std::uint32_t minimum, average, maximum, normalisation;
  std::uint64_t gearSeed;
};
// Changing any of these makes decodeChunkIndex refuse the indexes written before.
inline constexpr ChunkerParameters chunkerParameters{32u << 10, 64u << 10, 256u << 10, 2,
                                                     0x6b657374726d6f72};

std::size_t chunkLength(std::span<const std::byte> data);

struct Chunk {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  platform::SHA256Digest sha256{};
};
// The chunks lie in file order without gaps, so their lengths add up to fileSize; an empty file
// has none.
struct ChunkIndex {
  std::uint64_t fileSize = 0;
  platform::SHA256Digest fileSHA256{};
  std::vector<Chunk> chunks;
};

std::string encodeChunkIndex(const ChunkIndex& index);
platform::Result<ChunkIndex> decodeChunkIndex(std::string_view bytes);

class ChunkStream {
 public:
  ChunkStream();
  ~ChunkStream();
  ChunkStream(ChunkStream&&) noexcept;
  ChunkStream& operator=(ChunkStream&&) noexcept;
  void add(std::span<const std::byte> bytes);
  ChunkIndex finish();

 private:
  void cut(std::size_t length);
  std::vector<std::byte> pending_;
  // Bytes of pending_ before this position are already cut; add erases them once per call, not
  // once per chunk.
  std::size_t begin_ = 0;
  ChunkIndex index_;
  std::unique_ptr<platform::SHA256> whole_;
};

platform::Result<ChunkIndex> indexFile(const std::string& path);

}  // namespace launcher
