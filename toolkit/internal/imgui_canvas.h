#pragma once
// The canvas on Dear ImGui's draw list, with the theme's light and dark palettes.

#include <imgui.h>

#include <vector>

#include "toolkit/canvas.h"
#include "toolkit/theme.h"

namespace toolkit::internal {

class NativeWindow;

struct Palette {
  ImU32 background;
  ImU32 foreground;
  ImU32 face;
  ImU32 faceHovered;
  ImU32 facePressed;
  ImU32 border;
  ImU32 disabledFace;
  ImU32 disabledText;
  ImU32 accent;
  ImU32 onAccent;
  ImU32 track;
};

const Palette& palette(bool dark);

class ImGuiCanvas : public Canvas {
 public:
  ImGuiCanvas(NativeWindow& window, ImDrawList& list);

  void drawText(const Rect& area, std::string_view text, float pixelSize, bool bold,
                std::optional<Color> color, Align align) override;
  void drawPicture(const Picture& picture, const Rect& area) override;
  void drawProgressBar(const Rect& area, double fraction, std::string_view text) override;
  bool drawButton(const Button& button) override;

  // The enabled buttons drawn, in order: where the keyboard moves the focus next frame.
  std::vector<const Button*> focusOrder() const { return focusOrder_; }

 private:
  void drawLine(const Rect& area, std::string_view text, float pixelSize, bool bold, ImU32 color,
                Align align);
  void drawPlayIcon(const Rect& area, ImU32 color);

  NativeWindow& window_;
  ImDrawList& list_;
  const Palette& palette_;
  Metrics metrics_;
  std::vector<const Button*> focusOrder_;
};

}  // namespace toolkit::internal
