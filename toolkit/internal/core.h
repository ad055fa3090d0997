#pragma once
// The application's shared core: the one queue of work for the main thread, the event loop
// and the registry of windows. Windows and posted work hold it, so it outlives the App object
// when other threads still have windows or widgets.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "toolkit/app.h"

namespace toolkit::internal {

class Core : public std::enable_shared_from_this<Core> {
 public:
  // Starts the windowing system on the calling thread, which becomes the main thread.
  Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The core of the App that exists now, if any; widgets post their changes to it.
  static std::shared_ptr<Core> current();
  static void setCurrent(std::shared_ptr<Core> core);

  bool ready() const { return ready_; }
  // Main thread.
  std::optional<DisplayFailure> displayFailure() const { return displayFailure_; }
  bool dark() const { return dark_; }
  bool onMainThread() const { return std::this_thread::get_id() == mainThread_; }

  // Any thread. False (task dropped) once the loop has ended. The loop takes the task at once.
  bool post(std::function<void()> task);
  // The same for a change to a widget. Changes are taken at most every changeInterval (all that
  // came meanwhile at once, in order), so that a task reporting thousands of steps costs the
  // main thread a few frames a second, not one frame each.
  bool postChange(std::function<void()> task);
  // Any thread but the main one: posts task and waits until it has run. False when the loop
  // ended before it ran.
  bool runAndWait(std::function<void()> task);
  // Any thread; the first call counts.
  void quit();

  // Main thread.
  void run();
  // Ends the loop and closes every window; also when the loop never ran. Idempotent.
  void shutDown();
  void addWindow(std::shared_ptr<Window> window);
  // A window closed without intercept: the loop ends when no window is left on screen.
  void windowClosed();
  // A window could not be made: the loop ends, and the first such failure is kept.
  void windowFailed(DisplayFailure failure);

 private:
  bool enqueue(std::function<void()> task, bool wakeNow);
  // Whether queued changes may be taken now: their interval has passed, or a window draws a
  // frame anyway.
  bool changesDue() const;
  // Runs the queued tasks; true when there were any. Only changes queued: runs them only when
  // changesDue.
  bool drain(bool changesDue);
  void drawWindows(bool& wantsMoreFrames);
  void handleCloseRequests();
  // Sleeps until an event, a task that wakes the loop, or the time to take queued changes.
  void waitForWork();

  bool ready_ = false;
  bool dark_ = false;
  std::optional<DisplayFailure> displayFailure_;
  std::thread::id mainThread_;
  std::atomic<bool> quitRequested_{false};

  std::mutex mutex_;
  std::condition_variable taskDone_;
  std::deque<std::function<void()>> tasks_;
  std::uint64_t posted_ = 0;
  std::uint64_t completed_ = 0;
  bool ended_ = false;
  bool wakePosted_ = false;  // the loop has been woken and has not drained since
  bool changesWake_ = true;  // a change may wake the loop (the last changes were taken long ago)

  // Main thread.
  bool ending_ = false;
  std::vector<std::shared_ptr<Window>> windows_;
  std::chrono::steady_clock::time_point lastTaken_;  // when queued tasks last ran
};

}  // namespace toolkit::internal
