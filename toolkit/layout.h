#pragma once
// The window-level layout rule: content inset by the theme spacing on every side, and a window
// never smaller than its content's minimum plus that inset.

#include "toolkit/geometry.h"
#include "toolkit/theme.h"
#include "toolkit/widget.h"

namespace toolkit {

struct WindowLayout {
  Size minimum;  // content minimum plus the inset
  Size size;     // the window's size after growing to the minimum
  Rect content;  // the inset area the content fills
};

// The smallest window that shows content (which may be null: an empty window).
Size windowMinimum(const Widget* content, const Metrics& metrics);

// Grows current to at least the minimum on each axis (it never shrinks it) and lays the
// content out in the inset area.
WindowLayout layoutWindow(Widget* content, Size current, const Metrics& metrics);

}  // namespace toolkit
