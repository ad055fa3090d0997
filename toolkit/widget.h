#pragma once
// The retained widget tree. Widgets are shared: the window holds the tree, and the tasks that
// change a widget hold that widget.
//
// Threads: setters (setText, setValue, enable, ...) may be called from any thread. Each change
// is posted whole to the application's one queue and applied on the main thread in the order
// it was made, so the change made last is the one shown. Changes are taken and drawn at most a
// few times a second: of many made in quick succession, only the last may ever be painted.
// Getters, layout and drawing belong to the main thread. While no App exists, changes apply at once
// on the calling thread, which lets layout be computed and tested without a window.

#include <chrono>
#include <functional>
#include <memory>

#include "toolkit/geometry.h"
#include "toolkit/theme.h"

namespace toolkit {

class Canvas;

// Changes made from other threads are taken and drawn at most once in this time.
inline constexpr std::chrono::milliseconds changeInterval{200};

namespace internal {
class ActionQueue;
}

class Widget : public std::enable_shared_from_this<Widget> {
 public:
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;
  virtual ~Widget() = default;

  // Any thread. A hidden widget takes no room in a vertical box and is not drawn.
  void setVisible(bool visible);

  // Main thread.
  bool visible() const { return visible_; }
  // Where the last layout pass placed the widget, in window pixels.
  const Rect& rect() const { return rect_; }

  virtual Size minSize(const Metrics& metrics) const = 0;
  // Places the widget (and its children) in area.
  virtual void layout(const Rect& area, const Metrics& metrics);
  virtual void draw(Canvas& canvas) = 0;
  virtual void forEachChild(const std::function<void(Widget&)>& visit);
  // Hands the widget the action queue of the window that shows it; buttons keep it.
  virtual void bindActions(const std::shared_ptr<internal::ActionQueue>& actions);

 protected:
  Widget() = default;
  // Posts change (which must only touch this widget) to the main thread; see the threads note.
  void applyChange(std::function<void()> change);

 private:
  bool visible_ = true;
  Rect rect_;
};

}  // namespace toolkit
