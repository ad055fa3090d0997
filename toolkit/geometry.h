#pragma once
// Screen terms shared by layout and drawing. Lengths are whole or fractional pixels unless a
// name says units; units become pixels through Metrics (theme.h).

#include <cstdint>
#include <vector>

namespace toolkit {

struct Size {
  float width = 0;
  float height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;

  float right() const { return x + width; }
  float bottom() const { return y + height; }
  Size size() const { return {width, height}; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// 8-bit red, green, blue and alpha; red, green and blue are premultiplied by alpha.
struct Color {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;
  friend bool operator==(const Color&, const Color&) = default;
};

// Horizontal placement of text inside its area.
enum class Align { leading, center, trailing };

// Straight (not premultiplied) RGBA pixels, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

}  // namespace toolkit
