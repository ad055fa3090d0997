/*
 * Turns calls on the application and its windows into tasks on Core's queue, so that native
 * windows are made, changed and destroyed on the main thread. A window starts without a native
 * one: size and content set before the first show are stored, and showNow builds the native window
 * from them. Taps and intercepted close requests go on to the window's ActionQueue, away from the
 * event loop.
 */
#include "toolkit/app.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "toolkit/internal/action_queue.h"
#include "toolkit/internal/core.h"
#include "toolkit/internal/native_window.h"

namespace toolkit {

namespace {

void bindTree(Widget& widget, const std::shared_ptr<internal::ActionQueue>& actions) {
  widget.bindActions(actions);
  widget.forEachChild([&](Widget& child) { bindTree(child, actions); });
}

}  // namespace

// App

App::App() : core_(std::make_shared<internal::Core>()) {
  if (internal::Core::current()) {
    std::fprintf(stderr, "toolkit: a second App while the first one exists\n");
    std::abort();
  }
  internal::Core::setCurrent(core_);
}

App::~App() {
  // Comes before the slot is cleared and does nothing if run() has already shut down. Windows that
  // outlive the App still hold the Core, which from here on drops what they post.
  core_->shutDown();
  internal::Core::setCurrent(nullptr);
}

bool App::ready() const {
  return core_->ready();
}

std::optional<DisplayFailure> App::displayFailure() const {
  return core_->displayFailure();
}

std::shared_ptr<Window> App::newWindow(const std::string& title) {
  std::shared_ptr<Window> window(new Window(core_, title));
  core_->post([core = core_, window] { core->addWindow(window); });
  return window;
}

void App::run() {
  core_->run();
}

void App::quit() {
  core_->quit();
}

void App::post(std::function<void()> task) {
  core_->post(std::move(task));
}

bool App::runOnMain(std::function<void()> task) {
  // The main thread is the one that runs the tasks, so waiting here would block for ever.
  if (core_->onMainThread()) {
    core_->post(std::move(task));
    return false;
  }
  return core_->runAndWait(std::move(task));
}

// Window

Window::Window(std::shared_ptr<internal::Core> core, std::string title)
    : core_(std::move(core)),
      title_(std::move(title)),
      actions_(std::make_shared<internal::ActionQueue>()) {}

Window::~Window() = default;

void Window::post(std::function<void()> task) {
  // Holding self keeps the window alive until the task has run, which is why the callers may
  // capture a bare this.
  core_->post([self = shared_from_this(), task = std::move(task)] { task(); });
}

void Window::resize(float widthUnits, float heightUnits) {
  post([this, size = Size{widthUnits, heightUnits}] {
    requested_ = size;
    if (native_) native_->resize(size);
  });
}

void Window::setContent(std::shared_ptr<Widget> content) {
  post([this, content = std::move(content)] {
    content_ = content;
    // Binding comes before the native window gets the tree, so its widgets have their queue when
    // they are first drawn.
    if (content_) bindTree(*content_, actions_);
    if (native_) native_->setContent(content_);
  });
}

void Window::show() {
  post([this] { showNow(); });
}

void Window::hide() {
  auto task = [self = shared_from_this()] { self->hideNow(); };
  if (core_->onMainThread()) {
    core_->post(std::move(task));
  } else {
    core_->runAndWait(std::move(task));
  }
}

void Window::interceptClose(std::function<void()> action) {
  post([this, action = std::move(action)] { closeAction_ = action; });
}

void Window::requestClose() {
  post([this] { closeRequestNow(); });
}

void Window::queueAction(std::function<void()> action) {
  post([this, action = std::move(action)] { actions_->push(action); });
}

void Window::showAndRun() {
  show();
  core_->run();
}

float Window::scale() const {
  return native_ ? native_->scale() : 1;
}

Size Window::size() const {
  return native_ ? native_->size() : Size{};
}

Size Window::minimumSize() const {
  return native_ ? native_->minimum() : Size{};
}

Image Window::screenshot() {
  if (!native_ || !native_->visible()) return {};
  return native_->capture();
}

std::uint64_t Window::framesDrawn() const {
  return native_ ? native_->framesDrawn() : 0;
}

std::uint64_t Window::framesForEvents() const {
  return native_ ? native_->framesForEvents() : 0;
}

void Window::showNow() {
  if (closed_) return;
  if (!native_) {
    native_ = std::make_unique<internal::NativeWindow>(title_, requested_, content_, core_->dark());
    // A failed native window is dropped at once, so native_ is either usable or null, and shown_
    // stays false.
    if (auto failure = native_->failure()) {
      native_.reset();
      core_->windowFailed(*failure);
      return;
    }
    native_->onCloseRequest([this] { closeRequestNow(true); });
  }
  native_->show();
  shown_ = true;
}

// Hiding does not call windowClosed, so the loop runs on even with no window visible, and a later
// show reuses the native window.
void Window::hideNow() {
  if (native_) native_->hide();
  shown_ = false;
}

void Window::closeRequestNow(bool inCallback) {
  if (closed_ || !native_) return;
  if (closeAction_) {
    actions_->push(closeAction_);
  } else if (inCallback) {
    // A window must not be destroyed inside its own callback: the loop closes it next.
    native_->markForClosing();
  } else {
    // The native window must be gone before windowClosed looks for visible ones. With one visible
    // and one hidden window, closing the visible one ends the loop.
    closeNow();
    core_->windowClosed();
  }
}

void Window::closeIfMarked() {
  if (!native_ || !native_->markedForClosing()) return;
  closeNow();
  core_->windowClosed();
}

// Shared with Core::shutDown, hence no windowClosed here. Actions still waiting are dropped; one
// already running goes on.
void Window::closeNow() {
  if (closed_) return;
  closed_ = true;
  native_.reset();
  shown_ = false;
  actions_->stop();
}

// Process

void exitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace toolkit
