// The start window in process, on a real display: "Site" hands the project's web site to the
// desktop's handler for web addresses (a stand-in, the fake client under the handler's name, on
// a PATH of the test's own), and the window stays as it was. "Oyunu Başlat" is clicked in the
// end-to-end tests.

#include "launcher/gui/start_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/process.h"
#include "settings/settings.h"
#include "tests/games/fixtures.h"
#include "tests/toolkit/gui_test_support.h"

namespace {

using namespace fixtures;

using StartWindow = toolkit_test::GuiTest;

TEST_F(StartWindow, SiteOpensTheWebSiteAndTheWindowStays) {
  TemporaryFolder folder;
  fs::path bin = folder / "bin";
  fs::create_directories(bin);
  EnvironmentVariable path("PATH", bin.string());
  EnvironmentVariable pathExt("PATHEXT", std::nullopt);
  EnvironmentVariable records("KESTREL_FAKE_CLIENT_RECORDS", std::nullopt);
  platform::Command handler = platform::urlHandlerCommand(settings::siteURL);
  installFakeClient(bin / programFileName(handler.program));
  makeClientsExitAtOnce(bin, true);

  auto start = launcher::makeStartWindow(app);
  start.window->show();
  runWith([&] {
    ASSERT_TRUE(awaitCondition([&] { return start.window->isShown(); }));
    EXPECT_EQ(onMain([&] { return start.window->title(); }), "Kestrelmoor Launcher");
    start.content.site->tap();
    auto started = awaitClientRecords(bin, 1);
    ASSERT_EQ(started.size(), 1u) << "no handler started";
    ASSERT_FALSE(started[0].arguments.empty());
    EXPECT_EQ(started[0].arguments.back(), settings::siteURL);
    EXPECT_TRUE(start.window->isShown());
  });
}

}  // namespace
