#pragma once
// A fixture for tests with real windows: the App lives on the test's (main) thread, the test's
// script runs on a thread of its own while the loop runs, and a deadline turns a hang into a
// failure.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "toolkit/app.h"

namespace toolkit_test {

class GuiTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app.ready()) << "no display: run the GUI tests on Xvfb"; }

  // Runs the event loop here until it ends; script runs meanwhile on another thread, and the
  // application quits when it returns.
  void runWith(std::function<void()> script) {
    std::thread driver([&] {
      script();
      app.quit();
    });
    runLoop();
    driver.join();
  }

  // Runs the event loop here until something ends it, failing after the deadline.
  void runLoop(std::chrono::seconds deadline = std::chrono::seconds(60)) {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool late = false;
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      if (!ended.wait_for(lock, deadline, [&] { return done; })) {
        late = true;
        app.quit();
      }
    });
    app.run();
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    ended.notify_one();
    watchdog.join();
    EXPECT_FALSE(late) << "the event loop did not end in time";
  }

  // Main-thread state, read from the script's thread.
  template <class Read>
  auto onMain(Read read) {
    decltype(read()) value{};
    EXPECT_TRUE(app.runOnMain([&] { value = read(); })) << "the loop ended first";
    return value;
  }

  // Waits until the window's action worker has run everything queued before this call.
  static bool actionsDone(toolkit::Window& window) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    window.queueAction([done] { done->set_value(); });
    return future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  }

  toolkit::App app;
};

}  // namespace toolkit_test
