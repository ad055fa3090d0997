/*
 * Measures, places and draws the leaf widgets. Layout turns theme units into pixels and keeps the
 * results, since draw gets no Metrics: a widget has to be laid out before it is drawn. Setters go
 * through applyChange, so while an App runs a getter called right after one may still give the old
 * value. Taps, whether from tap() or found while drawing, meet in activate, which queues the
 * action.
 */
#include "toolkit/widgets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <variant>

#include "toolkit/canvas.h"
#include "toolkit/internal/action_queue.h"
#include "toolkit/internal/picture_file.h"

namespace toolkit {

namespace {

// process-wide state: listed in docs/architecture.md ("Process-wide state").
std::atomic<std::uint64_t> nextPictureId{1};

// The size stops at 0 but the origin still moves: 10 wide inset by 8 gives width 0, not -6, with x
// 8 further on.
Rect inset(const Rect& area, float by) {
  return {area.x + by, area.y + by, std::max(0.0f, area.width - 2 * by),
          std::max(0.0f, area.height - 2 * by)};
}

Size grow(Size size, float by) {
  return {size.width + 2 * by, size.height + 2 * by};
}

}  // namespace

// Picture

Picture::Picture(std::string path) : path_(std::move(path)), id_(nextPictureId++) {}

Size Picture::minSize(const Metrics&) const {
  return {0, 0};
}

void Picture::layout(const Rect& area, const Metrics& metrics) {
  Widget::layout(area, metrics);
  if (!image_) load();
}

void Picture::draw(Canvas& canvas) {
  if (image_) canvas.drawPicture(*this, rect());
}

void Picture::load() {
  auto decoded = internal::decodePictureFile(path_);
  if (auto* image = std::get_if<Image>(&decoded)) {
    image_ = std::make_unique<const Image>(std::move(*image));
    return;
  }
  // Every layout pass retries; saying the same thing once is enough.
  const std::string& reason = std::get<std::string>(decoded);
  // Only the last reason is compared, so a file that goes from missing to undecodable is reported
  // twice.
  if (reason == lastFailure_) return;
  std::fprintf(stderr, "toolkit: picture \"%s\" not shown: %s\n", path_.c_str(), reason.c_str());
  lastFailure_ = reason;
}

// Text

Text::Text(std::string text, Color color, float sizeUnits, bool bold, Align align)
    : text_(std::move(text)), color_(color), sizeUnits_(sizeUnits), bold_(bold), align_(align) {}

Size Text::minSize(const Metrics& metrics) const {
  return metrics.text(text_, sizeUnits_, bold_);
}

void Text::layout(const Rect& area, const Metrics& metrics) {
  Widget::layout(area, metrics);
  pixelSize_ = metrics.pixels(sizeUnits_);
}

void Text::draw(Canvas& canvas) {
  if (!text_.empty()) canvas.drawText(rect(), text_, pixelSize_, bold_, color_, align_);
}

// Label

Label::Label(std::string text, Align align, bool bold)
    : text_(std::move(text)), align_(align), bold_(bold) {}

void Label::setText(std::string text) {
  // Being mutable lets the task move its string out, so it may run only once.
  applyChange([this, text = std::move(text)]() mutable { text_ = std::move(text); });
}

Size Label::minSize(const Metrics& metrics) const {
  return grow(metrics.text(text_, theme::textSize, bold_), metrics.innerSpacing());
}

void Label::layout(const Rect& area, const Metrics& metrics) {
  Widget::layout(area, metrics);
  // Takes off what minSize added: at scale 1, text 50 wide asks for 66 and gets its 50 back.
  textArea_ = inset(area, metrics.innerSpacing());
  pixelSize_ = metrics.textSize();
}

void Label::draw(Canvas& canvas) {
  canvas.drawText(textArea_, text_, pixelSize_, bold_, std::nullopt, align_);
}

// Button

Button::Button(std::string caption, Icon icon, std::function<void()> onTap)
    : caption_(std::move(caption)), icon_(icon), onTap_(std::move(onTap)) {}

void Button::enable() {
  applyChange([this] { enabled_ = true; });
}

void Button::disable() {
  applyChange([this] { enabled_ = false; });
}

void Button::tap() {
  applyChange([this] { activate(); });
}

void Button::activate() {
  if (!enabled_ || !onTap_) return;
  // The button does not keep the queue alive: before bindActions, or once the queue is gone, lock
  // gives null and the tap is dropped.
  if (auto actions = actions_.lock()) actions->push(onTap_);
}

void Button::bindActions(const std::shared_ptr<internal::ActionQueue>& actions) {
  actions_ = actions;
}

// The icon is a square of the text's height, one theme spacing before the caption.
Button::Parts Button::parts(const Metrics& metrics) const {
  Parts result;
  result.caption = metrics.text(caption_, theme::textSize, false);
  result.icon = icon_ == Icon::none ? 0 : metrics.textSize();
  // A gap is counted only between two parts, so an icon or a caption alone is centred without it.
  result.gap = result.icon > 0 && result.caption.width > 0 ? metrics.spacing() : 0;
  return result;
}

Size Button::minSize(const Metrics& metrics) const {
  Parts p = parts(metrics);
  return grow({p.icon + p.gap + p.caption.width, metrics.textSize()}, metrics.innerSpacing());
}

void Button::layout(const Rect& area, const Metrics& metrics) {
  Widget::layout(area, metrics);
  pixelSize_ = metrics.textSize();
  Parts p = parts(metrics);
  // Icon and caption together, centred in the button.
  float x = area.x + std::floor((area.width - (p.icon + p.gap + p.caption.width)) / 2);
  // Both offsets are floored to whole pixels: a height of 31 with 14 pixel text leaves 17, so 8 go
  // above and 9 below.
  float y = area.y + std::floor((area.height - pixelSize_) / 2);
  iconArea_ = {x, y, p.icon, p.icon};
  captionArea_ = {x + p.icon + p.gap, y, p.caption.width, pixelSize_};
}

void Button::draw(Canvas& canvas) {
  // Drawing already happens on the main thread, so the tap is handled directly rather than posted
  // through tap().
  if (canvas.drawButton(*this)) activate();
}

// ProgressBar

ProgressBar::ProgressBar(double minimum, double maximum, double value)
    : minimum_(minimum), maximum_(maximum), value_(value) {}

void ProgressBar::setValue(double value) {
  applyChange([this, value] { value_ = value; });
}

double ProgressBar::fraction() const {
  // The negated comparison also catches a NaN bound, and keeps a reversed range from clamp and a
  // zero range from the division.
  if (!(maximum_ > minimum_) || std::isnan(value_)) return 0;
  double value = std::clamp(value_, minimum_, maximum_);
  return (value - minimum_) / (maximum_ - minimum_);
}

std::string ProgressBar::text() const {
  return percentText(fraction());
}

Size ProgressBar::minSize(const Metrics& metrics) const {
  // Measures the longest text percentText gives, so the minimum size stays the same as the value
  // changes.
  return grow(metrics.text("100%", theme::textSize, false), metrics.innerSpacing());
}

void ProgressBar::draw(Canvas& canvas) {
  canvas.drawProgressBar(rect(), fraction(), text());
}

// The fraction is clamped before it is scaled, so 1.2 reads 100% and -0.5 reads 0%.
std::string percentText(double fraction) {
  // Truncated, not rounded: two thirds reads 66%. The slack keeps values such as 0.29, whose
  // double is a hair below, from dropping a whole percent.
  double percent = std::floor(std::clamp(fraction, 0.0, 1.0) * 100 + 1e-9);
  return std::to_string(static_cast<int>(percent)) + "%";
}

}  // namespace toolkit
