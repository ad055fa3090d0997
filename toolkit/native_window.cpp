/*
 * Runs one on-screen window: it creates the GLFW window and OpenGL context, lays out and draws the
 * widget content through Dear ImGui, and turns input into focus moves and frame requests.
 * Callbacks and content changes don't normally draw; they raise counters and flags that
 * drawIfNeeded later consumes, while the refresh callback draws at once. A frame passes through
 * render, which settles layout and fonts first, then builds the ImGui frame and swaps buffers.
 * GLFW, OpenGL and ImGui each have a current context shared by all windows, so work on a window
 * must select its own first.
 */
#include "toolkit/internal/native_window.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl2.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "toolkit/internal/fonts.h"
#include "toolkit/internal/imgui_canvas.h"
#include "toolkit/widgets.h"

// OpenGL 1.2 and 1.4 names that Windows' gl.h (OpenGL 1.1) lacks.
#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F
#endif
#ifndef GL_GENERATE_MIPMAP
#define GL_GENERATE_MIPMAP 0x8191
#endif

namespace toolkit::internal {

namespace {

// After input: the press, the release and the hover state that follows each take a frame. A
// change of what the window shows takes one.
constexpr int inputFrames = 3;
constexpr int changeFrames = 1;

float primaryMonitorScale() {
  float x = 1;
  float y = 1;
  if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(monitor, &x, &y);
  // Stays 1 when there is no monitor. Only the horizontal scale is used, here and in the
  // callbacks.
  return x > 0 ? x : 1;
}

// Each side is at least 1 because GLFW refuses to create a window with a zero width or height.
Size pixelsOf(Size units, float scale) {
  Metrics metrics(scale, nullptr);
  return {std::max(1.0f, metrics.pixels(units.width)),
          std::max(1.0f, metrics.pixels(units.height))};
}

// Halves a picture until the GPU takes it; only absurdly large pictures need this.
Image halved(const Image& image) {
  // Each output byte is the mean of a 2x2 block, at most 4 * 255 / 4 = 255, so it fits. An odd
  // size rounds down: width 5 becomes 2, made from columns 0 to 3.
  Image half;
  half.width = std::max(1, image.width / 2);
  half.height = std::max(1, image.height / 2);
  // Where channel c of pixel (x, y) is in an image's bytes.
  auto byteOf = [](const Image& of, int x, int y, int c) {
    return (static_cast<std::size_t>(y) * static_cast<std::size_t>(of.width) +
            static_cast<std::size_t>(x)) *
               4 +
           static_cast<std::size_t>(c);
  };
  // The offset of the first pixel below the last row equals the buffer's length: a 3x2 half gives
  // 2 * 3 * 4 = 24 bytes.
  half.rgba.resize(byteOf(half, 0, half.height, 0));
  for (int y = 0; y < half.height; ++y) {
    for (int x = 0; x < half.width; ++x) {
      for (int c = 0; c < 4; ++c) {
        int sum = 0;
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx) {
            // The clamp matters when a side is 1 pixel long: the half keeps that side at 1, and
            // the block's second sample would lie outside the image.
            int sx = std::min(image.width - 1, 2 * x + dx);
            int sy = std::min(image.height - 1, 2 * y + dy);
            sum += image.rgba[byteOf(image, sx, sy, c)];
          }
        }
        half.rgba[byteOf(half, x, y, c)] = static_cast<std::uint8_t>(sum / 4);
      }
    }
  }
  return half;
}

GLuint upload(const Image& picture);

void setClearColor(ImU32 color) {
  ImVec4 c = ImGui::ColorConvertU32ToFloat4(color);
  glClearColor(c.x, c.y, c.z, c.w);
}

}  // namespace

// The order matters: ImGui's backends need the window and its context, the callbacks use the ImGui
// context, the layout builds fonts in it, and centring needs the size that the layout settles. If
// no window could be made, handle_ stays null and failure_ says why.
NativeWindow::NativeWindow(const std::string& title, Size requestedUnits,
                           std::shared_ptr<Widget> content, bool dark)
    : content_(std::move(content)), dark_(dark) {
  if (!createHandle(title, requestedUnits)) return;
  setUpImGui();
  installCallbacks();
  layoutPass();
  centreOnScreen();
}

