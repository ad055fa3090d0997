#pragma once
// The leaf widgets: picture, text, label, button and progress bar. Create them with
// std::make_shared; see widget.h for which calls may come from which thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "toolkit/theme.h"
#include "toolkit/widget.h"

namespace toolkit {

// A picture read from a file, stretched over its whole area (aspect ratio not kept) and
// smoothly scaled. It asks for no room of its own. The file is read when the picture is first
// laid out and kept once decoded; while it is missing or cannot be decoded, the picture draws
// nothing, later layout passes try again, and a diagnostic goes to standard error.
class Picture : public Widget {
 public:
  explicit Picture(std::string path);

  // Main thread.
  const std::string& path() const { return path_; }
  bool loaded() const { return image_ != nullptr; }
  const Image* image() const { return image_.get(); }
  // Tells this picture's pixels apart from every other picture's in a texture cache.
  std::uint64_t id() const { return id_; }

  Size minSize(const Metrics& metrics) const override;
  void layout(const Rect& area, const Metrics& metrics) override;
  void draw(Canvas& canvas) override;

 private:
  void load();

  std::string path_;
  std::uint64_t id_;
  std::unique_ptr<const Image> image_;
  std::string lastFailure_;
};

// A line of text in a colour of its own, without margins. Empty text has no width and the
// height of one line.
class Text : public Widget {
 public:
  Text(std::string text, Color color, float sizeUnits = theme::textSize, bool bold = false,
       Align align = Align::leading);

  const std::string& text() const { return text_; }
  Color color() const { return color_; }
  float sizeUnits() const { return sizeUnits_; }
  bool bold() const { return bold_; }

  Size minSize(const Metrics& metrics) const override;
  void layout(const Rect& area, const Metrics& metrics) override;
  void draw(Canvas& canvas) override;

 private:
  std::string text_;
  Color color_;
  float sizeUnits_;
  bool bold_;
  Align align_;
  float pixelSize_ = 0;
};

// A line of text at the theme's text size and foreground colour, with the inner spacing as its
// margin on every side. Never wrapped or shortened: its minimum width is its whole text's.
class Label : public Widget {
 public:
  explicit Label(std::string text, Align align = Align::leading, bool bold = false);

  // Any thread: replaces the whole text.
  void setText(std::string text);

  // Main thread.
  const std::string& text() const { return text_; }
  Align align() const { return align_; }
  bool bold() const { return bold_; }

  Size minSize(const Metrics& metrics) const override;
  void layout(const Rect& area, const Metrics& metrics) override;
  void draw(Canvas& canvas) override;

 private:
  std::string text_;
  Align align_;
  bool bold_;
  Rect textArea_;
  float pixelSize_ = 0;
};

// Theme icons a button can show before its caption.
enum class Icon {
  none,
  mediaPlay,  // a triangle pointing right
};

// A button with a caption, an optional icon before it and a tap action. Taps run on the action
// worker of the window that shows the button, never on the main thread; a disabled button
// ignores them.
class Button : public Widget {
 public:
  Button(std::string caption, Icon icon, std::function<void()> onTap);

  // Any thread.
  void enable();
  void disable();
  // Taps the button as the player would: the main thread checks that it is enabled when the
  // tap arrives, then queues the action on the window's action worker.
  void tap();

  // Main thread.
  bool enabled() const { return enabled_; }
  const std::string& caption() const { return caption_; }
  Icon icon() const { return icon_; }
  // Where layout put the icon (empty without one) and the caption, and the text's pixel size.
  const Rect& iconArea() const { return iconArea_; }
  const Rect& captionArea() const { return captionArea_; }
  float pixelSize() const { return pixelSize_; }
  // The player's tap as the window sees it: queues the action when the button is enabled.
  void activate();

  Size minSize(const Metrics& metrics) const override;
  void layout(const Rect& area, const Metrics& metrics) override;
  void draw(Canvas& canvas) override;
  void bindActions(const std::shared_ptr<internal::ActionQueue>& actions) override;

 private:
  struct Parts {
    Size caption;
    float icon = 0;
    float gap = 0;
  };
  Parts parts(const Metrics& metrics) const;

  std::string caption_;
  Icon icon_;
  std::function<void()> onTap_;
  bool enabled_ = true;
  std::weak_ptr<internal::ActionQueue> actions_;
  Rect iconArea_;
  Rect captionArea_;
  float pixelSize_ = 0;
};

// A horizontal bar from minimum to maximum showing its whole percent.
class ProgressBar : public Widget {
 public:
  ProgressBar(double minimum, double maximum, double value);

  // Any thread. A value outside the range is clamped when the bar is laid out.
  void setValue(double value);

  // Main thread.
  double value() const { return value_; }
  // (value − minimum) / (maximum − minimum), the value clamped to the range first.
  double fraction() const;
  // The integer part of 100 × fraction, then "%": 66% for two thirds.
  std::string text() const;

  Size minSize(const Metrics& metrics) const override;
  void draw(Canvas& canvas) override;

 private:
  double minimum_;
  double maximum_;
  double value_;
};

// The text a progress bar shows for a fraction between 0 and 1.
std::string percentText(double fraction);

}  // namespace toolkit
