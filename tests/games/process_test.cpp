// Child processes and the executable search (platform/process.h), with the fake client as the
// child.

#include "platform/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "fixtures.h"

namespace {

using namespace fixtures;

// The start failure test passes this one number to systemMessage on every platform.
constexpr int errorFileNotFound = 2;  // ENOENT and ERROR_FILE_NOT_FOUND alike

// Each test gets its own copy of the client in a fresh folder. The client's records are looked for
// in that folder, wherever its working folder is.
class ChildProcessTest : public testing::Test {
 protected:
  // Members are initialized before this body runs, so client_ already holds the full target path.
  ChildProcessTest() { installFakeClient(client_); }

  // The program is what the child sees as its first argument, "client", while executable is the
  // file that is really started. The two differ on purpose, so a test can tell which one reached
  // the child.
  platform::Command clientCommand(std::vector<std::string> arguments = {}) const {
    return platform::Command{.program = "client",
                             .arguments = std::move(arguments),
                             .executable = client_.string(),
                             .workingFolder = {}};
  }

  // Returns null after recording a failure that does not stop the test. Callers therefore assert
  // the pointer before they use it.
  std::unique_ptr<platform::ChildProcess> start(const platform::Command& command) {
    auto started = platform::startProcess(command);
    if (!started) ADD_FAILURE() << started.error().message;
    return started ? std::move(*started) : nullptr;
  }

  // Must stay above client_, whose initializer uses it; members are initialized in declaration
  // order.
  TemporaryFolder folder_;
  fs::path client_ = folder_ / programFileName("client");
};

TEST_F(ChildProcessTest, ArgumentsReachTheChildAsGivenInTheWorkingFolder) {
  TemporaryFolder elsewhere;
  // Blanks, quotes, backslashes before quotes and at the end, an empty argument: each must
  // come out of the system's own argument parser as it went in.
  std::vector<std::string> arguments = {
      "plain",      "two words",      "tab\there", "quote\"inside", "back\\slash",
      "trailing\\", "both \\\"x\\\\", "",          "Türkçe ğüşıöç"};
  platform::Command command = clientCommand(arguments);
  // A folder other than the client's own shows that the child's current folder comes from the
  // command and not from the executable's place.
  command.workingFolder = elsewhere.path().string();
  auto child = start(command);
  ASSERT_TRUE(child);

  auto record = awaitClientRecord(folder_.path(), child->id());
  ASSERT_TRUE(record);
  std::vector<std::string> expected = {"client"};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(record->arguments, expected);
  // Compared as folders on disk, since the child may spell the same path differently.
  EXPECT_TRUE(fs::equivalent(record->folder, elsewhere.path())) << record->folder;

  // The client waits for this file, so the wait below would block without it.
  tellClientToExit(folder_.path(), child->id());
  EXPECT_EQ(child->wait(), 0);
}

TEST_F(ChildProcessTest, PlainArgumentsAreNotQuoted) {
  auto child =
      start(clientCommand({"url.dll,FileProtocolHandler", "https://kestrelmoor.example/"}));
  ASSERT_TRUE(child);
  auto record = awaitClientRecord(folder_.path(), child->id());
  ASSERT_TRUE(record);
  // The raw command line is compared because the parsed arguments would look the same with or
  // without quotes.
  EXPECT_EQ(record->commandLine, "client url.dll,FileProtocolHandler https://kestrelmoor.example/");
  tellClientToExit(folder_.path(), child->id());
  child->wait();
}

TEST_F(ChildProcessTest, ChildGetsTheNullDeviceAndNoOtherHandle) {
  // The handle is open and inheritable in the parent for the whole test, so "closed" in the record
  // can only mean that the start kept it from the child. For handle 7 the argument is
  // "--probe-handle=7" and the expected entry "7 closed".
  InheritableHandle handle(folder_ / "open-in-parent.txt");
  auto child = start(clientCommand({"--probe-handle=" + std::to_string(handle.value())}));
  ASSERT_TRUE(child);
  auto record = awaitClientRecord(folder_.path(), child->id());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->streams, (std::map<std::string, std::string>{
                                 {"stdin", "null"}, {"stdout", "null"}, {"stderr", "null"}}));
  EXPECT_EQ(record->handles, std::vector<std::string>{std::to_string(handle.value()) + " closed"});
  tellClientToExit(folder_.path(), child->id());
  child->wait();
}

TEST_F(ChildProcessTest, TerminateEndsTheProcessWithItsExitCode) {
  auto child = start(clientCommand());
  ASSERT_TRUE(child);
  // The record proves that the client is up and running its own code before it is terminated.
  ASSERT_TRUE(awaitClientRecord(folder_.path(), child->id()));
  EXPECT_TRUE(child->terminate());
  // Terminating does not replace the wait, which still has to collect the exit code.
  EXPECT_EQ(child->wait(), thisSystem.terminatedExitCode);
}

