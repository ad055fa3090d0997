#pragma once
// What the fuzzers share: a failed check stops the run with the input saved as a finding.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

// Whether text is well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing past U+10FFFF, nothing cut off at the end.
inline bool isValidUTF8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    std::size_t length = c < 0x80                 ? 1
                         : c >= 0xC2 && c <= 0xDF ? 2
                         : c >= 0xE0 && c <= 0xEF ? 3
                         : c >= 0xF0 && c <= 0xF4 ? 4
                                                  : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
    }
    if (length == 3 && c == 0xE0 && byte(i + 1) < 0xA0) return false;   // overlong
    if (length == 3 && c == 0xED && byte(i + 1) >= 0xA0) return false;  // surrogate
    if (length == 4 && c == 0xF0 && byte(i + 1) < 0x90) return false;   // overlong
    if (length == 4 && c == 0xF4 && byte(i + 1) >= 0x90) return false;  // past U+10FFFF
    i += length;
  }
  return true;
}

}  // namespace fuzz
