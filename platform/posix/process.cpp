/*
 * Starts, awaits and kills child processes, and finds the absolute path that a start needs. For a
 * bare name, lookPath() searches the PATH folders and its result belongs in the command's
 * `executable`; startProcess() then builds the file actions and argv, spawns, and wraps the pid.
 * From there wait() and terminate() may run on different threads, agreeing through one lock and a
 * flag.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/files.h"

extern char** environ;

namespace platform {

namespace {

// The pid stays ours until it is reaped: waitForEnd() only watches (WNOWAIT), and the reaping
// happens under the same lock in which terminate() checks `ended_`. So a kill can never reach a
// pid that the system has already handed to another process.
class POSIXChildProcess final : public ChildProcess {
 public:
  explicit POSIXChildProcess(pid_t pid) : pid_(pid) {}

  int wait() override {
    // Blocks before taking the lock, so that terminate() can still get in and kill the child being
    // waited for.
    bool watched = waitForEnd();
    std::lock_guard hold(lock_);
    ended_ = true;
    // After a successful watch the child is a zombie and is reaped at once; after a failed one
    // nothing may block while the lock is held.
    int status = 0;
    pid_t reaped;
    do {
      reaped = ::waitpid(pid_, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    // WNOHANG yields 0 while the child still runs and -1 on an error; `status` describes the child
    // only when its own pid comes back.
    if (!watched || reaped != pid_) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // SIGKILL is 9, so a child ended by terminate() yields 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  }

  bool terminate() override {
    std::lock_guard hold(lock_);
    if (ended_) return false;
    // Succeeds on a zombie too, so true does not prove that the kill ended the child.
    return ::kill(pid_, SIGKILL) == 0;
  }

  long id() const override { return pid_; }

 private:
  bool waitForEnd() {
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) return true;
      if (errno != EINTR) return false;
    }
  }

  const pid_t pid_;
  std::mutex lock_;
  bool ended_ = false;
};

Error startError(const Command& command, int code) {
  bool namesPath = command.program.find('/') != std::string::npos;
  const std::string& path = namesPath ? command.program : command.executable;
  return Error{"fork/exec " + path + ": " + systemMessage(code)};
}

// Owns the spawn settings for the length of one start.
class SpawnSettings {
 public:
  SpawnSettings() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnSettings() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // Standard streams on the null device, every other descriptor closed, then the folder.
  int prepare(const std::string& workingFolder) {
    // The child performs these actions in the order added, and each open lands on the given
    // descriptor number, replacing what the parent had there.
    int error = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (!error) error = ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    if (!error) error = ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    if (!error) error = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (!error && !workingFolder.empty()) {
      error = ::posix_spawn_file_actions_addchdir_np(&actions_, workingFolder.c_str());
    }
    return error;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The pointers borrow from command, which must stay alive and unchanged until the spawn returns.
// The closing null marks the end, as no count is passed.
std::vector<char*> argumentVector(const Command& command) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& argument : command.arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  return argv;
}

// stat() follows links, so a link to a program passes; a folder does not, though it has execute
// bits. One such bit suffices, so the start may still be refused to this user.
bool isExecutableFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

Error lookupError(const std::string& program, std::string_view reason) {
  return Error{"exec: \"" + program + "\": " + std::string(reason)};
}

// "/usr/bin::/bin" gives "/usr/bin", "." and "/bin"; an unset PATH gives just ".". No entry is
// ever empty, which front() in lookPath() relies on.
std::vector<std::string> searchFolders() {
  std::vector<std::string> folders;
  std::string path = environmentVariable("PATH").value_or("");
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = path.find(':', start);
    std::string folder = path.substr(start, colon == std::string::npos ? colon : colon - start);
    folders.push_back(folder.empty() ? "." : folder);
    if (colon == std::string::npos) return folders;
    start = colon + 1;
  }
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> startProcess(const Command& command) {
  SpawnSettings settings;
  if (int error = settings.prepare(command.workingFolder)) return startError(command, error);
  std::vector<char*> argv = argumentVector(command);
  pid_t pid = 0;
  int error = ::posix_spawn(&pid, command.executable.c_str(), settings.actions(), nullptr,
                            argv.data(), environ);
  if (error) return startError(command, error);
  return std::unique_ptr<ChildProcess>(std::make_unique<POSIXChildProcess>(pid));
}

Result<std::string> lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (isExecutableFile(program)) return absolutePath(program);
    return lookupError(program, systemMessage(ENOENT));
  }
  bool foundRelative = false;
  for (const std::string& folder : searchFolders()) {
    std::string candidate = folder + "/" + program;
    if (!isExecutableFile(candidate)) continue;
    if (folder.front() == '/') return candidate;
    // The search goes on: with PATH ".:/usr/bin" and a match in both, the second is returned.
    foundRelative = true;
  }
  if (foundRelative) {
    return lookupError(program, "cannot run executable found relative to current directory");
  }
  return lookupError(program, "executable file not found in $PATH");
}

// Purely textual after the join: "/a/b/../c" becomes "/a/c" even if b is a link, and the file need
// not exist.
std::string absolutePath(const std::string& path) {
  std::filesystem::path given(path);
  if (given.is_absolute()) return given.lexically_normal().string();
  return (std::filesystem::path(currentFolder()) / given).lexically_normal().string();
}

// `executable` is left empty, to be filled from lookPath() before the start.
Command urlHandlerCommand(const std::string& address) {
  return Command{
      .program = "xdg-open", .arguments = {address}, .executable = {}, .workingFolder = {}};
}

MaybeError setEnvironmentVariable(const std::string& name,
                                  const std::optional<std::string>& value) {
  // An empty string sets an empty variable; only nullopt removes it. Removing an absent one
  // succeeds.
  int result = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  if (result != 0) return Error{"setenv " + name + ": " + systemMessage(errno)};
  return std::nullopt;
}

}  // namespace platform
