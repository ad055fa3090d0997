#pragma once
// The theme's typeface: the system's UI font when the system has one, otherwise the font
// embedded at build time. Every window's glyph atlas covers Latin-1, Latin Extended-A (the
// Turkish letters among them) and general punctuation.

#include <cstddef>
#include <string_view>
#include <vector>

namespace toolkit::internal {

struct FontFile {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};

// Read once per process and kept for its lifetime.
const FontFile& themeFont(bool bold);

// Zero-terminated pairs of first and last code point, as the glyph atlas takes them.
const unsigned short* glyphRanges();

// The code points of text that a window's atlas would draw with the fallback glyph instead
// of their own: not in the glyph ranges, or not in the theme's font.
std::vector<char32_t> missingLetters(std::string_view text, bool bold);

}  // namespace toolkit::internal
