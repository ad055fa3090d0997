#include "fixtures.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/process.h"

namespace fixtures {

#ifdef _WIN32

static fs::path testProgram() {
  std::wstring name(32768, L'\0');
  name.resize(::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size())));
  return fs::path(name);
}

std::string programFileName(const std::string& stem) {
  return stem + ".exe";
}

InheritableHandle::InheritableHandle(const fs::path& file) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE handle =
      ::CreateFileW(file.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inheritable, CREATE_ALWAYS, 0, nullptr);
  value_ = static_cast<long>(reinterpret_cast<intptr_t>(handle));
}

InheritableHandle::~InheritableHandle() {
  ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(value_)));
}

int terminatedExitCode() {
  return 1;
}

#else

static fs::path testProgram() {
  return fs::read_symlink("/proc/self/exe");
}

std::string programFileName(const std::string& stem) {
  return stem;
}

InheritableHandle::InheritableHandle(const fs::path& file) {
  value_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);  // no O_CLOEXEC on purpose
}

InheritableHandle::~InheritableHandle() {
  ::close(static_cast<int>(value_));
}

int terminatedExitCode() {
  return 128 + SIGKILL;
}

#endif

fs::path fakeClientProgram() {
  return testProgram().parent_path() / KESTREL_FAKE_CLIENT_NAME;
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
  path_ = fs::canonical(path_);
}

TemporaryFolder::~TemporaryFolder() {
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
  platform::setEnvironmentVariable(name_, value);
}

EnvironmentVariable::~EnvironmentVariable() {
  platform::setEnvironmentVariable(name_, previous_);
}

bool awaitCondition(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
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

static ClientRecord readRecord(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return parseRecord(in);
}

std::optional<ClientRecord> awaitClientRecord(const fs::path& folder, long processId) {
  fs::path file = folder / (std::to_string(processId) + ".client");
  if (!awaitCondition([&] { return fs::exists(file); })) return std::nullopt;
  return readRecord(file);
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
  if (!awaitCondition([&] { return recordFiles(folder).size() >= count; })) return records;
  for (const fs::path& file : recordFiles(folder)) records.push_back(readRecord(file));
  return records;
}

void tellClientToExit(const fs::path& folder, long processId) {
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