TEST_F(ChildProcessTest, TerminateAfterTheWaitFailsWithoutEffect) {
  auto child = start(clientCommand());
  ASSERT_TRUE(child);
  tellClientToExit(folder_.path(), child->id());
  EXPECT_EQ(child->wait(), 0);
  // Asked twice to show that a refused request leaves the object in a state that refuses again.
  EXPECT_FALSE(child->terminate());
  EXPECT_FALSE(child->terminate());
}

// Terminate requests keep arriving while the wait sees the end and releases the process: none
// may reach it after the release. (Under ThreadSanitizer this also checks the locking.)
TEST_F(ChildProcessTest, TerminateRacingTheWaitNeverOutlivesIt) {
  // Thread timing differs from run to run, so several rounds give the two calls more chances to
  // overlap.
  for (int round = 0; round < 5; ++round) {
    auto child = start(clientCommand());
    ASSERT_TRUE(child);
    std::atomic<bool> waited{false};
    std::thread watcher([&] {
      // The exit code is not checked: the client may leave by the exit file or by a terminate
      // request, whichever comes first.
      child->wait();
      waited = true;
    });
    tellClientToExit(folder_.path(), child->id());
    while (!waited) child->terminate();
    // The thread uses child and waited by reference, so it must be joined before the round ends
    // and they are destroyed.
    watcher.join();
    EXPECT_FALSE(child->terminate());
  }
}

// One way of writing the program, and whether the error must name that text or the executable's
// path.
struct StartFailure {
  const char* name;
  std::string program;
  bool namedAsWritten;
};

void PrintTo(const StartFailure& row, std::ostream* out) {
  *out << row.name;
}

class StartFailureTest : public testing::TestWithParam<StartFailure> {};

// A program written as a path is named as written; a bare name was looked up, so the file that
// the search found is named.
TEST_P(StartFailureTest, NamesThePathAndTheSystemMessage) {
  // The folder stays empty, so neither row has a file to start.
  TemporaryFolder folder;
  CurrentFolder inside(folder.path());
  platform::Command command{.program = GetParam().program,
                            .arguments = {"x"},
                            .executable = platform::absolutePath(programFileName("Kestrel")),
                            .workingFolder = "."};
  auto started = platform::startProcess(command);
  ASSERT_FALSE(started);
  // For "./Kestrel.exe" the message begins "fork/exec ./Kestrel.exe: "; for "rundll32" it names
  // the absolute path held in executable.
  std::string path = GetParam().namedAsWritten ? command.program : command.executable;
  EXPECT_EQ(started.error().message,
            "fork/exec " + path + ": " + platform::systemMessage(errorFileNotFound));
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartFailureTest,
    testing::Values(StartFailure{"ProgramWrittenAsPath", "./Kestrel.exe", true},
                    StartFailure{"BareNameNamesTheExecutable", "rundll32", false}),
    [](const auto& instance) { return std::string(instance.param.name); });

// Where a row applies; lookupCases drops the rows for the other system.
enum class System { both, windows, posix };

// Folders by name: "a" and "b" are absolute folders of the test's own, "." is the current
// folder and "bin" a folder inside it. PATH lists them in the row's order.
struct LookupCase {
  const char* name;
  std::vector<std::string> files;  // "<folder>/<file>"; "{}" is the program's file name
  std::vector<std::string> path;   // PATH entries, "" for an empty one
  std::optional<std::string> pathExt;
  std::string expected;  // "<folder>/<file>" found, or the message after `exec: "rundll32": `
  System system = System::both;
  bool executableBit = true;
};

void PrintTo(const LookupCase& row, std::ostream* out) {
  *out << row.name;
}

const std::string notFound = thisSystem.executableNotFound;
const std::string relative = "cannot run executable found relative to current directory";

class LookPathTest : public testing::TestWithParam<LookupCase> {
 protected:
  // Names other than "a" and "b" stay relative, so they resolve against whatever folder is current
  // at the time of use.
  fs::path folderNamed(const std::string& name) const {
    if (name == "a" || name == "b") return root_ / name;
    return fs::path(name);
  }

  // Turns a row's placement into a path: "a/{}" becomes the program's platform file name inside
  // root_/a, while "a/rundll32.cmd" keeps its file name as written.
  fs::path place(const std::string& placement) const {
    std::size_t slash = placement.find('/');
    std::string file = placement.substr(slash + 1);
    return folderNamed(placement.substr(0, slash)) /
           (file == "{}" ? programFileName("rundll32") : file);
  }

