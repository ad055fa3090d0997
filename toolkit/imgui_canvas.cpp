/*
 * Turns the drawing calls of widgets into shapes, textures and text on one frame's ImGui draw
 * list, coloured from the palette that matches the window. Fonts and textures are borrowed from
 * the window, which caches them. Buttons also read and change the window's keyboard focus, and the
 * enabled ones are collected in drawing order; the window takes that list after the frame and uses
 * it to move the focus in the next one.
 */
#define IMGUI_DEFINE_MATH_OPERATORS
#include "toolkit/internal/imgui_canvas.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "toolkit/internal/native_window.h"
#include "toolkit/widgets.h"

namespace toolkit::internal {

namespace {

// Light follows the system's light app look, dark its dark one; the accent marks focus and
// progress. Disabled text keeps enough contrast to stay readable.
const Palette lightPalette = {
    .background = IM_COL32(243, 243, 243, 255),
    .foreground = IM_COL32(27, 27, 27, 255),
    .face = IM_COL32(253, 253, 253, 255),
    .faceHovered = IM_COL32(234, 242, 251, 255),
    .facePressed = IM_COL32(204, 224, 245, 255),
    .border = IM_COL32(190, 190, 190, 255),
    .disabledFace = IM_COL32(236, 236, 236, 255),
    .disabledText = IM_COL32(128, 128, 128, 255),
    .accent = IM_COL32(0, 103, 192, 255),
    .onAccent = IM_COL32(255, 255, 255, 255),
    .track = IM_COL32(218, 218, 218, 255),
};

const Palette darkPalette = {
    .background = IM_COL32(32, 32, 32, 255),
    .foreground = IM_COL32(242, 242, 242, 255),
    .face = IM_COL32(52, 52, 52, 255),
    .faceHovered = IM_COL32(64, 64, 64, 255),
    .facePressed = IM_COL32(40, 40, 40, 255),
    .border = IM_COL32(84, 84, 84, 255),
    .disabledFace = IM_COL32(44, 44, 44, 255),
    .disabledText = IM_COL32(140, 140, 140, 255),
    .accent = IM_COL32(96, 205, 255, 255),
    .onAccent = IM_COL32(0, 0, 0, 255),
    .track = IM_COL32(70, 70, 70, 255),
};

constexpr float buttonRoundingUnits = 4;
constexpr float barRoundingUnits = 3;

// The draw list blends straight alpha; our colours come premultiplied.
ImU32 straight(Color color) {
  // Full transparency leaves no colour to recover, and the division below needs a nonzero alpha.
  if (color.a == 0) return IM_COL32(0, 0, 0, 0);
  auto unpremultiply = [&](std::uint8_t channel) {
    // A channel of 64 at alpha 128 becomes 127.5, rounded to 128. The cap catches a channel larger
    // than its alpha, such as 200 at alpha 100, which would give 510.
    return static_cast<int>(std::min(255.0, std::round(channel * 255.0 / color.a)));
  };
  return IM_COL32(unpremultiply(color.r), unpremultiply(color.g), unpremultiply(color.b), color.a);
}

ImVec2 topLeft(const Rect& area) {
  return {area.x, area.y};
}
ImVec2 bottomRight(const Rect& area) {
  return {area.right(), area.bottom()};
}

}  // namespace

const Palette& palette(bool dark) {
  return dark ? darkPalette : lightPalette;
}

// The metrics get no text measurer because the canvas uses them only for unit conversion and the
// text size; drawLine measures with the font itself.
ImGuiCanvas::ImGuiCanvas(NativeWindow& window, ImDrawList& list)
    : window_(window),
      list_(list),
      palette_(palette(window.dark())),
      metrics_(window.scale(), nullptr) {}

// Only a colour passed in by the caller needs converting. Palette entries are already in the draw
// list's form, so drawLine takes that form and the other methods call it directly.
void ImGuiCanvas::drawText(const Rect& area, std::string_view text, float pixelSize, bool bold,
                           std::optional<Color> color, Align align) {
  drawLine(area, text, pixelSize, bold, color ? straight(*color) : palette_.foreground, align);
}

void ImGuiCanvas::drawLine(const Rect& area, std::string_view text, float pixelSize, bool bold,
                           ImU32 color, Align align) {
  ImFont* font = window_.font(pixelSize, bold);
  // The window returns null for a size its atlas was not built with; the text is then left out of
  // this frame.
  if (!font || text.empty()) return;
  const char* begin = text.data();
  const char* end = begin + text.size();
  float width = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, begin, end).x;
  float x = area.x;
  // Text wider than its area gets a negative offset: 120 pixels centred in 100 start 10 to the
  // left and stick out evenly on both sides.
  if (align == Align::center) x += (area.width - width) / 2;
  if (align == Align::trailing) x += area.width - width;
  float y = area.y + (area.height - font->FontSize) / 2;
  // Whole pixel positions keep the glyphs sharp; a fractional origin would blur them through
  // texture filtering.
  list_.AddText(font, font->FontSize, ImVec2(std::floor(x), std::floor(y)), color, begin, end);
}

