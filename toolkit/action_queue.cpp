#include "toolkit/internal/action_queue.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/threads.h"

namespace toolkit::internal {

// Shared with the worker thread, which may outlive the window and the queue object.
struct ActionQueue::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> actions;
  bool started = false;
  bool stopped = false;
};

ActionQueue::ActionQueue() : state_(std::make_shared<State>()) {}

void ActionQueue::push(std::function<void()> action) {
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->actions.push_back(std::move(action));
    start = !state_->started;
    state_->started = true;
  }
  if (!start) {
    state_->wake.notify_one();
    return;
  }
  if (auto error = platform::startDetachedTask([state = state_] { work(state); })) {
    // Without a worker the tap does nothing, as if it had missed the button; the next one
    // tries again.
    std::fprintf(stderr, "toolkit: no thread for a window's actions, one dropped: %s\n",
                 error->message.c_str());
    std::lock_guard lock(state_->mutex);
    state_->actions.clear();
    state_->started = false;
  }
}

void ActionQueue::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    dropped.swap(state_->actions);
  }
  state_->wake.notify_one();
}

void ActionQueue::work(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  while (true) {
    state->wake.wait(lock, [&] { return state->stopped || !state->actions.empty(); });
    if (state->stopped) return;
    auto action = std::move(state->actions.front());
    state->actions.pop_front();
    lock.unlock();
    action();
    action = nullptr;  // what the action holds is released outside the lock
    lock.lock();
  }
}

}  // namespace toolkit::internal
