// Fuzzes the chunk-index decoder with whatever a server might send in an index's place.
//
// Beyond "no crash, no sanitizer report": a decoded index is one that the encoder writes
// byte for byte (the decoder takes no second form of anything), its chunks follow one another
// from offset 0 to the file's end, and every length is within the chunker's bounds.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/chunking.h"
#include "fuzz/fuzz_checks.h"

using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto index = engine::decodeChunkIndex(bytes);
  if (!index) {
    require(!index.error().message.empty(), "a refusal has a message");
    return 0;
  }
  require(engine::encodeChunkIndex(*index) == bytes, "a decoded index encodes to its bytes");
  constexpr auto p = engine::chunkerParameters;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < index->chunks.size(); ++i) {
    const engine::Chunk& chunk = index->chunks[i];
    require(chunk.offset == offset, "chunks follow one another");
    require(chunk.length > 0 && chunk.length <= p.maximum, "no chunk is empty or too long");
    require(chunk.length >= p.minimum || i + 1 == index->chunks.size(),
            "only the last chunk is shorter than the minimum");
    offset += chunk.length;
  }
  require(offset == index->fileSize, "the chunks end at the file's end");
  return 0;
}
