// What File does the same way on every system.

#include "platform/files.h"

#include <algorithm>

namespace platform {

// Moves the range in pieces of at most one buffer, each read and written at explicit offsets,
// until length reaches zero.
Result<bool> File::copyThroughBuffer(File& source, std::uint64_t from, std::uint64_t length,
                                     std::uint64_t at, std::span<std::byte> buffer) {
  while (length > 0) {
    auto piece =
        buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length)));
    auto got = source.readAt(from, piece);
    if (!got) return got.error();
    // The source ended early; pieces already written stay in this file.
    if (*got == 0) return false;
    if (auto error = writeAt(at, piece.first(*got))) return *error;
    // Advances by what was read, not what was asked for, so a short read leaves no gap.
    from += *got;
    at += *got;
    length -= *got;
  }
  return true;
}

}  // namespace platform