// Hidden, with an OpenGL 2.1 context, at the requested size for the display it lands on.
bool NativeWindow::createHandle(const std::string& title, Size requestedUnits) {
  // A guess, since the window's own scale can be asked only once it exists; it is corrected below
  // if the window landed on a display with another scale.
  scale_ = primaryMonitorScale();
  Size initial = pixelsOf(requestedUnits, scale_);
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
  glfwGetError(nullptr);  // only this call's failure counts below
  handle_ = glfwCreateWindow(static_cast<int>(initial.width), static_cast<int>(initial.height),
                             title.c_str(), nullptr, nullptr);
  if (!handle_) {
    // The error callback has written GLFW's own description to standard error.
    int code = glfwGetError(nullptr);
    bool noContext = code == GLFW_VERSION_UNAVAILABLE || code == GLFW_API_UNAVAILABLE;
    failure_ = noContext ? DisplayFailure::openGL21 : DisplayFailure::window;
    return false;
  }
  // The callbacks find their NativeWindow through this pointer, so it must be set before they are
  // installed.
  glfwSetWindowUserPointer(handle_, this);
  float x = 1;
  float y = 1;
  glfwGetWindowContentScale(handle_, &x, &y);
  if (x > 0 && x != scale_) {
    scale_ = x;
    initial = pixelsOf(requestedUnits, scale_);
    glfwSetWindowSize(handle_, static_cast<int>(initial.width), static_cast<int>(initial.height));
  }
  glfwMakeContextCurrent(handle_);
  // Applies to the current context, hence after making it current; buffer swaps then wait for the
  // display's refresh.
  glfwSwapInterval(1);
  return true;
}

void NativeWindow::setUpImGui() {
  imgui_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(imgui_);
  ImGuiIO& io = ImGui::GetIO();
  // With null names ImGui keeps no settings or log file on disk.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowPadding = ImVec2(0, 0);
  style.WindowBorderSize = 0;
  style.WindowRounding = 0;
  // Our own callbacks pick this window's ImGui context before forwarding to the backend.
  ImGui_ImplGlfw_InitForOpenGL(handle_, false);
  ImGui_ImplOpenGL2_Init();
}

void NativeWindow::centreOnScreen() {
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  if (!monitor) return;
  int x, y, width, height;
  glfwGetMonitorWorkarea(monitor, &x, &y, &width, &height);
  // A window larger than the work area starts at its top left corner instead of beyond it. With
  // 1920 pixels of width and a window of 800, the left edge is 560 in.
  glfwSetWindowPos(handle_, x + std::max(0, (width - static_cast<int>(size_.width)) / 2),
                   y + std::max(0, (height - static_cast<int>(size_.height)) / 2));
}

NativeWindow::~NativeWindow() {
  // Without a handle the constructor stopped before making anything else, so there is nothing to
  // release.
  if (!handle_) return;
  // Deleting textures and shutting down the renderer need this window's OpenGL context. The
  // backends go before the ImGui context they are attached to, and the GLFW window, which owns the
  // OpenGL context, goes last.
  useContext();
  for (auto& [id, texture] : textures_) {
    GLuint name = texture;
    glDeleteTextures(1, &name);
  }
  ImGui_ImplOpenGL2_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext(imgui_);
  glfwDestroyWindow(handle_);
}

NativeWindow* NativeWindow::from(GLFWwindow* handle) {
  return static_cast<NativeWindow*>(glfwGetWindowUserPointer(handle));
}

void NativeWindow::useContext() {
  if (glfwGetCurrentContext() != handle_) glfwMakeContextCurrent(handle_);
  ImGui::SetCurrentContext(imgui_);
}

// The ImGui backend's callbacks act on the current ImGui context, which may belong to another
// window: switch to this window's first.
template <auto forward, class... Args>
void NativeWindow::forwardInput(GLFWwindow* handle, Args... args) {
  NativeWindow* self = from(handle);
  ImGui::SetCurrentContext(self->imgui_);
  forward(handle, args...);
  self->eventWantsFrames(inputFrames);
}

