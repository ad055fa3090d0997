#pragma once
// What the tests need of the system they run on, so that no test holds an #ifdef: a few facts
// and calls, implemented in posix/ and win32/ (chosen by CMake, as platform/ does).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace testing_support {

struct ThisSystem {
  bool windows;
  char pathListSeparator;          // between the folders of PATH
  const char* executableNotFound;  // the executable search's cause when no folder has a match
  int errorBadExecutable;          // the system's code for a file it cannot run as a program
  int terminatedExitCode;          // what a child ended by ChildProcess::terminate() exits with
};
// Constant-initialized, so usable from other static initializers.
extern const ThisSystem thisSystem;

// The running program's own file.
std::filesystem::path runningProgramFile();

// A file name as the system names programs: with ".exe" on Windows.
std::string programFileName(const std::string& stem);

// A file or descriptor of the test program that children could inherit if the start let them;
// its value as a number, closed with the object.
class InheritableHandle {
 public:
  explicit InheritableHandle(const std::filesystem::path& file);
  ~InheritableHandle();
  InheritableHandle(const InheritableHandle&) = delete;
  InheritableHandle& operator=(const InheritableHandle&) = delete;
  long value() const { return value_; }

 private:
  long value_;
};

// Whether this process has one of the game-controller libraries loaded (XInput, Windows only).
bool controllerLibraryLoaded();

// How many pages of the file the system's file cache holds now; nothing where it cannot tell.
std::optional<std::size_t> cachedPages(const std::filesystem::path& file);
// Writes the file's pages out and lets the cache drop them; false where the system cannot.
bool dropFromFileCache(const std::filesystem::path& file);

// Reads of a file's content, seen through its last access time: armed, the time stands far back
// (a day after 1970), and the system moves it at the next read of the content, as Linux's
// relatime does for a time older than the last change; asking for the file's metadata leaves
// it. Arming changes the file's change time, as any setting of its times does. False where the
// time cannot be set.
bool armReadProbe(const std::filesystem::path& file);
// Whether the file's content was read since its probe was armed.
bool readSinceArmed(const std::filesystem::path& file);

// The calling thread's memory priority (Windows: 1, very low, to 5, normal); nothing where the
// system has none or cannot tell.
std::optional<int> threadMemoryPriority();

// Maps the file straight from the system (not through platform::MappedFile), cuts the file to
// nothing and reads the mapping's first byte: on POSIX systems a SIGBUS that no MappedFile
// stands for, which ends the process. -1 where the system refuses to cut a mapped file (Windows).
int readPlainMappingCutShort(const std::filesystem::path& file);

}  // namespace testing_support
