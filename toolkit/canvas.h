#pragma once
// What widgets draw with. The window implements it on the GPU; widgets never see the
// drawing library.

#include <optional>
#include <string_view>

#include "toolkit/geometry.h"

namespace toolkit {

class Button;
class Picture;

class Canvas {
 public:
  virtual ~Canvas() = default;

  // One line of text, vertically centred in area. No colour: the theme's foreground.
  virtual void drawText(const Rect& area, std::string_view text, float pixelSize, bool bold,
                        std::optional<Color> color, Align align) = 0;
  // Stretched over area, smoothly scaled. Draws nothing while the picture is not loaded.
  virtual void drawPicture(const Picture& picture, const Rect& area) = 0;
  // A track over the whole area, filled from the left over fraction × width, text centred.
  virtual void drawProgressBar(const Rect& area, double fraction, std::string_view text) = 0;
  // Draws the button with its hover, press, focus and disabled looks; true when the player
  // tapped it (pointer or keyboard) in this frame and it is enabled.
  virtual bool drawButton(const Button& button) = 0;
};

}  // namespace toolkit
