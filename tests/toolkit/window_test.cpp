// Real windows on the display, in process: actions, posted changes, closing and quitting.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gui_test_support.h"
#include "platform/process.h"
#include "tests/support/system.h"
#include "toolkit/containers.h"
#include "toolkit/widgets.h"

namespace {

using namespace std::chrono_literals;
using toolkit_test::GuiTest;

std::shared_ptr<toolkit::Label> label(std::string text) {
  return std::make_shared<toolkit::Label>(std::move(text));
}

std::shared_ptr<toolkit::Window> shownWindow(toolkit::App& app, const std::string& title,
                                             std::shared_ptr<toolkit::Widget> content) {
  auto window = app.newWindow(title);
  window->resize(300, 200);
  window->setContent(std::move(content));
  window->show();
  return window;
}

using ActionFlow = GuiTest;

// The start button's flow: hide this window, then build and show another from the action.
TEST_F(ActionFlow, HideFromAnActionReturnsOnlyOnceHiddenAndWindowsCanBeMadeThere) {
  auto start = shownWindow(app, "Kestrelmoor Launcher", label("start"));
  std::shared_ptr<toolkit::Window> update;
  runWith([&] {
    ASSERT_TRUE(onMain([&] { return start->isShown(); }));
    std::promise<bool> shownAfterHide;
    start->queueAction([&] {
      // Keep the main thread busy so a hide that did not wait would return too early.
      app.post([] { std::this_thread::sleep_for(300ms); });
      start->hide();
      shownAfterHide.set_value(start->isShown());
      update = shownWindow(app, "Kestrelmoor güncelleyici", label("update"));
    });
    EXPECT_FALSE(shownAfterHide.get_future().get());
    ASSERT_TRUE(actionsDone(*start));
    EXPECT_TRUE(onMain([&] { return update->isShown(); }));
    EXPECT_FALSE(onMain([&] { return start->closed(); }));
  });
}

TEST_F(ActionFlow, TapsAndCloseRequestsRunOneAfterAnotherInArrivalOrderOffTheMainThread) {
  std::vector<std::string> ran;  // written by the action worker only
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> onMainThread{false};
  auto mainThread = std::this_thread::get_id();
  auto record = [&](std::string what) {
    return [&, what] {
      if (running++ > 0) overlapped = true;
      if (std::this_thread::get_id() == mainThread) onMainThread = true;
      std::this_thread::sleep_for(20ms);
      ran.push_back(what);
      --running;
    };
  };
  auto first = std::make_shared<toolkit::Button>("Oyna", toolkit::Icon::none, record("first"));
  auto second = std::make_shared<toolkit::Button>("Site", toolkit::Icon::none, record("second"));
  auto window =
      shownWindow(app, "w", std::make_shared<toolkit::VBox>(toolkit::Children{first, second}));
  window->interceptClose(record("close"));
  runWith([&] {
    first->tap();
    window->requestClose();
    second->tap();
    first->tap();
    ASSERT_TRUE(actionsDone(*window));
  });
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "close", "second", "first"}));
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(onMainThread);
}

using Changes = GuiTest;

// Each thread's changes are applied whole and in the order it made them: the bar never runs
// ahead of the label that was set before it, whatever else runs on the main thread meanwhile.
TEST_F(Changes, LandInTheOrderTheirThreadMadeThem) {
  constexpr int count = 2000;
  auto status = label("0");
  auto bar = std::make_shared<toolkit::ProgressBar>(0, count, 0);
  auto window =
      shownWindow(app, "w", std::make_shared<toolkit::VBox>(toolkit::Children{status, bar}));
  std::atomic<int> probes{0};
  int outOfOrder = 0;  // main thread
  runWith([&] {
    std::atomic<bool> written{false};
    std::thread prober([&] {
      while (!written) {
        app.runOnMain([&] {
          int text = std::stoi(status->text());
          int value = static_cast<int>(bar->value());
          if (value != text && value != text - 1) ++outOfOrder;
          ++probes;
        });
      }
    });
    std::thread writer([&] {
      for (int k = 1; k <= count; ++k) {
        status->setText(std::to_string(k));
        bar->setValue(k);
        // Every so often, let a probe in between the changes.
        if (k % 50 == 0) {
          int seen = probes;
          while (probes == seen) std::this_thread::yield();
        }
      }
      written = true;
    });
    writer.join();
    prober.join();
    EXPECT_EQ(onMain([&] { return status->text(); }), std::to_string(count));
    EXPECT_EQ(onMain([&] { return bar->text(); }), "100%");
  });
  EXPECT_GE(probes, count / 50);
  EXPECT_EQ(outOfOrder, 0);
}

