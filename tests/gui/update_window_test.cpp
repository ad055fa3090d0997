// The update window in process, on a real display, against a patch server on loopback: the check
// run's texts and progress values, Play's enabled state, the integrity monitor's start, and the
// close request.

#include "launcher/gui/update_window.h"
#include "engine/texts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/threads.h"
#include "tests/engine/patch_server.h"
#include "tests/support/recording.h"
#include "tests/support/signing.h"
#include "tests/support/temp_folder.h"
#include "tests/toolkit/gui_test_support.h"

namespace {

using namespace std::chrono_literals;
using engine::StatusLine;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::StartsWith;
using testing_support::ListedFile;
using testing_support::PatchServer;
using testing_support::RecordingProgress;
using testing_support::RecordingStatus;
using testing_support::TempGameFolder;
using testing_support::writeFile;
using Texts = std::vector<std::string>;
using Values = std::vector<double>;

const std::string ready = "Güncel! Oyuna hazırsın.";

// Polls read on the script's thread until it holds; false when the time ran out first.
template <class Condition>
bool await(Condition condition, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class LauncherWindowTest : public toolkit_test::GuiTest {
 protected:
  // Stands in for startFileIntegrityMonitor: records each start and what the window showed then.
  // It runs at the end of the check run, on the check run's own thread.
  launcher::CheckRunSettings checkRun(std::function<std::string()> statusNow,
                                      std::function<bool()> playEnabledNow) {
    return {server.listURL(), [this, statusNow, playEnabledNow](StatusLine& status) {
              std::lock_guard lock(monitor.mutex);
              monitor.statusLines.push_back(&status);
              monitor.statusThen.push_back(statusNow());
              monitor.playEnabledThen.push_back(playEnabledNow());
            }};
  }

  struct MonitorStarts {
    std::mutex mutex;
    std::vector<StatusLine*> statusLines;
    Texts statusThen;
    std::vector<bool> playEnabledThen;
    std::size_t count() {
      std::lock_guard lock(mutex);
      return statusLines.size();
    }
  };

  // Runs the loop until the application quits by itself; script runs meanwhile. When the script
  // has failed, the test quits instead of waiting for the deadline.
  void runUntilQuit(std::function<void()> script) {
    std::thread driver([&] {
      script();
      if (HasFailure()) app.quit();
    });
    runLoop(std::chrono::seconds(30));
    driver.join();
  }

  // Another window on screen, as the hidden start window is not: a close request that only
  // closed the update window would leave the loop running.
  std::shared_ptr<toolkit::Window> anotherWindow() {
    auto window = app.newWindow("another");
    window->show();
    return window;
  }

  TempGameFolder folder;  // the current folder: no Kestrel.exe, no main.png
  PatchServer server;
  MonitorStarts monitor;
};

// With a key, the check run uses only a list that the key signed: anything else is final, as a
// failed pass is, and no file is written.
TEST_F(LauncherWindowTest, ACheckRunWithAKeyUsesOnlyTheListItSigned) {
  testing_support::StateFolder state;
  const std::string signaturePath = std::string(PatchServer::listPath) + ".minisig";
  std::string list = server.publish(testing_support::withSizes({{"a", "a.pak", "A"}}));
  auto content = launcher::updateWindowContent([](StatusLine&) {});
  auto window = app.newWindow(engine::texts::updateWindowTitle);
  window->setContent(content.root);
  window->show();
  auto settings = checkRun([] { return std::string(); }, [] { return true; });
  settings.fileList = {server.listURL(), testing_support::publisherPublicKey(), 0,
                       state.file().string()};
  auto playEnabled = [&] { return onMain([&] { return content.play->enabled(); }); };

  const std::string otherKeyID =
      engine::keyIDText(testing_support::secretKey(testing_support::keys::otherSecretKey).id);
  server.serve(signaturePath, testing_support::signatureOf(list, testing_support::secondsNow(),
                                                           testing_support::keys::otherSecretKey));
  RecordingStatus refused, accepted;
  RecordingProgress progress;
  runWith([&] {
    launcher::runCheck(progress, refused, *content.play, settings);
    EXPECT_FALSE(playEnabled());
    EXPECT_FALSE(std::filesystem::exists("a.pak"));
    EXPECT_EQ(monitor.count(), 0u);

    server.serve(signaturePath, testing_support::signatureOf(list, testing_support::secondsNow()));
    launcher::runCheck(progress, accepted, *content.play, settings);
    EXPECT_TRUE(playEnabled());
  });
  EXPECT_THAT(refused.texts(),
              ElementsAre(StartsWith("Hata: filelist imzası geçersiz: liste başka bir anahtarla "
                                     "imzalanmış (anahtar " +
                                     otherKeyID + ", beklenen ")));
  EXPECT_EQ(accepted.last(), ready);
  EXPECT_EQ(testing_support::readFile("a.pak"), "A");
  EXPECT_EQ(monitor.count(), 1u);
}

// --- The check run, case by case ------------------------------------------------------------

struct CheckRunCase {
  const char* name = "";
  std::vector<ListedFile> listed = {};
  std::set<std::string> presentLocally = {};   // listed names whose file is current beforehand
  std::set<std::string> missingOnServer = {};  // listed names the server answers with 404
  bool serverUp = true;
  testing::Matcher<Texts> texts = testing::_;
  Values progress = {};
  bool succeeds = false;
};

std::ostream& operator<<(std::ostream& out, const CheckRunCase& c) {
  return out << c.name;
}

const std::vector<ListedFile> threeFiles = {
    {"a", "a.pak", "A"}, {"b", "data/b.pak", "fresh B"}, {"c", "c.ini", "C"}};

const CheckRunCase checkRunCases[] = {
    {.name = "AllCurrent",
     .listed = threeFiles,
     .presentLocally = {"a", "b", "c"},
     .texts = ElementsAreArray(Texts{"Kontrol ediliyor: a", "Güncel: a", "Kontrol ediliyor: b",
                                     "Güncel: b", "Kontrol ediliyor: c", "Güncel: c", ready}),
     .progress = {0.0, 1.0 / 3, 2.0 / 3, 1.0},
     .succeeds = true},
    {.name = "OneDownload",
     .listed = threeFiles,
     .presentLocally = {"a", "c"},
     .texts = ElementsAreArray(Texts{"Kontrol ediliyor: a", "Güncel: a", "Kontrol ediliyor: b",
                                     "İndiriliyor: b", "Kontrol ediliyor: c", "Güncel: c", ready}),
     .progress = {0.0, 1.0 / 3, 2.0 / 3, 2.0 / 3, 1.0},
     .succeeds = true},
    {.name = "EmptyList", .texts = ElementsAre(ready), .progress = {1.0}, .succeeds = true},
    {.name = "FailingDownload",
     .listed = threeFiles,
     .presentLocally = {"a"},
     .missingOnServer = {"b"},
     .texts = ElementsAreArray(Texts{"Kontrol ediliyor: a", "Güncel: a", "Kontrol ediliyor: b",
                                     "İndiriliyor: b",
                                     "Hata: indirme hatası (b): sunucu hatası: 404 Not Found"}),
     .progress = {0.0, 1.0 / 3},
     .succeeds = false},
    {.name = "ServerUnreachable",
     .listed = threeFiles,
     .serverUp = false,
     .texts = ElementsAre(StartsWith("Hata: filelist alınamadı: Get \"http://127.0.0.1:")),
     .progress = {},
     .succeeds = false},
};

class CheckRun : public LauncherWindowTest, public testing::WithParamInterface<CheckRunCase> {};

TEST_P(CheckRun, ReportsThePassThenItsOutcome) {
  const CheckRunCase& c = GetParam();
  std::vector<ListedFile> listed = c.listed;
  for (ListedFile& file : listed) {
    if (c.presentLocally.count(file.name)) writeFile(file.path, file.content);
    if (c.missingOnServer.count(file.name)) file.url = server.url("/nowhere/" + file.name);
  }
  server.publish(listed);
  std::string listURL = server.listURL();
  if (!c.serverUp) server.http.stop();

  // The real update window, shown, so that Play's state is the one a frame would draw.
  auto content = launcher::updateWindowContent([](StatusLine&) {});
  auto window = app.newWindow(engine::texts::updateWindowTitle);
  window->setContent(content.root);
  window->show();
  RecordingStatus status;
  RecordingProgress progress;
  auto settings = checkRun([&] { return status.last(); },
                           [&] { return onMain([&] { return content.play->enabled(); }); });
  settings.fileList = listURL;

  runWith([&] {
    launcher::runCheck(progress, status, *content.play, settings);
    EXPECT_EQ(onMain([&] { return content.play->enabled(); }), c.succeeds);
  });

  EXPECT_THAT(status.texts(), c.texts);
  EXPECT_EQ(progress.values(), c.progress);
  if (c.succeeds) {
    // Once, with the window's status line, after the text and after Play was enabled.
    ASSERT_EQ(monitor.count(), 1u);
    EXPECT_EQ(monitor.statusLines[0], &status);
    EXPECT_EQ(monitor.statusThen[0], ready);
    EXPECT_TRUE(monitor.playEnabledThen[0]);
  } else {
    EXPECT_EQ(monitor.count(), 0u) << "no monitor after a failed first pass";
  }
  if (c.succeeds) {
    for (const ListedFile& file : c.listed) {
      EXPECT_EQ(testing_support::readFile(file.path), file.content) << file.path;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Passes, CheckRun, testing::ValuesIn(checkRunCases),
                         [](const auto& instance) { return std::string(instance.param.name); });

// Before a `changed` monitor, the check run remembers for it what it found current, as the
// monitor's own passes do; not what it wrote, and nothing at all otherwise.
TEST_F(LauncherWindowTest, ACheckRunRemembersWhatItFoundCurrentForTheMonitor) {
  writeFile("a.pak", "A");
  writeFile("c.ini", "C");
  // Older than the couple of seconds within which a stamp proves nothing (verified_files.cpp).
  std::this_thread::sleep_for(2500ms);
  server.publish(threeFiles);
  auto content = launcher::updateWindowContent([](StatusLine&) {});
  RecordingStatus status;
  RecordingProgress progress;
  auto settings = checkRun([] { return std::string(); }, [] { return true; });
  settings.verified = std::make_shared<engine::VerifiedFiles>(std::chrono::minutes(30));

  runWith([&] { launcher::runCheck(progress, status, *content.play, settings); });
  EXPECT_EQ(status.last(), ready);
  EXPECT_EQ(testing_support::readFile("data/b.pak"), "fresh B");
  EXPECT_EQ(settings.verified->size(), 2u) << "a.pak and c.ini";
  EXPECT_EQ(monitor.count(), 1u);
}

// --- The update window as StartUpdateGUI shows it ---------------------------------------------

using UpdateWindow = LauncherWindowTest;

// The file list's answer waits until the test lets it go.
class HeldList {
 public:
  // Holds the list that server publishes now.
  explicit HeldList(PatchServer& server) {
    httplib::Client client(server.url(""));
    auto answer = client.Get(PatchServer::listPath);
    hold(server, answer ? answer->body : "", 200);
  }
  HeldList(PatchServer& server, std::string body, int status) { hold(server, body, status); }
  // The server's handler must not outlive the test waiting.
  ~HeldList() { letGo(); }

  void letGo() {
    std::call_once(once_, [this] { release_.set_value(); });
  }

 private:
  void hold(PatchServer& server, std::string body, int status) {
    server.route(PatchServer::listPath, [released = released_, body, status](
                                            const httplib::Request&, httplib::Response& response) {
      released.wait_for(60s);
      response.status = status;
      response.set_content(body, "application/json");
    });
  }

  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::once_flag once_;
};

TEST_F(UpdateWindow, PlayIsDisabledUntilTheFirstPassSucceedsThenStartsTheGame) {
  server.publish({{"a", "a.pak", "A"}, {"b", "data/b.pak", "B"}, {"c", "c.pak", "C"}});
  HeldList list(server);
  auto bystander = anotherWindow();
  launcher::UpdateWindow w;
  w = launcher::showUpdateWindow(
      app, checkRun([&] { return onMain([&] { return w.status->text(); }); },
                    [&] { return onMain([&] { return w.play->enabled(); }); }));

  runUntilQuit([&] {
    ASSERT_TRUE(await([&] { return w.window->isShown(); }));
    EXPECT_EQ(onMain([&] { return w.window->title(); }), "Kestrelmoor güncelleyici");
    EXPECT_EQ(onMain([&] { return w.status->text(); }), "Dosyalar kontrol ediliyor...");
    EXPECT_EQ(onMain([&] { return w.progress->text(); }), "0%");
    EXPECT_FALSE(onMain([&] { return w.play->enabled(); }));
    // A tap that got through would try to start the game, and fail here with its own text.
    w.play->tap();
    ASSERT_TRUE(actionsDone(*w.window));
    EXPECT_EQ(onMain([&] { return w.status->text(); }), "Dosyalar kontrol ediliyor...");

    list.letGo();
    ASSERT_TRUE(await([&] { return onMain([&] { return w.status->text(); }) == ready; }));
    EXPECT_EQ(onMain([&] { return w.progress->text(); }), "100%");
    EXPECT_TRUE(onMain([&] { return w.play->enabled(); }));
    EXPECT_EQ(testing_support::readFile("data/b.pak"), "B");
    ASSERT_TRUE(await([&] { return monitor.count() == 1; }));
    EXPECT_EQ(monitor.statusThen[0], ready);
    EXPECT_TRUE(monitor.playEnabledThen[0]);

    // Play now reaches launchGame with the window's status line; there is no Kestrel.exe here.
    w.play->tap();
    ASSERT_TRUE(actionsDone(*w.window));
    EXPECT_EQ(onMain([&] { return w.status->text(); }),
              "Oyun başlatılamadı: fork/exec ./Kestrel.exe: " + platform::systemMessage(2));

    // The close request ends the application, every window with it; no game was running.
    w.window->requestClose();
  });
  EXPECT_TRUE(bystander->closed());
}

TEST_F(UpdateWindow, AFailedFirstPassIsFinal) {
  HeldList list(server, "<html><body>500 Internal Server Error</body></html>", 500);
  launcher::UpdateWindow w;
  w = launcher::showUpdateWindow(app, checkRun([] { return std::string(); }, [] { return false; }));

  runWith([&] {
    list.letGo();
    ASSERT_TRUE(await([&] {
      return onMain([&] { return w.status->text(); }).starts_with(engine::texts::failedPrefix);
    }));
    EXPECT_THAT(
        onMain([&] { return w.status->text(); }),
        StartsWith(engine::texts::failed(std::string(engine::texts::listJSONError) + ": ")));
    EXPECT_EQ(onMain([&] { return w.progress->text(); }), "0%");
    EXPECT_FALSE(onMain([&] { return w.play->enabled(); }));
    EXPECT_EQ(monitor.count(), 0u);
    std::string failure = onMain([&] { return w.status->text(); });

    w.play->tap();
    ASSERT_TRUE(actionsDone(*w.window));
    EXPECT_EQ(onMain([&] { return w.status->text(); }), failure);
    EXPECT_FALSE(onMain([&] { return w.play->enabled(); }));
  });
}

// The player is told, and the window stays as a failed pass leaves it.
TEST_F(UpdateWindow, WithoutAThreadForTheCheckRunTheStatusLineSaysSo) {
  server.publish({{"a", "a.pak", "A"}});
  platform::refuseDetachedTasks(true);
  launcher::UpdateWindow w =
      launcher::showUpdateWindow(app, checkRun([] { return std::string(); }, [] { return false; }));
  platform::refuseDetachedTasks(false);

  runWith([&] {
    ASSERT_TRUE(await([&] { return w.window->isShown(); }));
    ASSERT_TRUE(await([&] {
      return onMain([&] { return w.status->text(); }) == "Hata: Resource temporarily unavailable";
    }));
    EXPECT_EQ(onMain([&] { return w.progress->text(); }), "0%");
    EXPECT_FALSE(onMain([&] { return w.play->enabled(); }));
  });
  EXPECT_FALSE(std::filesystem::exists("a.pak"));
  EXPECT_EQ(monitor.count(), 0u);
}

// The pass is not waited for: the window closes while the file list has not even arrived. (The
// list that arrives after the test is empty and fails, so the pass then ends touching nothing.)
TEST_F(UpdateWindow, ClosingDuringTheFirstPassEndsAtOnce) {
  HeldList list(server, "", 200);
  auto bystander = anotherWindow();
  launcher::UpdateWindow w =
      launcher::showUpdateWindow(app, checkRun([] { return std::string(); }, [] { return false; }));

  runUntilQuit([&] {
    ASSERT_TRUE(await([&] { return w.window->isShown(); }));
    w.window->requestClose();
  });
  EXPECT_TRUE(bystander->closed());
  EXPECT_EQ(monitor.count(), 0u);
}

}  // namespace
