#include "toolkit/internal/core.h"

#include <GLFW/glfw3.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/desktop.h"
#include "toolkit/app.h"
#include "toolkit/internal/native_window.h"
#include "toolkit/widget.h"

namespace toolkit::internal {

namespace {

// Kept for the whole process: background threads may still ask for it while it ends.
struct CurrentCore {
  std::mutex mutex;
  std::shared_ptr<Core> core;
};

CurrentCore& currentCore() {
  // process-wide state: listed in docs/architecture.md ("Process-wide state").
  static auto* slot = new CurrentCore;
  return *slot;
}

void reportGLFWError(int code, const char* description) {
  std::fprintf(stderr, "toolkit: GLFW error 0x%x: %s\n", code, description);
}

}  // namespace

Core::Core() : mainThread_(std::this_thread::get_id()) {
  glfwSetErrorCallback(reportGLFWError);
  ready_ = glfwInit() == GLFW_TRUE;
  if (!ready_) displayFailure_ = DisplayFailure::windowingSystem;
  // glfwTerminate frees XInput while a thread of XInput's may still run (see the platform note).
  if (ready_) platform::keepInputLibraryLoaded();
  dark_ = platform::prefersDarkTheme();
}

std::shared_ptr<Core> Core::current() {
  std::lock_guard lock(currentCore().mutex);
  return currentCore().core;
}

void Core::setCurrent(std::shared_ptr<Core> core) {
  std::lock_guard lock(currentCore().mutex);
  currentCore().core = std::move(core);
}

bool Core::post(std::function<void()> task) {
  return enqueue(std::move(task), true);
}

bool Core::postChange(std::function<void()> task) {
  return enqueue(std::move(task), false);
}

bool Core::enqueue(std::function<void()> task, bool wakeNow) {
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  tasks_.push_back(std::move(task));
  ++posted_;
  // One wake-up per batch: the main thread takes the whole queue at once. A change that may
  // not wake the loop is taken when the loop wakes for the changes that came before it.
  if (!wakePosted_ && (wakeNow || changesWake_)) {
    wakePosted_ = true;
    // Under the lock, so it cannot race with glfwTerminate at the loop's end.
    if (ready_) glfwPostEmptyEvent();
  }
  return true;
}

bool Core::runAndWait(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (ended_) return false;
  tasks_.push_back(std::move(task));
  std::uint64_t ticket = ++posted_;
  if (!wakePosted_) {
    wakePosted_ = true;
    if (ready_) glfwPostEmptyEvent();
  }
  taskDone_.wait(lock, [&] { return completed_ >= ticket || ended_; });
  return completed_ >= ticket;
}

void Core::quit() {
  if (quitRequested_.exchange(true)) return;
  post([this] { ending_ = true; });
}

void Core::addWindow(std::shared_ptr<Window> window) {
  windows_.push_back(std::move(window));
}

void Core::run() {
  if (!onMainThread()) {
    std::fprintf(stderr, "toolkit: App::run must be called on the thread that made the App\n");
    std::abort();
  }
  while (ready_ && !ending_) {
    bool changed = drain(changesDue());
    handleCloseRequests();
    if (ending_) break;
    bool wantsMoreFrames = false;
    if (changed) {
      // A change may alter any window's minimum size; laying out is cheap.
      for (auto& window : windows_) {
        if (window->native_) window->native_->invalidate();
      }
    }
    drawWindows(wantsMoreFrames);
    // Idle means asleep: only events and posted work wake the loop.
    if (wantsMoreFrames) {
      glfwPollEvents();
    } else {
      waitForWork();
    }
    handleCloseRequests();
  }
  shutDown();
}

bool Core::changesDue() const {
  if (std::chrono::steady_clock::now() >= lastTaken_ + changeInterval) return true;
  // A frame is drawn anyway: the changes come along for nothing.
  for (auto& window : windows_) {
    if (window->native_ && window->native_->frameDue()) return true;
  }
  return false;
}

bool Core::drain(bool changesDue) {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    // Woken early by an event that draws nothing: queued changes wait for their time. Work that
    // woke the loop is taken with every change queued before it, so that order holds.
    if (!wakePosted_ && !changesDue) return false;
    batch.swap(tasks_);
    wakePosted_ = false;
    // Changes made while these are drawn wait for the interval too.
    changesWake_ = false;
  }
  if (!batch.empty()) lastTaken_ = std::chrono::steady_clock::now();
  for (auto& task : batch) {
    // Once quitting, the rest is dropped; waiters are released when the loop ends.
    if (ending_) break;
    task();
    task = nullptr;
    {
      std::lock_guard lock(mutex_);
      ++completed_;
    }
    taskDone_.notify_all();
  }
  return !batch.empty();
}

void Core::waitForWork() {
  auto now = std::chrono::steady_clock::now();
  auto takeChangesAt = lastTaken_ + changeInterval;
  bool early = now < takeChangesAt;
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    changesWake_ = !early;
    queued = !tasks_.empty();
  }
  if (early) {
    // Changes that come meanwhile wait for this wake-up; events and other tasks end it sooner.
    glfwWaitEventsTimeout(std::chrono::duration<double>(takeChangesAt - now).count());
  } else if (queued) {
    glfwPollEvents();  // changes queued while they could not wake the loop
  } else {
    glfwWaitEvents();
  }
}

void Core::drawWindows(bool& wantsMoreFrames) {
  for (auto& window : windows_) {
    if (window->native_ && window->native_->drawIfNeeded()) wantsMoreFrames = true;
  }
}

void Core::handleCloseRequests() {
  for (auto& window : windows_) window->closeIfMarked();
}

void Core::windowClosed() {
  for (auto& window : windows_) {
    if (window->native_ && window->native_->visible()) return;
  }
  ending_ = true;
}

void Core::windowFailed(DisplayFailure failure) {
  if (!displayFailure_) displayFailure_ = failure;
  ending_ = true;
}

void Core::shutDown() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    dropped.swap(tasks_);
  }
  taskDone_.notify_all();
  dropped.clear();
  ending_ = true;
  auto windows = std::move(windows_);
  windows_.clear();
  for (auto& window : windows) window->closeNow();
  windows.clear();
  if (ready_) glfwTerminate();
}

}  // namespace toolkit::internal
