#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace platform {

namespace {

Error fileError(const char* operation, const std::string& path, int code) {
  return Error{std::string(operation) + " " + path + ": " + systemMessage(code)};
}

// Both separators count, so lists written on Windows work here too. A ".." takes back the name
// before it, as Windows reads paths, instead of climbing out of wherever a linked folder leads:
// "data/../x" is "x" in the game folder even when the player has linked "data" elsewhere.
std::string nativePath(const std::string& path) {
  std::string slashed = path;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const bool absolute = !slashed.empty() && slashed[0] == '/';
  std::vector<std::string_view> names;
  std::string_view rest = slashed;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == ".." && !names.empty() && names.back() != "..") {
      names.pop_back();
    } else if (name != ".." || !absolute || !names.empty()) {  // "/.." is "/"
      names.push_back(name);
    }
  }
  std::string native = absolute ? "/" : "";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) native += '/';
    native += names[i];
  }
  if (native.empty()) return slashed.empty() ? slashed : ".";
  if (native != "/" && slashed.back() == '/') native += '/';  // a folder's mark stays
  return native;
}

}  // namespace

File::File(File&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

bool File::isOpen() const {
  return fd_ >= 0;
}

OpenFileInfo File::info() const {
  struct stat status;
  if (::fstat(fd_, &status) != 0) return {};
  return OpenFileInfo{FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                                   static_cast<std::uint64_t>(status.st_ino)},
                      S_ISREG(status.st_mode)};
}

Result<File> File::openForReading(const std::string& path) {
  // Only plain files: reading a device may never end (a link to /dev/zero), and opening a FIFO
  // waits for a writer. O_NONBLOCK skips that wait and changes nothing for plain files.
  int fd = ::open(nativePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fileError("open", path, errno);
  File file;
  file.path_ = path;
  file.fd_ = fd;
  struct stat info;
  if (::fstat(fd, &info) != 0) return fileError("open", path, errno);
  if (S_ISDIR(info.st_mode)) return fileError("open", path, EISDIR);
  if (!S_ISREG(info.st_mode)) return Error{"open " + path + ": not a regular file"};
  return file;
}

// O_NONBLOCK changes nothing for plain files; for a FIFO it skips the wait for a writer.
Result<File> File::openForReadingNoWait(const std::string& path) {
  int fd = ::open(nativePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fileError("open", path, errno);
  File file;
  file.path_ = path;
  file.fd_ = fd;
  return file;
}

Result<File> File::createOrTruncate(const std::string& path) {
  int fd = ::open(nativePath(path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fileError("open", path, errno);
  File file;
  file.path_ = path;
  file.fd_ = fd;
  return file;
}

Result<std::size_t> File::read(std::span<std::byte> buffer) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fileError("read", path_, errno);
  }
}

MaybeError File::write(std::span<const std::byte> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("write", path_, errno);
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

MaybeError File::sync() {
  if (::fsync(fd_) != 0) return fileError("sync", path_, errno);
  return std::nullopt;
}

MaybeError makeDirectories(const std::string& path) {
  std::string native = nativePath(path);
  struct stat info;
  if (::stat(native.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return std::nullopt;
    return fileError("mkdir", path, ENOTDIR);
  }
  std::string parent = parentFolder(path);
  if (!parent.empty() && parent != path) {
    if (auto error = makeDirectories(parent)) return error;
  }
  if (::mkdir(native.c_str(), 0777) != 0) {
    int code = errno;
    // Someone else made it meanwhile, or the path ends in "/." or "/..".
    if (::stat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return std::nullopt;
    return fileError("mkdir", path, code);
  }
  return std::nullopt;
}

MaybeError removeFile(const std::string& path) {
  if (::unlink(nativePath(path).c_str()) != 0) return fileError("remove", path, errno);
  return std::nullopt;
}

MaybeError replaceFile(const std::string& from, const std::string& to) {
  if (::rename(nativePath(from).c_str(), nativePath(to).c_str()) != 0) {
    return Error{"rename " + from + " " + to + ": " + systemMessage(errno)};
  }
  return std::nullopt;
}

bool replaceableByRename(const std::string& path) {
  struct stat info;
  if (::lstat(nativePath(path).c_str(), &info) != 0) return errno == ENOENT;
  return S_ISREG(info.st_mode);
}

namespace {

MaybeError collectFiles(const std::string& folder, const std::string& relative,
                        std::vector<std::string>& out) {
  std::string here = relative.empty() ? folder : folder + "/" + relative;
  DIR* dir = ::opendir(here.c_str());
  if (!dir) return fileError("open", here, errno);
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    std::string child = relative.empty() ? name : relative + "/" + name;
    struct stat info;
    if (::stat((folder + "/" + child).c_str(), &info) != 0) {
      return fileError("stat", folder + "/" + child, errno);
    }
    if (S_ISDIR(info.st_mode)) {
      if (auto error = collectFiles(folder, child, out)) return error;
    } else if (S_ISREG(info.st_mode)) {
      out.push_back(child);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::string>> listRegularFiles(const std::string& folder) {
  std::vector<std::string> files;
  if (auto error = collectFiles(nativePath(folder), "", files)) return *error;
  std::sort(files.begin(), files.end());
  return files;
}

std::string currentFolder() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer)) return buffer;
  return ".";
}

MaybeError changeCurrentFolder(const std::string& path) {
  if (::chdir(nativePath(path).c_str()) != 0) return fileError("chdir", path, errno);
  return std::nullopt;
}

std::optional<std::string> userStateFolder(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto state = environmentVariable("XDG_STATE_HOME");
  if (state && !state->empty() && (*state)[0] == '/') return *state + "/" + lower;
  auto home = environmentVariable("HOME");
  if (!home || home->empty()) {
    passwd entry;
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found) {
      return std::nullopt;
    }
    home = found->pw_dir;
  }
  return *home + "/.local/state/" + lower;
}

std::optional<std::string> environmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace platform
