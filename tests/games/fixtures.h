#pragma once
// What the process, game-tracking and web-site tests share: temporary folders, the current
// folder and environment changed for one test, and the fake client's records.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/system.h"

namespace fixtures {

namespace fs = std::filesystem;
using testing_support::InheritableHandle;
using testing_support::programFileName;
using testing_support::thisSystem;

// The built fake client (tests/support/fake_client.cpp), beside the test program.
fs::path fakeClientProgram();

// Copies the fake client to a new name, executable.
void installFakeClient(const fs::path& target);

// A fresh folder, removed with everything in it at the end of the test.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// The test program's current folder for the life of the object.
class CurrentFolder {
 public:
  explicit CurrentFolder(const fs::path& folder);
  ~CurrentFolder();
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

 private:
  fs::path previous_;
};

// One environment variable set (or removed, with nothing) for the life of the object.
class EnvironmentVariable {
 public:
  EnvironmentVariable(std::string name, const std::optional<std::string>& value);
  ~EnvironmentVariable();
  EnvironmentVariable(const EnvironmentVariable&) = delete;
  EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// What a fake client wrote about its start.
struct ClientRecord {
  std::string folder;
  std::string commandLine;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> streams;  // "stdin", "stdout", "stderr" -> "null" | "other"
  std::vector<std::string> handles;            // "<n> open" | "<n> closed"
};

// Waits for the client with this process id to write its record into folder.
std::optional<ClientRecord> awaitClientRecord(const fs::path& folder, long processId);

// Every record in folder, once count of them are there.
std::vector<ClientRecord> awaitClientRecords(const fs::path& folder, std::size_t count);

// Lets the waiting client with this process id exit with status 0.
void tellClientToExit(const fs::path& folder, long processId);

// Makes fake clients that start from now on, recording into folder, exit at once.
void makeClientsExitAtOnce(const fs::path& folder, bool atOnce);

// Polls condition until it holds; false when the time ran out first.
bool awaitCondition(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace fixtures