void NativeWindow::installCallbacks() {
  glfwSetWindowCloseCallback(handle_, [](GLFWwindow* handle) {
    // GLFW has already set the close flag when it calls this. Clearing it leaves the decision to
    // the handler; without a handler the window stays open.
    glfwSetWindowShouldClose(handle, GLFW_FALSE);
    NativeWindow* self = from(handle);
    if (self->onCloseRequest_) self->onCloseRequest_();
  });
  glfwSetWindowSizeCallback(handle_, [](GLFWwindow* handle, int, int) {
    NativeWindow* self = from(handle);
    self->invalidate();
    self->eventWantsFrames(changeFrames);
  });
  glfwSetWindowContentScaleCallback(handle_, [](GLFWwindow* handle, float x, float) {
    NativeWindow* self = from(handle);
    self->rescale(x);
    self->eventWantsFrames(changeFrames);
  });
  // Also called while Windows runs its own loop during a live resize: draw right here.
  glfwSetWindowRefreshCallback(handle_, [](GLFWwindow* handle) {
    NativeWindow* self = from(handle);
    // drawIfNeeded returns early unless a frame is due, so the request has to come first.
    self->eventWantsFrames(1);
    self->drawIfNeeded();
  });
  glfwSetCursorPosCallback(handle_, [](GLFWwindow* handle, double, double) {
    from(handle)->eventWantsFrames(inputFrames);
  });
  glfwSetWindowFocusCallback(handle_, forwardInput<ImGui_ImplGlfw_WindowFocusCallback, int>);
  glfwSetCursorEnterCallback(handle_, forwardInput<ImGui_ImplGlfw_CursorEnterCallback, int>);
  glfwSetScrollCallback(handle_, forwardInput<ImGui_ImplGlfw_ScrollCallback, double, double>);
  glfwSetCharCallback(handle_, forwardInput<ImGui_ImplGlfw_CharCallback, unsigned int>);
  glfwSetMouseButtonCallback(handle_, [](GLFWwindow* handle, int button, int action, int mods) {
    // A click hides the focus ring but keeps the focus; the next keyboard move shows it again.
    from(handle)->focus_.ringVisible = false;
    forwardInput<ImGui_ImplGlfw_MouseButtonCallback>(handle, button, action, mods);
  });
  glfwSetKeyCallback(handle_, [](GLFWwindow* handle, int key, int scancode, int action, int mods) {
    from(handle)->onKey(key, action, mods);
    forwardInput<ImGui_ImplGlfw_KeyCallback>(handle, key, scancode, action, mods);
  });
}

// Only records what was pressed: moveFocus and the buttons act on it in the next frame, which the
// key callback requests. Repeats of a held key reach the switch too, so holding Tab or an arrow
// keeps moving, while Enter and Space test for GLFW_PRESS and so activate once per press.
void NativeWindow::onKey(int key, int action, int mods) {
  if (action == GLFW_RELEASE) {
    if (key == GLFW_KEY_SPACE) focus_.keyHeld = false;
    return;
  }
  switch (key) {
    case GLFW_KEY_TAB: focus_.pendingMoves += (mods & GLFW_MOD_SHIFT) ? -1 : 1; break;
    case GLFW_KEY_DOWN:
    case GLFW_KEY_RIGHT: focus_.pendingMoves += 1; break;
    case GLFW_KEY_UP:
    case GLFW_KEY_LEFT: focus_.pendingMoves -= 1; break;
    case GLFW_KEY_ENTER:
    case GLFW_KEY_KP_ENTER:
      if (action == GLFW_PRESS && focus_.focused) focus_.activate = true;
      break;
    case GLFW_KEY_SPACE:
      if (action == GLFW_PRESS && focus_.focused) {
        focus_.activate = true;
        focus_.keyHeld = true;
      }
      break;
    default: break;
  }
}

