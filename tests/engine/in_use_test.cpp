// A listed file that is a running program gets its new content while the program runs on: on
// Windows, which neither replaces nor writes a running program, the old file is renamed aside
// first and removed by a later pass once the program has ended.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/staging.h"
#include "engine/update_pass.h"
#include "platform/process.h"
#include "tests/engine/patch_server.h"
#include "tests/games/fixtures.h"
#include "tests/support/recording.h"

using namespace fixtures;
using testing_support::PatchServer;
using testing_support::RecordingStatus;

namespace {

// The copies set aside in the folder, with their content.
std::vector<std::string> copiesSetAside() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(".")) {
    std::string name = entry.path().filename().string();
    if (engine::isStagingName(name)) names.push_back(name);
  }
  return names;
}

std::string contentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

platform::MaybeError pass(const PatchServer& server) {
  RecordingStatus status;
  return engine::updateFilesFrom({.list = server.listURL(), .status = status});
}

}  // namespace

TEST(FilesInUse, ARunningProgramTakesItsNewFileAndRunsOn) {
  TemporaryFolder game, records;
  CurrentFolder inGame(game.path());
  EnvironmentVariable recordHere("KESTREL_FAKE_CLIENT_RECORDS", records.path().string());
  installFakeClient(game / "Kestrel.exe");
  const std::string oldProgram = contentOf(game / "Kestrel.exe");

  platform::Command command{"./Kestrel.exe", {}, (game / "Kestrel.exe").string(), ""};
  auto client = platform::startProcess(command);
  ASSERT_TRUE(client) << client.error().message;
  ASSERT_TRUE(awaitClientRecord(records.path(), (*client)->id())) << "the client did not start";

  PatchServer server;
  const std::string newProgram = "the new client, whatever its bytes";
  server.publish({{"client", "Kestrel.exe", newProgram}});
  auto error = pass(server);
  ASSERT_FALSE(error) << error->message;
  EXPECT_EQ(contentOf("Kestrel.exe"), newProgram);
  std::vector<std::string> aside = copiesSetAside();
  if (thisSystem.windows) {
    ASSERT_EQ(aside.size(), 1u) << "the running program is set aside";
    EXPECT_EQ(contentOf(aside[0]), oldProgram);
  } else {
    EXPECT_TRUE(aside.empty()) << "a running program is replaced as any file is";
  }

  // While it runs, its copy stays; once it has ended, the next pass removes it.
  ASSERT_FALSE(pass(server));
  EXPECT_EQ(copiesSetAside(), aside);
  tellClientToExit(records.path(), (*client)->id());
  (*client)->wait();
  ASSERT_FALSE(pass(server));
  EXPECT_TRUE(copiesSetAside().empty());
  EXPECT_EQ(contentOf("Kestrel.exe"), newProgram);
}
