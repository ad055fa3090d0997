// The web site opener with a stand-in handler (the fake client under the handler's name) on a
// PATH of the test's own, and its failure line on redirected standard output.

#include "launcher/gui/web_site.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures.h"
#include "platform/threads.h"
#include "settings/settings.h"

namespace {

using namespace fixtures;

// Runs launcher::openWebSite against a PATH holding just the test's bin folder and the current
// folder, then checks what the handler was started with and what reached standard output. The
// fixture sets up folder and environment first; each test then places a file under the handler's
// name, or none, before the call. Success shows in the fake client's records and empty output,
// failure in one exact line picked by the FailureCase parameter.
class WebSiteTest : public testing::Test {
 protected:
  WebSiteTest() { fs::create_directories(bin_); }

  static platform::Command handlerCommand() {
    return platform::urlHandlerCommand(settings::siteURL);
  }
  static std::string handlerFileName() { return programFileName(handlerCommand().program); }

  // What openWebSite writes to standard output.
  static std::string openWebSite(int taps = 1) {
    testing::internal::CaptureStdout();
    for (int tap = 0; tap < taps; ++tap) launcher::openWebSite();
    return testing::internal::GetCapturedStdout();
  }

  // Declaration order matters: inside_ and bin_ read folder_, and path_ reads bin_, so each must
  // come after what it uses.
  TemporaryFolder folder_;  // the launcher's current folder
  CurrentFolder inside_{folder_.path()};
  fs::path bin_ = folder_ / "bin";
  // The "." entry makes a handler in the current folder findable, which the onlyInCurrentFolder
  // case needs to see refused instead of not found.
  EnvironmentVariable path_{"PATH", bin_.string() + thisSystem.pathListSeparator + "."};
  EnvironmentVariable pathExt_{"PATHEXT", std::nullopt};
};

TEST_F(WebSiteTest, EachTapStartsTheHandlerWithTheAddressAsItsLastWord) {
  installFakeClient(bin_ / handlerFileName());
  makeClientsExitAtOnce(bin_, true);

  EXPECT_EQ(openWebSite(2), "");

  std::vector<std::string> words = {handlerCommand().program};
  for (const std::string& argument : handlerCommand().arguments) words.push_back(argument);
  ASSERT_EQ(words.back(), settings::siteURL);
  std::string line;
  // Joins with single spaces, so "a" and "b" give "a b"; any quoting in the recorded command line
  // would break the match.
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;

  auto records = awaitClientRecords(bin_, 2);
  ASSERT_EQ(records.size(), 2u) << "one handler per tap";
  for (const ClientRecord& record : records) {
    EXPECT_EQ(record.arguments, words);
    EXPECT_EQ(record.commandLine, line) << "nothing quoted";
    EXPECT_TRUE(fs::equivalent(record.folder, folder_.path())) << record.folder;
  }
}

// The handler's wait is a detached task of its own; without one the site still opens and no
// line is written.
TEST_F(WebSiteTest, WithoutAThreadToWaitForTheHandlerTheSiteStillOpens) {
  installFakeClient(bin_ / handlerFileName());
  makeClientsExitAtOnce(bin_, true);

  platform::refuseDetachedTasks(true);
  std::string written = openWebSite();
  // Lifted before the checks, so the refusal covers the openWebSite call alone.
  platform::refuseDetachedTasks(false);

  EXPECT_EQ(written, "");
  EXPECT_EQ(awaitClientRecords(bin_, 1).size(), 1u);
}

enum class Handler { missing, onlyInCurrentFolder, notAProgram };

struct FailureCase {
  const char* name;
  Handler handler;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const FailureCase& row, std::ostream* out) {
  *out << row.name;
}

class WebSiteFailureTest : public WebSiteTest, public testing::WithParamInterface<FailureCase> {
 protected:
  std::string expectedMessage() const {
    std::string lookup = "exec: \"" + handlerCommand().program + "\": ";
    switch (GetParam().handler) {
      case Handler::missing: return lookup + thisSystem.executableNotFound;
      case Handler::onlyInCurrentFolder:
        return lookup + "cannot run executable found relative to current directory";
      // The lookup succeeds here and the start itself fails, so the message carries the full path
      // and the system's error text.
      case Handler::notAProgram:
        return "fork/exec " + (bin_ / handlerFileName()).string() + ": " +
               platform::systemMessage(thisSystem.errorBadExecutable);
    }
    return {};
  }
};

TEST_P(WebSiteFailureTest, WritesExactlyOneLine) {
  switch (GetParam().handler) {
    case Handler::missing: break;
    case Handler::onlyInCurrentFolder:
      installFakeClient(folder_ / handlerFileName());
      makeClientsExitAtOnce(folder_.path(), true);
      break;
    case Handler::notAProgram:
      // The temporary stream closes at the end of this statement, so the text is on disk before
      // the file is made executable and started.
      std::ofstream(bin_ / handlerFileName()) << "not a program\n";
      fs::permissions(bin_ / handlerFileName(), fs::perms::owner_exec, fs::perm_options::add);
      break;
  }

  EXPECT_EQ(openWebSite(), "Site açılamadı: " + expectedMessage() + "\n");
}

// The row names become test name suffixes, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Table, WebSiteFailureTest,
                         testing::Values(FailureCase{"HandlerNotFound", Handler::missing},
                                         FailureCase{"HandlerOnlyInCurrentFolder",
                                                     Handler::onlyInCurrentFolder},
                                         FailureCase{"HandlerNotAProgram", Handler::notAProgram}),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