TEST_F(Changes, FromSeveralThreadsTheOneMadeLastWins) {
  auto status = label("Dosyalar kontrol ediliyor...");
  auto window = shownWindow(app, "w", status);
  runWith([&] {
    std::mutex order;
    std::string last;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        for (int k = 0; k < 300; ++k) {
          std::lock_guard lock(order);
          last = "thread " + std::to_string(t) + " change " + std::to_string(k);
          status->setText(last);
        }
      });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(onMain([&] { return status->text(); }), last);
  });
}

// Not a case of its own: run in a child process by the one below, it shows and hides a window
// over the test's window, as another program on the same display does.
TEST_F(Changes, DISABLED_AnotherProgramsWindowComesAndGoes) {
  auto cover = shownWindow(app, "cover", label("cover"));
  runWith([&] {
    cover->resize(600, 400);
    for (int k = 0; k < 1000; ++k) {
      k % 2 == 0 ? cover->hide() : cover->show();
      std::this_thread::sleep_for(15ms);
    }
  });
}

// A task that reports thousands of steps (a monitor pass over a large game) costs a frame each
// interval, not a frame for each step; the last change made is the one on screen, and once the
// changes stop, so do the frames. Frames the windowing system asks for (the pointer entering,
// the window uncovered) are left out: another program's window on the display causes them, as
// many as it likes, and changes that come meanwhile ride along in them for free; but the
// events that ask for no frame must not take the changes early.
TEST_F(Changes, ManyInQuickSuccessionCostAFewFramesAndTheLastIsShown) {
  auto status = label("Dosyalar kontrol ediliyor...");
  auto bar = std::make_shared<toolkit::ProgressBar>(0, 1, 0);
  auto window =
      shownWindow(app, "w", std::make_shared<toolkit::VBox>(toolkit::Children{status, bar}));
  struct Case {
    const char* name;
    bool anotherProgram;
  };
  struct Frames {
    std::uint64_t all = 0;
    std::uint64_t forChanges = 0;  // all but those the windowing system asked for
  };
  runWith([&] {
    ASSERT_TRUE(onMain([&] { return window->isShown(); }));
    for (Case c : {Case{"alone on the display", false}, Case{"beside another program", true}}) {
      SCOPED_TRACE(c.name);
      std::unique_ptr<platform::ChildProcess> other;
      if (c.anotherProgram) {
        std::string self = testing_support::runningProgramFile().string();
        auto started = platform::startProcess(
            {self,
             {"--gtest_filter=Changes.DISABLED_AnotherProgramsWindowComesAndGoes",
              "--gtest_also_run_disabled_tests"},
             self,
             std::string()});
        ASSERT_TRUE(started) << started.error().message;
        other = std::move(started.value());
        std::this_thread::sleep_for(5 * toolkit::changeInterval);  // its window is up
      }
      std::this_thread::sleep_for(2 * toolkit::changeInterval);
      auto framesNow = [&] {
        return onMain([&] {
          return Frames{window->framesDrawn(), window->framesDrawn() - window->framesForEvents()};
        });
      };
      auto started = std::chrono::steady_clock::now();
      auto before = framesNow();
      // A step a millisecond or so: each would find the loop asleep and wake it.
      constexpr int steps = 1000;
      for (int k = 1; k <= steps; ++k) {
        status->setText("Kontrol ediliyor: " + std::to_string(k));
        bar->setValue(static_cast<double>(k) / steps);
        std::this_thread::sleep_for(1ms);
      }
      std::this_thread::sleep_for(2 * toolkit::changeInterval);  // the last ones are taken
      auto after = framesNow();
      auto frames = after.forChanges - before.forChanges;
      // Counted against the time it took, however long a busy machine made that: at most one
      // frame an interval, and two more (the one the first read costs as posted work, and the
      // one the first change wakes the loop for). One frame for each change would be about a
      // thousand.
      auto took = std::chrono::steady_clock::now() - started;
      auto intervals = static_cast<std::uint64_t>(took / toolkit::changeInterval) + 1;
      EXPECT_LE(frames, intervals + 2) << "over " << intervals << " intervals";
      // Drawn at all; beside another program its events may ask for every frame.
      EXPECT_GE(after.all - before.all, 1u);
      EXPECT_EQ(onMain([&] { return status->text(); }),
                "Kontrol ediliyor: " + std::to_string(steps));
      EXPECT_EQ(onMain([&] { return bar->text(); }), "100%");

      // Nothing changes: no frame but the one the read costs, however many intervals pass.
      auto idleFrom = framesNow().forChanges;
      std::this_thread::sleep_for(4 * toolkit::changeInterval);
      EXPECT_LE(framesNow().forChanges - idleFrom, 1u);
      if (other) {
        other->terminate();
        other->wait();
      }
    }
  });
}

using Buttons = GuiTest;

