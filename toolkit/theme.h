#pragma once
// The theme's sizes and the conversion from device-independent units to pixels.

#include <functional>
#include <string_view>

#include "toolkit/geometry.h"

namespace toolkit {

namespace theme {
// Device-independent units.
inline constexpr float textSize = 14;
inline constexpr float spacing = 4;
inline constexpr float innerSpacing = 8;
}  // namespace theme

// The width in pixels of text drawn in the theme's font at a pixel size, regular or bold.
using TextMeasure = std::function<float(std::string_view text, float pixelSize, bool bold)>;

// What layout needs to know of a display: its scale factor and how wide text is there.
// Layout is a pure function of the widget tree and these metrics, so it can be computed (and
// tested) without a window.
class Metrics {
 public:
  Metrics(float scale, TextMeasure measure);

  float scale() const { return scale_; }
  // units × scale, rounded up to whole pixels.
  float pixels(float units) const;

  float textSize() const { return pixels(theme::textSize); }
  float spacing() const { return pixels(theme::spacing); }
  float innerSpacing() const { return pixels(theme::innerSpacing); }

  // The size of one line of text in whole pixels: its measured width rounded up, and the
  // font's pixel size (sizeUnits converted) as its height. Empty text is 0 wide.
  Size text(std::string_view text, float sizeUnits, bool bold) const;

 private:
  float scale_;
  TextMeasure measure_;
};

}  // namespace toolkit
