// A stand-in for the programs that the launcher starts: the game client (copied to Kestrel.exe)
// and the desktop's URL handler (copied to its name on a PATH of the test's own).
//
// On start it writes what it was started with to "<pid>.client" in its record folder: the
// folder named by KESTREL_FAKE_CLIENT_RECORDS, or else the folder that holds the program. The
// file appears whole (written aside, then renamed). Lines, "key=value":
//   folder=<working folder>
//   commandLine=<the raw command line on Windows; the arguments joined by blanks elsewhere>
//   arg=<argv[i]>                      one per argument, argv[0] first
//   stdin=|stdout=|stderr=null|other   whether the stream is the null device
//   handle=<n> open|closed             for every argument "--probe-handle=<n>": whether
//                                      descriptor or handle n is an open file
// Then it exits with status 0 at once when "exit-at-once" exists in the record folder, and
// otherwise as soon as "<pid>.exit" appears there (or the folder goes away, or after 15
// minutes, so that a failed test leaves nothing behind for long).

#ifdef _WIN32
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string utf8(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

#ifdef _WIN32

std::string utf8(const std::wstring& text) {
  return utf8(fs::path(text));
}

long processId() {
  return static_cast<long>(::GetCurrentProcessId());
}

fs::path programFile() {
  std::wstring name(32768, L'\0');
  name.resize(::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size())));
  return fs::path(name);
}

std::string rawCommandLine() {
  return utf8(std::wstring(::GetCommandLineW()));
}

// The arguments as the system's own parser splits them, which is what a real client sees.
std::vector<std::string> arguments(int, char**) {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> result;
  for (int i = 0; i < count; ++i) result.push_back(utf8(std::wstring(words[i])));
  ::LocalFree(words);
  return result;
}

bool isNullDevice(DWORD which) {
  HANDLE stream = ::GetStdHandle(which);
  DWORD mode = 0;
  return stream && stream != INVALID_HANDLE_VALUE && ::GetFileType(stream) == FILE_TYPE_CHAR &&
         !::GetConsoleMode(stream, &mode);
}

std::string streamState(int fd) {
  DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  return isNullDevice(which[fd]) ? "null" : "other";
}

// Handle values are reused freely: only a file counts as the parent's file, since this program
// opens none before the probe.
bool handleIsOpen(long value) {
  HANDLE handle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(value));
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags) && ::GetFileType(handle) == FILE_TYPE_DISK;
}

#else

long processId() {
  return static_cast<long>(::getpid());
}

fs::path programFile() {
  return fs::read_symlink("/proc/self/exe");
}

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::string rawCommandLine() {
  return {};
}

std::string streamState(int fd) {
  struct stat stream, null;
  bool same = ::fstat(fd, &stream) == 0 && ::stat("/dev/null", &null) == 0 &&
              S_ISCHR(stream.st_mode) && stream.st_rdev == null.st_rdev;
  return same ? "null" : "other";
}

bool handleIsOpen(long value) {
  return ::fcntl(static_cast<int>(value), F_GETFD) != -1;
}

#endif

fs::path recordFolder() {
  if (const char* folder = std::getenv("KESTREL_FAKE_CLIENT_RECORDS"); folder && *folder)
    return fs::path(folder);
  return programFile().parent_path();
}

std::string joined(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
  return line;
}

std::string handleProbes(const std::vector<std::string>& args) {
  const std::string flag = "--probe-handle=";
  std::string lines;
  for (const std::string& arg : args) {
    if (arg.rfind(flag, 0) != 0) continue;
    long value = std::stol(arg.substr(flag.size()));
    lines += "handle=" + std::to_string(value) + (handleIsOpen(value) ? " open\n" : " closed\n");
  }
  return lines;
}

std::string describeStart(const std::vector<std::string>& args) {
  // The handles are probed first, before this program opens anything of its own.
  std::string probes = handleProbes(args);
  std::string raw = rawCommandLine();
  std::string text = "folder=" + utf8(fs::current_path()) + "\n";
  text += "commandLine=" + (raw.empty() ? joined(args) : raw) + "\n";
  for (const std::string& arg : args) text += "arg=" + arg + "\n";
  text += "stdin=" + streamState(0) + "\nstdout=" + streamState(1) + "\nstderr=" + streamState(2) +
          "\n";
  return text + probes;
}

void writeRecord(const fs::path& folder, const std::string& text) {
  std::string name = std::to_string(processId());
  fs::path aside = folder / (name + ".writing");
  {
    std::ofstream out(aside, std::ios::binary);
    out << text;
  }
  fs::rename(aside, folder / (name + ".client"));
}

void waitToBeToldToExit(const fs::path& folder) {
  fs::path exitFile = folder / (std::to_string(processId()) + ".exit");
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(15);
  std::error_code error;
  while (!fs::exists(exitFile, error) && fs::is_directory(folder, error) &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = arguments(argc, argv);
  std::string start = describeStart(args);
  fs::path folder = recordFolder();
  writeRecord(folder, start);
  if (!fs::exists(folder / "exit-at-once")) waitToBeToldToExit(folder);
  return 0;
}