// Applies all moves gathered since the last frame at once, against the buttons that frame drew.
// Moves are used up even when there was no button to go to, so they can't take effect later.
void NativeWindow::moveFocus() {
  int moves = focus_.pendingMoves;
  focus_.pendingMoves = 0;
  const auto& order = focus_.order;
  if (moves == 0 || order.empty()) return;
  auto at = std::find(order.begin(), order.end(), focus_.focused);
  int count = static_cast<int>(order.size());
  // With nothing focused, the start is chosen so that one step forward lands on the first button
  // (-1 + 1 = 0) and one step back on the last (0 - 1 wraps round).
  int index = at != order.end() ? static_cast<int>(at - order.begin()) : (moves > 0 ? -1 : 0);
  // The remainder of a negative number is negative in C++, so count is added before the second
  // remainder. With 3 buttons, going back from index 0 gives -1, then 2, the last one.
  index = ((index + moves) % count + count) % count;
  focus_.focused = order[static_cast<std::size_t>(index)];
  focus_.ringVisible = true;
}

void NativeWindow::setContent(std::shared_ptr<Widget> content) {
  content_ = std::move(content);
  invalidate();
}

void NativeWindow::resize(Size requestedUnits) {
  Size wanted = pixelsOf(requestedUnits, scale_);
  // The minimum comes from the last layout; the one requested below measures again at the new
  // size.
  glfwSetWindowSize(handle_, static_cast<int>(std::max(wanted.width, minimum_.width)),
                    static_cast<int>(std::max(wanted.height, minimum_.height)));
  invalidate();
}

void NativeWindow::rescale(float scale) {
  if (scale <= 0 || scale == scale_) return;
  float ratio = scale / scale_;
  scale_ = scale;
  // Rounded up so that no fraction of a pixel is lost: a width of 301 going from scale 1 to 1.25
  // is 376.25 and becomes 377. The layout that follows asks for fonts at the new scale.
  glfwSetWindowSize(handle_, static_cast<int>(std::ceil(size_.width * ratio)),
                    static_cast<int>(std::ceil(size_.height * ratio)));
  invalidate();
}

void NativeWindow::show() {
  // The first frame is drawn before the window appears, so it never shows stale content.
  layoutDue_ = true;
  // Calls render directly, because drawIfNeeded skips a window that isn't visible yet.
  render(nullptr);
  glfwShowWindow(handle_);
  visible_ = true;
  // A refresh callback that arrives while visible_ is still false draws nothing, so one more frame
  // is requested now.
  wantFrames(changeFrames);
}

void NativeWindow::hide() {
  glfwHideWindow(handle_);
  visible_ = false;
}

void NativeWindow::invalidate() {
  layoutDue_ = true;
  wantFrames(changeFrames);
}

void NativeWindow::wantFrames(int frames) {
  // Requests overlap and don't add up: a hundred mouse moves between two draws still cost
  // inputFrames frames, not three hundred.
  framesDue_ = std::max(framesDue_, frames);
}

void NativeWindow::eventWantsFrames(int frames) {
  wantFrames(frames);
  // Raised together with framesDue_ and lowered with it in drawIfNeeded, so it never exceeds
  // framesDue_.
  eventFramesDue_ = std::max(eventFramesDue_, frames);
}

Size NativeWindow::size() const {
  int width = 0;
  int height = 0;
  glfwGetWindowSize(handle_, &width, &height);
  return {static_cast<float>(width), static_cast<float>(height)};
}

bool NativeWindow::drawIfNeeded() {
  if (!visible_ || (!layoutDue_ && framesDue_ == 0)) return false;
  if (glfwGetWindowAttrib(handle_, GLFW_ICONIFIED)) {
    // Requests made while iconified are dropped, but layoutDue_ is kept, so the window lays out
    // and draws once it is back.
    framesDue_ = 0;
    eventFramesDue_ = 0;
    return false;
  }
  std::uint64_t before = framesDrawn_;
  render(nullptr);
  // A due layout can bring a draw with no frame counted, hence the floor at 0.
  framesDue_ = std::max(0, framesDue_ - 1);
  if (eventFramesDue_ > 0) {
    // A frame the event asked for; queued changes it shows would not have cost one more.
    if (framesDrawn_ != before) ++framesForEvents_;
    --eventFramesDue_;
  }
  return framesDue_ > 0;
}

