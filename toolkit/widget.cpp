#include "toolkit/widget.h"

#include <utility>

#include "toolkit/internal/core.h"

namespace toolkit {

void Widget::setVisible(bool visible) {
  applyChange([this, visible] { visible_ = visible; });
}

void Widget::layout(const Rect& area, const Metrics&) {
  rect_ = area;
}

void Widget::forEachChild(const std::function<void(Widget&)>&) {}

void Widget::bindActions(const std::shared_ptr<internal::ActionQueue>&) {}

void Widget::applyChange(std::function<void()> change) {
  auto core = internal::Core::current();
  auto self = weak_from_this().lock();
  if (!core || !self) {
    change();
    return;
  }
  // The posted task keeps the widget alive until the main thread has applied the change.
  core->postChange([self = std::move(self), change = std::move(change)] { change(); });
}

}  // namespace toolkit