void ImGuiCanvas::drawPicture(const Picture& picture, const Rect& area) {
  unsigned texture = window_.textureFor(picture);
  // Zero stands for a picture that has no image to show.
  if (texture == 0) return;
  list_.AddImage(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(texture)), topLeft(area),
                 bottomRight(area));
}

void ImGuiCanvas::drawProgressBar(const Rect& area, double fraction, std::string_view text) {
  float rounding = metrics_.pixels(barRoundingUnits);
  list_.AddRectFilled(topLeft(area), bottomRight(area), palette_.track, rounding);
  // With x 10, width 200 and fraction 0.25 the fill ends at 60.
  float filled = area.x + area.width * static_cast<float>(fraction);
  ImVec2 fillEnd(filled, area.bottom());
  if (fraction > 0) {
    // The full-width bar is drawn again and cut off at the fill's end. That keeps the left corners
    // identical to the track's, even for a very narrow fill, and the moving edge straight.
    list_.PushClipRect(topLeft(area), fillEnd, true);
    list_.AddRectFilled(topLeft(area), bottomRight(area), palette_.accent, rounding);
    list_.PopClipRect();
  }
  // The percentage in the foreground colour over the track, and in the accent's contrast
  // colour where it crosses the filled part.
  float pixelSize = metrics_.textSize();
  // Both text passes use the whole area, so the letters land on the same pixels and one that
  // crosses the edge changes colour partway.
  list_.PushClipRect(ImVec2(filled, area.y), bottomRight(area), true);
  drawLine(area, text, pixelSize, false, palette_.foreground, Align::center);
  list_.PopClipRect();
  list_.PushClipRect(topLeft(area), fillEnd, true);
  drawLine(area, text, pixelSize, false, palette_.onAccent, Align::center);
  list_.PopClipRect();
}

// Handles input and drawing together and returns true in the frame in which the button is
// activated, by mouse or by key.
bool ImGuiCanvas::drawButton(const Button& button) {
  const Rect& area = button.rect();
  // ImGui asserts on an invisible button of zero size, so areas under one pixel are skipped, input
  // included.
  if (area.width < 1 || area.height < 1) return false;
  bool enabled = button.enabled();
  bool clicked = false;
  bool hovered = false;
  bool held = false;
  // A disabled button creates no ImGui item, so it cannot be hovered or clicked and the keyboard
  // passes over it.
  if (enabled) {
    ImGui::SetCursorScreenPos(topLeft(area));
    // The items share one label; the button's address keeps their IDs apart.
    ImGui::PushID(&button);
    clicked = ImGui::InvisibleButton("button", ImVec2(area.width, area.height));
    hovered = ImGui::IsItemHovered();
    // Dragging the pointer off a pressed button makes it look released, matching ImGui, which
    // reports no click when the release happens elsewhere.
    held = ImGui::IsItemActive() && hovered;
    ImGui::PopID();
    focusOrder_.push_back(&button);
  }

  FocusState& focus = window_.focus();
  bool focused = enabled && focus.focused == &button;
  bool keyed = focused && focus.activate;
  if (focused && focus.keyHeld) held = true;
  // This comes after focused was computed, so a clicked button is treated as focused from the next
  // frame on.
  if (clicked) focus.focused = &button;

  ImU32 face = !enabled  ? palette_.disabledFace
               : held    ? palette_.facePressed
               : hovered ? palette_.faceHovered
                         : palette_.face;
  float rounding = metrics_.pixels(buttonRoundingUnits);
  // Whole pixels, at least one: a scale of 1.5 gives 1, a scale of 2 gives 2.
  float line = std::max(1.0f, std::floor(window_.scale()));
  list_.AddRectFilled(topLeft(area), bottomRight(area), face, rounding);
  // Strokes are centred on their path, so moving it in by half a line keeps the border inside the
  // area.
  ImVec2 half(line / 2, line / 2);
  list_.AddRect(topLeft(area) + half, bottomRight(area) - half, palette_.border, rounding, 0, line);
  if (focused && focus.ringVisible) {
    // A stroke 2 lines thick, centred 2 lines in, covers 1 to 3 lines from the edge and so begins
    // where the border ends.
    ImVec2 in(2 * line, 2 * line);
    list_.AddRect(topLeft(area) + in, bottomRight(area) - in, palette_.accent,
                  std::max(0.0f, rounding - line), 0, 2 * line);
  }

  ImU32 ink = enabled ? palette_.foreground : palette_.disabledText;
  if (button.icon() == Icon::mediaPlay) drawPlayIcon(button.iconArea(), ink);
  drawLine(button.captionArea(), button.caption(), button.pixelSize(), false, ink, Align::leading);
  return enabled && (clicked || keyed);
}

// A triangle pointing right, centred in its square.
void ImGuiCanvas::drawPlayIcon(const Rect& area, ImU32 color) {
  // Only the width is used. A side of 20 gives a left edge at x 4 from y 2.4 to 17.6 and a tip at
  // 17.6, 10.
  float side = area.width;
  ImVec2 origin = topLeft(area);
  list_.AddTriangleFilled(origin + ImVec2(0.2f * side, 0.12f * side),
                          origin + ImVec2(0.2f * side, 0.88f * side),
                          origin + ImVec2(0.88f * side, 0.5f * side), color);
}

}  // namespace toolkit::internal
