// A window's action worker when the system gives no thread for it: the tap is dropped with a
// diagnostic, the program goes on, and a later tap starts the worker.

#include "toolkit/internal/action_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/threads.h"

namespace {

using namespace std::chrono_literals;

const char* const dropped = "toolkit: no thread for a window's actions, one dropped: ";

class RefusedThreads {
 public:
  RefusedThreads() { platform::refuseDetachedTasks(true); }
  ~RefusedThreads() { platform::refuseDetachedTasks(false); }
};

TEST(ActionQueue, ATapWithoutAThreadIsDroppedAndTheNextOneStartsTheWorker) {
  toolkit::internal::ActionQueue queue;
  bool ranWithoutThread = false;
  testing::internal::CaptureStderr();
  {
    RefusedThreads refused;
    queue.push([&] { ranWithoutThread = true; });
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string(dropped) + "Resource temporarily unavailable\n");

  std::promise<void> ran;
  queue.push([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(ranWithoutThread);
  queue.stop();
}

}  // namespace
