#pragma once
// Containers with the layout rules of the launcher's windows. Their children are fixed when
// they are made.

#include <memory>
#include <vector>

#include "toolkit/widget.h"

namespace toolkit {

using Children = std::vector<std::shared_ptr<Widget>>;

class Container : public Widget {
 public:
  const Children& children() const { return children_; }
  void draw(Canvas& canvas) override;
  void forEachChild(const std::function<void(Widget&)>& visit) override;

 protected:
  explicit Container(Children children);
  // The largest minimum width and height among the visible children.
  Size largestChild(const Metrics& metrics) const;

 private:
  Children children_;
};

// Every child gets the whole area; later children are drawn over earlier ones.
class Stack : public Container {
 public:
  explicit Stack(Children children);
  Size minSize(const Metrics& metrics) const override;
  void layout(const Rect& area, const Metrics& metrics) override;
};

// Every child gets exactly its minimum size, centred horizontally and vertically.
class Center : public Container {
 public:
  explicit Center(Children children);
  Size minSize(const Metrics& metrics) const override;
  void layout(const Rect& area, const Metrics& metrics) override;
};

// Visible children from top to bottom, each at the box's full width and its own minimum
// height, one theme spacing between neighbours. As wide as the widest child.
class VBox : public Container {
 public:
  explicit VBox(Children children);
  Size minSize(const Metrics& metrics) const override;
  void layout(const Rect& area, const Metrics& metrics) override;
};

}  // namespace toolkit
