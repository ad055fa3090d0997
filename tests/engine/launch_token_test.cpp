// The launch token is a secret between the launcher and the game client: it goes to the client
// on its command line and nowhere else. Not into a status text, not onto standard output or
// standard error, not into a file that the launcher writes, and not into the headless tool.
//
// Every check compares bytes and reports only where the token was found, never the token.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/update_pass.h"
#include "launcher/gui/games.h"
#include "settings/settings.h"
#include "tests/engine/patch_server.h"
#include "tests/games/fixtures.h"
#include "tests/support/recording.h"

namespace fs = std::filesystem;
using testing_support::RecordingStatus;

namespace {

const std::string token = settings::launchToken;

bool holdsToken(const std::string& text) {
  return text.find(token) != std::string::npos;
}

bool fileHoldsToken(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return holdsToken(std::string(std::istreambuf_iterator<char>(in), {}));
}

// The files below folder that hold the token, by name.
std::vector<std::string> filesHoldingToken(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && fileHoldsToken(entry.path())) {
      found.push_back(entry.path().lexically_relative(folder).generic_string());
    }
  }
  return found;
}

// Standard output and standard error of this process, captured for the object's life (given
// back on every way out, a failed assertion included).
class CapturedOutput {
 public:
  CapturedOutput() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
  }
  ~CapturedOutput() { take(); }
  // What was written so far; capturing ends.
  std::string take() {
    if (taken_) return {};
    taken_ = true;
    return testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

class CountingApplication : public engine::Application {
 public:
  void quit() override { ++quits; }
  std::atomic<int> quits{0};
};

}  // namespace

TEST(LaunchToken, ReachesTheClientAndNothingElse) {
  ASSERT_EQ(token.size(), 22u) << "the build's token is not 22 characters";
  fixtures::TemporaryFolder game, records;
  fixtures::CurrentFolder inGame(game.path());
  // The client keeps its record apart from the game folder: it is the game's file, not ours.
  fixtures::EnvironmentVariable recordHere("KESTREL_FAKE_CLIENT_RECORDS", records.path().string());
  testing_support::PatchServer server;
  server.publish(
      {{"Kestrel.exe", "Kestrel.exe", "not the real client"}, {"veri", "data/veri.pak", "içerik"}});

  CapturedOutput output;
  RecordingStatus status;
  // The watcher that sees the client end quits it, maybe after this test: it must outlive us.
  static CountingApplication& application = *new CountingApplication;
  // A pass, then game starts that fail in the ways the system can fail them...
  EXPECT_FALSE(engine::updateFilesFrom({.list = server.listURL(), .status = status}));
  launcher::launchGame(status, application);  // not a program
  fs::remove("Kestrel.exe");
  launcher::launchGame(status, application);  // no program at all
  // ... and one that starts the client, which is then ended as a close request ends it.
  fixtures::installFakeClient(game / "Kestrel.exe");
  launcher::launchGame(status, application);
  std::vector<fixtures::ClientRecord> started = fixtures::awaitClientRecords(records.path(), 1);
  launcher::endAllGames(application);
  RecordingStatus monitorStatus;
  server.serve(testing_support::PatchServer::listPath, "<html>no list today</html>", 500);
  EXPECT_TRUE(engine::updateFilesFrom({.list = server.listURL(), .status = monitorStatus}));
  std::string written = output.take();

  // The token went where it belongs: the client got it as its one argument.
  ASSERT_EQ(started.size(), 1u) << "no client started";
  EXPECT_TRUE(started[0].arguments.size() == 2 && started[0].arguments[1] == token)
      << "the client did not get the token";
  EXPECT_EQ(filesHoldingToken(records.path()).size(), 1u) << "the client's record names it";

  // And nowhere else.
  std::vector<std::string> texts = status.texts();
  for (const std::string& text : monitorStatus.texts()) texts.push_back(text);
  EXPECT_GE(texts.size(), 3u);
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_FALSE(holdsToken(texts[i])) << "status text " << i;
  EXPECT_FALSE(holdsToken(written)) << "standard output or standard error";
  EXPECT_EQ(filesHoldingToken(game.path()), std::vector<std::string>{})
      << "files in the game folder";
}

// The headless tool shares the engine and the settings: the token must not even be in
// its program, so nothing it prints or writes can hold it.
TEST(LaunchToken, IsNotInTheHeadlessTool) {
  fs::path tool = fixtures::fakeClientProgram().parent_path() / KESTREL_SYNC_NAME;
  ASSERT_TRUE(fs::exists(tool)) << tool;
  EXPECT_FALSE(fileHoldsToken(tool)) << tool.filename() << " holds the token";
}
