/*
 * Works out the smallest window its content allows, grows the current size to that where needed,
 * and hands the content the area left inside the inset.
 */
#include "toolkit/layout.h"

#include <algorithm>

namespace toolkit {

Size windowMinimum(const Widget* content, const Metrics& metrics) {
  Size size = content && content->visible() ? content->minSize(metrics) : Size{};
  float inset = metrics.spacing();
  return {size.width + 2 * inset, size.height + 2 * inset};
}

WindowLayout layoutWindow(Widget* content, Size current, const Metrics& metrics) {
  WindowLayout result;
  result.minimum = windowMinimum(content, metrics);
  // With an inset of 8 and content 100 wide, a current width of 90 becomes 116.
  result.size = {std::max(current.width, result.minimum.width),
                 std::max(current.height, result.minimum.height)};
  float inset = metrics.spacing();
  result.content = {inset, inset, result.size.width - 2 * inset, result.size.height - 2 * inset};
  if (content && content->visible()) content->layout(result.content, metrics);
  return result;
}

}  // namespace toolkit
