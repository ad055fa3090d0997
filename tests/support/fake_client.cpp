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
// Then it exits with status 0 at once when "exit-at-once" existed in the record folder before
// it wrote its record (a test that has seen the record may take the file away again), and
// otherwise as soon as "<pid>.exit" appears there (or the folder goes away, or after 15
// minutes, so that a failed test leaves nothing behind for long).

#include "tests/support/fake_client.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace fake_client;

namespace {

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
  const bool atOnce = fs::exists(folder / "exit-at-once");
  writeRecord(folder, start);
  if (!atOnce) waitToBeToldToExit(folder);
  return 0;
}
