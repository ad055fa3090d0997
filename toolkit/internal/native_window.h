#pragma once
// The main thread's side of a window: the GLFW window with its OpenGL 2.1 context, its own
// Dear ImGui context, glyph atlas and picture textures, keyboard focus, and when to draw.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "toolkit/app.h"
#include "toolkit/geometry.h"
#include "toolkit/layout.h"
#include "toolkit/theme.h"
#include "toolkit/widget.h"

struct GLFWwindow;
struct ImGuiContext;
struct ImFont;

namespace toolkit {
class Button;
class Picture;
}  // namespace toolkit

namespace toolkit::internal {

// Keyboard focus among the window's enabled buttons, in drawing order.
struct FocusState {
  const Button* focused = nullptr;
  bool ringVisible = false;          // only after the keyboard was used
  int pendingMoves = 0;              // +1 next, −1 previous
  bool activate = false;             // Enter or Space pressed
  bool keyHeld = false;              // Space held: the focused button looks pressed
  std::vector<const Button*> order;  // last frame's enabled buttons
};

// A font of the atlas: pixel size and bold.
using FontKey = std::pair<int, bool>;
using FontKeys = std::set<FontKey>;

class NativeWindow {
 public:
  // Made hidden, at the requested size (units) or the content's minimum when larger.
  NativeWindow(const std::string& title, Size requestedUnits, std::shared_ptr<Widget> content,
               bool dark);
  ~NativeWindow();
  NativeWindow(const NativeWindow&) = delete;
  NativeWindow& operator=(const NativeWindow&) = delete;

  // Why the window could not be made; nothing when it was.
  std::optional<DisplayFailure> failure() const { return failure_; }
  void setContent(std::shared_ptr<Widget> content);
  void resize(Size requestedUnits);
  void show();
  void hide();
  bool visible() const { return visible_; }

  // Something the window shows has changed: lay out again and draw.
  void invalidate();
  // Whether drawIfNeeded would draw now.
  bool frameDue() const { return visible_ && (layoutDue_ || framesDue_ > 0); }
  // Draws a frame when one is due; true while more frames are wanted.
  bool drawIfNeeded();
  Image capture();
  std::uint64_t framesDrawn() const { return framesDrawn_; }
  // Of those, the frames that the windowing system asked for: input, the window uncovered,
  // resized or moved to another scale. Other programs' windows alone can cause many of these.
  std::uint64_t framesForEvents() const { return framesForEvents_; }

  // Called by the close callback, in place of closing.
  void onCloseRequest(std::function<void()> handler) { onCloseRequest_ = std::move(handler); }
  // A window must not be destroyed inside its own callbacks: closing is marked, and the loop
  // closes marked windows once the events are handled.
  void markForClosing() { markedForClosing_ = true; }
  bool markedForClosing() const { return markedForClosing_; }

  float scale() const { return scale_; }
  // The window's size as the windowing system has it now.
  Size size() const;
  Size minimum() const { return minimum_; }

  // For the canvas.
  ImFont* font(float pixelSize, bool bold);
  // The texture of a loaded picture, uploaded on first use.
  unsigned textureFor(const Picture& picture);
  FocusState& focus() { return focus_; }
  bool dark() const { return dark_; }

 private:
  static NativeWindow* from(GLFWwindow* handle);
  template <auto forward, class... Args>
  static void forwardInput(GLFWwindow* handle, Args... args);
  bool createHandle(const std::string& title, Size requestedUnits);
  void setUpImGui();
  void centreOnScreen();
  void installCallbacks();
  void useContext();
  void layoutPass();
  WindowLayout measureAndLayout(Size current, FontKeys& used, bool& missing);
  void buildFonts(const FontKeys& keys);
  void render(Image* capture);
  void buildFrame();
  Image readBack(int width, int height);
  void moveFocus();
  void wantFrames(int frames);
  // The same, asked for by the windowing system.
  void eventWantsFrames(int frames);
  void onKey(int key, int action, int mods);
  void rescale(float scale);

  GLFWwindow* handle_ = nullptr;
  std::optional<DisplayFailure> failure_;
  ImGuiContext* imgui_ = nullptr;
  std::shared_ptr<Widget> content_;
  bool dark_;
  bool visible_ = false;
  bool markedForClosing_ = false;
  std::function<void()> onCloseRequest_;
  bool layoutDue_ = true;
  int framesDue_ = 0;
  int eventFramesDue_ = 0;  // of framesDue_, those an event asked for
  std::uint64_t framesDrawn_ = 0;
  std::uint64_t framesForEvents_ = 0;
  float scale_ = 1;
  Size size_;
  Size minimum_;
  Size limits_;
  std::map<FontKey, ImFont*> fonts_;
  std::unordered_map<std::uint64_t, unsigned> textures_;
  FocusState focus_;
};

}  // namespace toolkit::internal
