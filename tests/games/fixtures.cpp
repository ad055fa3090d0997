/*
 * Gives tests scratch folders, scoped changes to process-wide state, and contact through files
 * with fake client processes. A test copies the client into a folder, starts it and reads back the
 * "<process id>.client" file that appears there; an "<process id>.exit" file is the reply that
 * lets it end. Waits for records go through awaitCondition, which polls. The scoped objects
 * restore in their destructors, so a CurrentFolder is declared after the TemporaryFolder it
 * enters: it then leaves before the folder is removed.
 */
#include "fixtures.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/process.h"

namespace fixtures {

fs::path fakeClientProgram() {
  return testing_support::runningProgramFile().parent_path() / KESTREL_FAKE_CLIENT_NAME;
}

void installFakeClient(const fs::path& target) {
  fs::create_directories(target.parent_path());
  fs::copy_file(fakeClientProgram(), target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all, fs::perm_options::add);
}

TemporaryFolder::TemporaryFolder() {
  static std::atomic<int> serial{0};
  std::random_device random;
  std::string name = "kestrel-games-" + std::to_string(random()) + "-" + std::to_string(serial++);
  path_ = fs::temp_directory_path() / name;
  fs::create_directories(path_);
  // canonical needs an existing path, so it follows the creation. With symbolic links resolved,
  // path_ is spelled as the system reports it.
  path_ = fs::canonical(path_);
}

TemporaryFolder::~TemporaryFolder() {
  // The error_code overload keeps a failed removal from throwing out of a destructor, which would
  // end the program.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

CurrentFolder::CurrentFolder(const fs::path& folder) : previous_(fs::current_path()) {
  fs::current_path(folder);
}

CurrentFolder::~CurrentFolder() {
  fs::current_path(previous_);
}

EnvironmentVariable::EnvironmentVariable(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // The environment as the program started with it; only these objects change it.
  if (const char* previous = std::getenv(name_.c_str())) previous_ = previous;
  // The old value is copied into previous_ before this call, because a change may invalidate the
  // pointer getenv returned. An unset variable leaves previous_ empty, so the destructor removes
  // it again.
  platform::setEnvironmentVariable(name_, value);
}

EnvironmentVariable::~EnvironmentVariable() {
  platform::setEnvironmentVariable(name_, previous_);
}

bool awaitCondition(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once even with a zero limit.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

static ClientRecord parseRecord(std::istream& in) {
  ClientRecord record;
  std::string line;
  while (std::getline(in, line)) {
    // Only the first '=' splits: "arg=--probe-handle=7" gives key "arg" and value
    // "--probe-handle=7".
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key == "folder") record.folder = value;
    if (key == "commandLine") record.commandLine = value;
    if (key == "arg") record.arguments.push_back(value);
    if (key == "stdin" || key == "stdout" || key == "stderr") record.streams[key] = value;
    if (key == "handle") record.handles.push_back(value);
  }
  return record;
}

// A record once it can be read. The client renames it into place whole, but on Windows the
// handle the rename was made through may still be open for a moment, and an open without
// delete sharing fails meanwhile: an existing record that cannot be opened yet is waited for.
static std::optional<ClientRecord> readRecord(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return parseRecord(in);
}

std::optional<ClientRecord> awaitClientRecord(const fs::path& folder, long processId) {
  fs::path file = folder / (std::to_string(processId) + ".client");
  std::optional<ClientRecord> record;
  awaitCondition([&] { return (record = readRecord(file)).has_value(); });
  return record;
}

static std::vector<fs::path> recordFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".client") files.push_back(entry.path());
  }
  return files;
}

std::vector<ClientRecord> awaitClientRecords(const fs::path& folder, std::size_t count) {
  std::vector<ClientRecord> records;
  bool complete = awaitCondition([&] {
    // Each poll rereads the whole folder; without the clear, records from an earlier try would be
    // counted twice.
    records.clear();
    for (const fs::path& file : recordFiles(folder)) {
      auto record = readRecord(file);
      if (!record) return false;
      records.push_back(std::move(*record));
    }
    return records.size() >= count;
  });
  if (!complete) records.clear();
  return records;
}

void tellClientToExit(const fs::path& folder, long processId) {
  // The temporary stream closes at the end of the statement, so the file is complete on return.
  std::ofstream(folder / (std::to_string(processId) + ".exit")) << "exit\n";
}

void makeClientsExitAtOnce(const fs::path& folder, bool atOnce) {
  if (atOnce) {
    std::ofstream(folder / "exit-at-once") << "exit\n";
  } else {
    fs::remove(folder / "exit-at-once");
  }
}

}  // namespace fixtures