TEST_F(Buttons, ATapOnADisabledButtonDoesNothing) {
  std::atomic<int> taps{0};
  auto play = std::make_shared<toolkit::Button>("Oyna", toolkit::Icon::mediaPlay, [&] { ++taps; });
  play->disable();  // before the window is first shown, as the update window does
  auto window = shownWindow(app, "w", play);
  runWith([&] {
    play->tap();
    ASSERT_TRUE(actionsDone(*window));
    EXPECT_EQ(taps, 0);
    EXPECT_FALSE(onMain([&] { return play->enabled(); }));

    play->enable();
    play->tap();
    ASSERT_TRUE(actionsDone(*window));
    EXPECT_EQ(taps, 1);

    // Disabled, then tapped at once from the same thread: the tap must see the change.
    play->disable();
    play->tap();
    ASSERT_TRUE(actionsDone(*window));
    EXPECT_EQ(taps, 1);
  });
}

using Closing = GuiTest;

TEST_F(Closing, AnInterceptedCloseRunsItsActionAndKeepsTheWindow) {
  std::atomic<int> closeRequests{0};
  auto window = shownWindow(app, "Kestrelmoor güncelleyici", label("update"));
  window->interceptClose([&] { ++closeRequests; });
  runWith([&] {
    window->requestClose();
    window->requestClose();
    ASSERT_TRUE(actionsDone(*window));
    EXPECT_EQ(closeRequests, 2);
    EXPECT_TRUE(onMain([&] { return window->isShown() && !window->closed(); }));
  });
}

TEST_F(Closing, TheOnlyShownWindowEndsTheLoopAndClosesTheHiddenOneToo) {
  auto hidden = shownWindow(app, "start", label("start"));
  hidden->hide();
  auto shown = shownWindow(app, "update", label("update"));
  shown->requestClose();
  runLoop();  // ends by itself
  EXPECT_TRUE(shown->closed());
  EXPECT_TRUE(hidden->closed());
}

TEST_F(Closing, OneOfTwoShownWindowsLeavesTheLoopRunning) {
  auto first = shownWindow(app, "first", label("first"));
  auto second = shownWindow(app, "second", label("second"));
  runWith([&] {
    first->requestClose();
    EXPECT_TRUE(onMain([&] { return first->closed(); }));
    EXPECT_TRUE(onMain([&] { return second->isShown(); }));
  });
}

using Quitting = GuiTest;

TEST_F(Quitting, FromBackgroundThreadsWhileOthersBlockEndsTheLoopAndClosesEveryWindow) {
  auto start = shownWindow(app, "start", label("start"));
  start->hide();
  auto status = label("Dosyalar kontrol ediliyor...");
  auto update = shownWindow(app, "update", status);
  std::promise<void> release;
  std::shared_future<void> blocked = release.get_future().share();
  runWith([&] {
    update->queueAction([blocked] { blocked.wait(); });   // an action that never finishes
    std::thread([blocked] { blocked.wait(); }).detach();  // a download that never finishes
    std::vector<std::thread> quitters;
    for (int i = 0; i < 3; ++i) quitters.emplace_back([&] { app.quit(); });
    for (auto& quitter : quitters) quitter.join();
  });
  EXPECT_TRUE(start->closed());
  EXPECT_TRUE(update->closed());

  // Late calls from other threads neither block nor fail.
  auto late = std::async(std::launch::async, [&] {
    status->setText("late");
    update->hide();
    app.quit();
    app.newWindow("late")->show();
    return app.runOnMain([] {});
  });
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(late.get());
  release.set_value();
}

// Without a fixture: a death test re-runs the test in a new process, which must make its own
// App.
TEST(ProcessExit, IsStatusZeroWhileOtherThreadsStillBlock) {
  EXPECT_EXIT(
      {
        toolkit::App app;
        auto window = app.newWindow("update");
        window->setContent(label("update"));
        window->show();
        static std::promise<void> never;
        static std::shared_future<void> blocked = never.get_future().share();
        window->queueAction([] { blocked.wait(); });
        std::thread([] { blocked.wait(); }).detach();
        std::thread([&app] {
          std::this_thread::sleep_for(200ms);
          app.quit();
        }).detach();
        app.run();
        toolkit::exitProcess(0);
      },
      testing::ExitedWithCode(0), "");
}

// GLFW frees the game-controller library (XInput) at its end while a thread of that library may
// still run; under Wine that thread then ran into unmapped code and crashed the launcher at quit,
// about once in twenty closes. Once the toolkit has started, the library stays loaded.
TEST(ProcessExit, TheControllerLibraryOutlivesTheToolkit) {
  if (!testing_support::thisSystem.windows) GTEST_SKIP() << "XInput is a Windows library";
  {
    toolkit::App app;
    ASSERT_TRUE(app.ready()) << "no display: run the GUI tests on Xvfb";
  }
  EXPECT_TRUE(testing_support::controllerLibraryLoaded());
}

}  // namespace