  std::string pathVariable() const {
    std::string value;
    for (const std::string& entry : GetParam().path) {
      // The first entry is recognized by address, not by value, so an equal or empty entry later
      // on still gets its separator. {"a", ""} yields the folder, a separator and nothing after
      // it, which is an empty PATH entry.
      if (&entry != &GetParam().path.front()) value += thisSystem.pathListSeparator;
      value += entry.empty() ? entry : folderNamed(entry).string();
    }
    return value;
  }

  TemporaryFolder root_;
};

TEST_P(LookPathTest, FindsOrRefuses) {
  const LookupCase& row = GetParam();
  fs::create_directories(root_ / "a");
  fs::create_directories(root_ / "b");
  fs::create_directories(root_ / "cwd" / "bin");
  // Must come before the files are placed, because "./" and "bin/" placements are relative to this
  // folder.
  CurrentFolder inside(root_ / "cwd");
  for (const std::string& placement : row.files) {
    // The file is closed at the end of this statement. Its content does not matter, as it is only
    // looked up and never run.
    std::ofstream(place(placement)) << "stand-in\n";
    if (row.executableBit)
      fs::permissions(place(placement), fs::perms::owner_exec, fs::perm_options::add);
  }
  // Both variables stay changed until the test returns, then go back in reverse order. An empty
  // pathExt in the row removes PATHEXT, whereas "" sets it to an empty value.
  EnvironmentVariable path("PATH", pathVariable());
  EnvironmentVariable pathExt("PATHEXT", row.pathExt);

  auto found = platform::lookPath("rundll32");

  // A slash marks an expected path; anything else is an expected message. A message containing a
  // slash would be taken for a path.
  if (row.expected.find('/') != std::string::npos) {
    ASSERT_TRUE(found) << found.error().message;
    // The strings must match exactly, so the search has to return the PATH entry and file name
    // unchanged in spelling.
    EXPECT_EQ(*found, place(row.expected).string());
  } else {
    ASSERT_FALSE(found) << *found;
    EXPECT_EQ(found.error().message, "exec: \"rundll32\": " + row.expected);
  }
}

// A match in a relative folder is refused only when no absolute folder on PATH has the program:
// {".", "a"} with files in both gives the one in "a", while {"a", "."} with a file only in "."
// gives the relative message. The PATHEXT rows place two files in one folder to show that
// extension order decides: .com before .exe by default, .XYZ before .EXE when listed so.
std::vector<LookupCase> lookupCases() {
  std::vector<LookupCase> all = {
      {"FoundOnPath", {"a/{}"}, {"b", "a"}, {}, "a/{}"},
      {"FirstFolderInPathOrderWins", {"a/{}", "b/{}"}, {"b", "a"}, {}, "b/{}"},
      {"AbsoluteFolderWinsOverCurrentFolder", {"./{}", "a/{}"}, {".", "a"}, {}, "a/{}"},
      {"OnlyInCurrentFolderThroughDot", {"./{}"}, {"a", "."}, {}, relative},
      {"OnlyInCurrentFolderThroughEmptyEntry", {"./{}"}, {"a", ""}, {}, relative},
      {"OnlyInRelativeFolder", {"bin/{}"}, {"bin", "a"}, {}, relative},
      {"NotFound", {"b/{}"}, {"a"}, {}, notFound},
      {"WithoutExecutableBit", {"a/{}"}, {"a"}, {}, notFound, System::posix, false},
      // Windows looks in the current folder before PATH.
      {"OnlyInCurrentFolderWithoutDotEntry", {"./{}"}, {"a"}, {}, relative, System::windows},
      {"PathExtUnsetMeansDefaults",
       {"a/rundll32.cmd"},
       {"a"},
       std::nullopt,
       "a/rundll32.cmd",
       System::windows},
      {"PathExtEmptyMeansDefaults",
       {"a/rundll32.bat"},
       {"a"},
       "",
       "a/rundll32.bat",
       System::windows},
      {"DefaultsInTheirOrder",
       {"a/rundll32.exe", "a/rundll32.com"},
       {"a"},
       std::nullopt,
       "a/rundll32.com",
       System::windows},
      {"PathExtCustomInItsOrder",
       {"a/rundll32.exe", "a/rundll32.xyz"},
       {"a"},
       ".XYZ;.EXE",
       "a/rundll32.xyz",
       System::windows},
      {"PathExtCustomWithoutExe", {"a/rundll32.exe"}, {"a"}, ".com", notFound, System::windows},
  };
  System here = thisSystem.windows ? System::windows : System::posix;
  // Rows are removed before the tests are registered, so they do not show up as skipped. Windows
  // keeps 13 of the 14 rows and other systems keep 8.
  std::erase_if(
      all, [&](const LookupCase& row) { return row.system != System::both && row.system != here; });
  return all;
}

INSTANTIATE_TEST_SUITE_P(Table, LookPathTest, testing::ValuesIn(lookupCases()),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
