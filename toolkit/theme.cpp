#include "toolkit/theme.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace toolkit {

namespace {
// Products such as 4 × 1.25 must stay 5 pixels, not round up to 6 through float error.
constexpr float roundingSlack = 1e-3f;
}  // namespace

Metrics::Metrics(float scale, TextMeasure measure) : scale_(scale), measure_(std::move(measure)) {}

float Metrics::pixels(float units) const {
  return std::max(0.0f, std::ceil(units * scale_ - roundingSlack));
}

Size Metrics::text(std::string_view text, float sizeUnits, bool bold) const {
  float pixelSize = pixels(sizeUnits);
  float width = text.empty() ? 0 : std::ceil(measure_(text, pixelSize, bold) - roundingSlack);
  return {std::max(0.0f, width), pixelSize};
}

}  // namespace toolkit
