#pragma once
// A window's action worker: one detached thread that runs the window's actions one after
// another in the order they were queued. It is started by the first action and never joined;
// once stopped it drops what is still queued and ends after the action it is running.

#include <functional>
#include <memory>

namespace toolkit::internal {

class ActionQueue {
 public:
  ActionQueue();
  ActionQueue(const ActionQueue&) = delete;
  ActionQueue& operator=(const ActionQueue&) = delete;

  // Any thread. Dropped once the queue is stopped.
  void push(std::function<void()> action);
  // Any thread, any number of times.
  void stop();

 private:
  struct State;
  static void work(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace toolkit::internal