ImFont* NativeWindow::font(float pixelSize, bool bold) {
  // Sizes are cut to whole pixels, as in the keys measureAndLayout notes: 14.6 finds the font
  // built at 14. Null means that the atlas has no such font yet.
  auto found = fonts_.find({static_cast<int>(pixelSize), bold});
  return found != fonts_.end() ? found->second : nullptr;
}

// Lays out with the fonts at hand, noting in used every font the text asked for; missing tells
// that the atlas lacked one, so the sizes are not to be trusted yet.
WindowLayout NativeWindow::measureAndLayout(Size current, FontKeys& used, bool& missing) {
  missing = false;
  Metrics metrics(scale_, [&](std::string_view text, float pixelSize, bool bold) -> float {
    FontKey key{static_cast<int>(pixelSize), bold};
    used.insert(key);
    ImFont* found = font(pixelSize, bold);
    if (!found) {
      missing = true;
      return 0;
    }
    // Measures one unwrapped line at the size the font was built for, not at the fractional size
    // requested.
    return found->CalcTextSizeA(found->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size())
        .x;
  });
  // The progress bar and buttons draw at the theme's text size even when nothing measures it.
  used.insert({static_cast<int>(metrics.textSize()), false});
  return layoutWindow(content_.get(), current, metrics);
}

void NativeWindow::layoutPass() {
  int width = 0;
  int height = 0;
  glfwGetWindowSize(handle_, &width, &height);
  // layoutDue_ stays set on this path, so a later render tries again.
  if (width <= 0 || height <= 0) return;  // iconified: wait until it comes back
  Size current{static_cast<float>(width), static_cast<float>(height)};
  FontKeys used;
  bool missing = false;
  // The first pass finds out which fonts the content needs. If the atlas lacks one, or holds one
  // no longer used, it is rebuilt with exactly that set and a second pass measures with real
  // glyphs; in the first pass text in a lacking font has width 0.
  WindowLayout result = measureAndLayout(current, used, missing);
  FontKeys built;
  for (auto& [key, font] : fonts_) built.insert(key);
  if (missing || built != used) {
    buildFonts(used);
    used.clear();
    result = measureAndLayout(current, used, missing);
  }
  minimum_ = result.minimum;
  if (minimum_ != limits_) {
    glfwSetWindowSizeLimits(handle_, static_cast<int>(minimum_.width),
                            static_cast<int>(minimum_.height), GLFW_DONT_CARE, GLFW_DONT_CARE);
    limits_ = minimum_;
  }
  // Grows to the minimum, never shrinks back by itself.
  if (result.size != current) {
    glfwSetWindowSize(handle_, static_cast<int>(result.size.width),
                      static_cast<int>(result.size.height));
  }
  size_ = result.size;
  // Cleared last: a size callback that runs inside glfwSetWindowSize above calls invalidate, and
  // the layout already done covers that change.
  layoutDue_ = false;
}

void NativeWindow::buildFonts(const FontKeys& keys) {
  useContext();
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  // Clearing the atlas destroys its fonts, so the pointers in fonts_ must go with it.
  atlas.Clear();
  fonts_.clear();
  for (const FontKey& key : keys) {
    const FontFile& file = themeFont(key.second);
    ImFontConfig config;
    // The font bytes belong to themeFont, which keeps them for the whole process and shares them
    // between windows; an owning atlas would free them.
    config.FontDataOwnedByAtlas = false;
    config.OversampleH = 2;
    config.OversampleV = 1;
    fonts_[key] = atlas.AddFontFromMemoryTTF(
        const_cast<unsigned char*>(file.data), static_cast<int>(file.size),
        static_cast<float>(key.first), &config, reinterpret_cast<const ImWchar*>(glyphRanges()));
  }
  atlas.Build();
  // The renderer uploads the new atlas at the next frame.
  ImGui_ImplOpenGL2_DestroyFontsTexture();
}

