/*
 * Measures, places and draws groups of widgets. A parent asks minSize() for the room its visible
 * children need, then layout() hands each of them a rectangle, asking again for sizes where it
 * needs them. Hidden children take no room and are neither placed nor drawn, so showing or hiding
 * one calls for a new layout.
 */
#include "toolkit/containers.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace toolkit {

// Container

Container::Container(Children children) : children_(std::move(children)) {}

void Container::draw(Canvas& canvas) {
  for (auto& child : children_) {
    if (child->visible()) child->draw(canvas);
  }
}

// Unlike drawing and layout, this visits hidden children too, so they are already bound to the
// action queue when they appear.
void Container::forEachChild(const std::function<void(Widget&)>& visit) {
  for (auto& child : children_) visit(*child);
}

// Width and height may come from different children: 100 by 20 and 40 by 50 give 100 by 50. With
// none visible the result is an empty size.
Size Container::largestChild(const Metrics& metrics) const {
  Size largest;
  for (auto& child : children_) {
    if (!child->visible()) continue;
    Size size = child->minSize(metrics);
    largest = {std::max(largest.width, size.width), std::max(largest.height, size.height)};
  }
  return largest;
}

// Stack

Stack::Stack(Children children) : Container(std::move(children)) {}

Size Stack::minSize(const Metrics& metrics) const {
  return largestChild(metrics);
}

void Stack::layout(const Rect& area, const Metrics& metrics) {
  Widget::layout(area, metrics);
  for (auto& child : children()) {
    if (child->visible()) child->layout(area, metrics);
  }
}

// Center

Center::Center(Children children) : Container(std::move(children)) {}

Size Center::minSize(const Metrics& metrics) const {
  return largestChild(metrics);
}

// A child 50 wide in an area 101 wide is offset by 25.5, floored to 25.
void Center::layout(const Rect& area, const Metrics& metrics) {
  Widget::layout(area, metrics);
  for (auto& child : children()) {
    if (!child->visible()) continue;
    Size size = child->minSize(metrics);
    // Whole-pixel offsets keep text and edges sharp.
    float x = area.x + std::floor((area.width - size.width) / 2);
    float y = area.y + std::floor((area.height - size.height) / 2);
    child->layout({x, y, size.width, size.height}, metrics);
  }
}

// VBox

VBox::VBox(Children children) : Container(std::move(children)) {}

Size VBox::minSize(const Metrics& metrics) const {
  Size total;
  int shown = 0;
  for (auto& child : children()) {
    if (!child->visible()) continue;
    Size size = child->minSize(metrics);
    total.width = std::max(total.width, size.width);
    total.height += size.height;
    ++shown;
  }
  // Gaps lie only between visible children: three of height 20 with a spacing of 4 need 60 + 2 × 4
  // = 68.
  if (shown > 1) total.height += static_cast<float>(shown - 1) * metrics.spacing();
  return total;
}

// Uses the same heights and spacing as minSize(), so the two must change together. Spare height
// stays empty below the last child.
void VBox::layout(const Rect& area, const Metrics& metrics) {
  Widget::layout(area, metrics);
  float y = area.y;
  for (auto& child : children()) {
    if (!child->visible()) continue;
    float height = child->minSize(metrics).height;
    child->layout({area.x, y, area.width, height}, metrics);
    y += height + metrics.spacing();
  }
}

}  // namespace toolkit
