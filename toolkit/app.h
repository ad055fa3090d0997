#pragma once
// The application object and its windows.
//
// Threads. The thread that creates the App is its main thread: run() must be called there, and
// it does all native window work. Every other call may come from any thread; window calls are
// posted to the main thread in the order they are made. Each window has one action worker, a
// thread of its own that runs the window's tap and close-request actions one after another in
// arrival order. Quitting ends the loop without waiting for any other thread; threads still
// running then must not keep the process alive (see exitProcess).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "toolkit/geometry.h"
#include "toolkit/widget.h"

namespace toolkit {

namespace internal {
class Core;
class ActionQueue;
struct NativeWindow;
}  // namespace internal

class Window;

// Why the application could not show a window.
enum class DisplayFailure {
  windowingSystem,  // the windowing system did not start (no display to connect to, say)
  openGL21,         // the graphics driver gives no OpenGL 2.1 context
  window,           // the window could not be made for another reason
};

class App {
 public:
  // One App per process at a time; another may be created once this one is gone.
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // False when the windowing system could not be started (no display): run() then returns at
  // once. A diagnostic has gone to standard error.
  bool ready() const;

  // Main thread, once run() has returned: what kept a window from being shown, if anything did.
  // A window that cannot be made ends the loop as quitting does, since nothing would be left
  // for the player to see or close; a diagnostic has gone to standard error.
  std::optional<DisplayFailure> displayFailure() const;

  // Any thread. The native window is made on the main thread when it is first shown.
  std::shared_ptr<Window> newWindow(const std::string& title);

  // Main thread: runs the event loop until the application quits or its last shown window
  // closes. Then every window is closed.
  void run();

  // Any thread, any number of times; the first request closes every window, hidden ones too,
  // and ends the loop.
  void quit();

  // Any thread: runs task on the main thread, after everything posted before it.
  void post(std::function<void()> task);
  // Like post, then waits until task has run. False (task dropped) when the loop ended first.
  // On the main thread itself it cannot wait, so it only posts and returns false.
  bool runOnMain(std::function<void()> task);

 private:
  std::shared_ptr<internal::Core> core_;
};

class Window : public std::enable_shared_from_this<Window> {
 public:
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Any thread; each call is carried out on the main thread in the order made.
  // The size asked for, in units. The window is never smaller than its content needs.
  void resize(float widthUnits, float heightUnits);
  void setContent(std::shared_ptr<Widget> content);
  // Returns at once; the window appears shortly after.
  void show();
  // From any thread but the main one, returns only once the window is hidden (or the loop has
  // ended).
  void hide();
  // From then on a close request runs action on the window's action worker instead of
  // closing the window.
  void interceptClose(std::function<void()> action);
  // A close request, as when the player uses the title bar's close control.
  void requestClose();
  // Runs action on the window's action worker after the taps and close requests that reached
  // the main thread before this call.
  void queueAction(std::function<void()> action);

  // Main thread: show(), then run the application's event loop.
  void showAndRun();

  // Any thread: whether the window is on screen now.
  bool isShown() const { return shown_.load(); }

  // Main thread.
  const std::string& title() const { return title_; }
  bool closed() const { return closed_; }
  float scale() const;
  // The window's size in pixels, and its current minimum (content minimum plus inset).
  Size size() const;
  Size minimumSize() const;
  // Draws a frame and returns its pixels; empty while the window is not shown.
  Image screenshot();
  // How many frames the window has drawn so far, and how many of those the windowing system
  // asked for (input, the window uncovered or resized) rather than changes to what it shows.
  std::uint64_t framesDrawn() const;
  std::uint64_t framesForEvents() const;

 private:
  friend class App;
  friend class internal::Core;
  Window(std::shared_ptr<internal::Core> core, std::string title);
  void post(std::function<void()> task);

  // Main-thread parts, called by the posted tasks and by the loop.
  void showNow();
  void hideNow();
  void closeRequestNow(bool inCallback = false);
  void closeIfMarked();
  void closeNow();

  std::shared_ptr<internal::Core> core_;
  const std::string title_;
  std::shared_ptr<internal::ActionQueue> actions_;
  std::atomic<bool> shown_{false};

  // Main thread.
  Size requested_{0, 0};
  std::shared_ptr<Widget> content_;
  std::function<void()> closeAction_;
  bool closed_ = false;
  std::unique_ptr<internal::NativeWindow> native_;
};

// Flushes standard output and error, then ends the process with status without running
// destructors, so threads still blocked in downloads or waits cannot hold it up or crash it.
[[noreturn]] void exitProcess(int status);

}  // namespace toolkit
