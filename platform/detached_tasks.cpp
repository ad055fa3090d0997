#include <atomic>
#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/threads.h"

namespace platform {

namespace {

// process-wide state: listed in docs/architecture.md ("Process-wide state").
std::atomic<bool> refused{false};

}  // namespace

MaybeError startDetachedTask(std::function<void()> task) {
  try {
    if (refused) throw std::system_error(EAGAIN, std::generic_category());
    std::thread(std::move(task)).detach();
    return std::nullopt;
  } catch (const std::exception& error) {
    task = nullptr;
    // std::thread's own text: the system's reason, or that its bookkeeping found no memory.
    return Error{error.what()};
  }
}

void refuseDetachedTasks(bool refuse) {
  refused = refuse;
}

}  // namespace platform