// Needs this window's OpenGL context current. Textures are kept by picture id until the window is
// destroyed, and each window uploads its own because the contexts share nothing. A picture without
// an image gives 0, which isn't stored, so the next call looks again.
unsigned NativeWindow::textureFor(const Picture& picture) {
  auto found = textures_.find(picture.id());
  if (found != textures_.end()) return found->second;
  if (!picture.image()) return 0;
  unsigned texture = upload(*picture.image());
  textures_[picture.id()] = texture;
  return texture;
}

namespace {

// Smooth both ways: bilinear when stretched, mipmapped when the window is smaller.
GLuint upload(const Image& picture) {
  GLint largest = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &largest);
  const Image* image = &picture;
  Image fitted;
  // With a limit of 4096, a 10000x3000 picture becomes 5000x1500, then 2500x750. The test for
  // largest > 0 keeps the loop from running forever if the query gave no limit, as a side never
  // falls below 1.
  while (largest > 0 && std::max(image->width, image->height) > largest) {
    fitted = halved(*image);
    image = &fitted;
  }
  GLuint texture = 0;
  glGenTextures(1, &texture);
  GLint previous = 0;
  // An upload can happen in the middle of drawing, on a picture's first use, so the binding found
  // here is put back at the end.
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Must be set before glTexImage2D, which then fills the smaller levels as well. Without them the
  // mipmapped filter above would leave the texture incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_GENERATE_MIPMAP, GL_TRUE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image->width, image->height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               image->rgba.data());
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  return texture;
}

}  // namespace

void NativeWindow::render(Image* capture) {
  useContext();
  // The layout may rebuild the font atlas, which must not change between ImGui's NewFrame and
  // Render, so it comes before buildFrame.
  if (layoutDue_) layoutPass();
  if (fonts_.empty()) return;  // iconified before the first layout
  buildFrame();
  int width = 0;
  int height = 0;
  // The viewport is in framebuffer pixels, which on some systems differ from the window's size.
  glfwGetFramebufferSize(handle_, &width, &height);
  glViewport(0, 0, width, height);
  setClearColor(palette(dark_).background);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
  // Read before the swap, after which the back buffer's contents are undefined.
  if (capture) *capture = readBack(width, height);
  glfwSwapBuffers(handle_);
  ++framesDrawn_;
}

// One ImGui frame: the content drawn on a borderless ImGui window that covers ours.
void NativeWindow::buildFrame() {
  ImGui_ImplOpenGL2_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  // Before the content is drawn, so that the buttons show the new focus in this very frame.
  moveFocus();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::Begin("##content", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav |
                   ImGuiWindowFlags_NoScrollWithMouse);
  ImGuiCanvas canvas(*this, *ImGui::GetWindowDrawList());
  if (content_ && content_->visible()) content_->draw(canvas);
  // Taken after drawing, for the next frame's moveFocus; it is empty when no content was drawn.
  focus_.order = canvas.focusOrder();
  // An activation lasts one frame, whether or not a button took it; otherwise one press would
  // activate again in the next frame.
  focus_.activate = false;
  ImGui::End();
  ImGui::Render();
}

// The back buffer's pixels, rows top to bottom.
Image NativeWindow::readBack(int width, int height) {
  Image image;
  image.width = width;
  image.height = height;
  image.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  std::vector<std::uint8_t> rows(image.rgba.size());
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
  std::size_t stride = static_cast<std::size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {  // OpenGL's rows run bottom to top
    // With 3 rows, output row 0 is copied from row 2, row 1 from row 1 and row 2 from row 0.
    std::copy_n(rows.data() + static_cast<std::size_t>(height - 1 - y) * stride, stride,
                image.rgba.data() + static_cast<std::size_t>(y) * stride);
  }
  return image;
}

Image NativeWindow::capture() {
  Image image;
  // Draws whether or not the window is visible or a frame is due, and counts in framesDrawn_. The
  // image stays empty if render returns before drawing.
  render(&image);
  return image;
}

}  // namespace toolkit::internal
