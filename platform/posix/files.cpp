#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/placing.h"
#include "platform/posix/file_cache.h"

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

std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileStamp stampOf(const struct stat& status) {
  return FileStamp{FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                                static_cast<std::uint64_t>(status.st_ino)},
                   static_cast<std::uint64_t>(status.st_size), nanoseconds(status.st_mtim),
                   nanoseconds(status.st_ctim)};
}

Result<std::size_t> readSome(int fd, const std::string& path, std::span<std::byte> buffer) {
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fileError("read", path, errno);
  }
}

thread_local bool leavingFileCache = false;

}  // namespace

void leaveFileCacheOnThisThread() {
  leavingFileCache = true;
}

// Which pages of the file were in the system's cache before a read of ours could have brought
// them there. Each read looks the pages up well ahead of itself, further than the system reads
// ahead, so that what its own read-ahead brought in is not taken for the game's, but never past
// the file's size when it was opened: looking up pages that do not exist costs as much as real
// ones, and a small file would cost 64 MiB of lookups. Pages that cannot be looked up, and those
// of a file that grew meanwhile, count as cached: they are never dropped.
struct FileNative::CacheTrace {
  static constexpr std::uint64_t lookAheadBytes = 64 << 20;

  explicit CacheTrace(std::uint64_t size) : sizeWhenOpened(size) {}
  const std::uint64_t sizeWhenOpened;

  std::uint64_t position = 0;     // where the next read starts
  std::uint64_t firstPage = 0;    // the page that cachedBefore[0] tells of
  std::deque<bool> cachedBefore;  // pages from firstPage on, as far as they have been looked up
  const std::uint64_t pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));

  std::uint64_t tracedEnd() const { return (firstPage + cachedBefore.size()) * pageSize; }

  void lookUpTo(int fd, std::uint64_t end) {
    end = std::min(end, sizeWhenOpened);
    while (tracedEnd() < end) {
      std::uint64_t from = tracedEnd();
      std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(end - from, 8 << 20));
      std::size_t pages = (length + pageSize - 1) / pageSize;
      std::vector<unsigned char> resident(pages, 1);
      // Mapping reads nothing: only touching the pages would.
      void* map =
          ::mmap(nullptr, pages * pageSize, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(from));
      if (map != MAP_FAILED) {
        if (::mincore(map, pages * pageSize, resident.data()) != 0) resident.assign(pages, 1);
        ::munmap(map, pages * pageSize);
      }
      for (unsigned char page : resident) cachedBefore.push_back((page & 1) != 0);
    }
  }

  // The read of got bytes at position is done: its pages that were not cached before go again.
  // They go in long runs, ending on multiples of dropUnit: the cache holds a file in pieces of
  // up to a few MiB, and only pieces that lie wholly inside a run are dropped.
  void dropRead(int fd, std::uint64_t got, bool atEnd) {
    std::uint64_t end = position + got;
    std::uint64_t lastPage = atEnd ? (end + pageSize - 1) / pageSize : end / pageSize;
    while (firstPage < lastPage && !cachedBefore.empty()) {
      if (cachedBefore.front()) {
        dropRun(fd, firstPage * pageSize);
      } else if (runPages++ == 0) {
        runStart = firstPage;
      }
      cachedBefore.pop_front();
      ++firstPage;
    }
    position = end;
    if (atEnd) {
      dropRun(fd, firstPage * pageSize);
    } else if (runPages > 0) {
      std::uint64_t unitEnd = firstPage * pageSize / dropUnit * dropUnit;
      if (unitEnd > runStart * pageSize) {
        std::uint64_t beyond = firstPage - unitEnd / pageSize;  // stay pending
        dropRun(fd, unitEnd);
        runStart = unitEnd / pageSize;
        runPages = beyond;
      }
    }
  }

  // Drops the pending run up to end.
  void dropRun(int fd, std::uint64_t end) {
    if (runPages == 0) return;
    std::uint64_t from = runStart * pageSize;
    if (end > from) {
      ::posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(end - from),
                      POSIX_FADV_DONTNEED);
    }
    runPages = 0;
  }

  static constexpr std::uint64_t dropUnit = 8 << 20;
  std::uint64_t runStart = 0;  // pages read that were not cached before, not yet dropped
  std::uint64_t runPages = 0;
};

File::File() = default;

File::File(File&& other) noexcept : FileNative(std::move(other)), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    cacheTrace_ = std::move(other.cacheTrace_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (cacheTrace_ && fd_ >= 0)
    cacheTrace_->dropRun(fd_, cacheTrace_->firstPage * cacheTrace_->pageSize);
  if (fd_ >= 0) ::close(fd_);
}

bool File::isOpen() const {
  return fd_ >= 0;
}

OpenFileInfo File::info() const {
  struct stat status;
  if (::fstat(fd_, &status) != 0) return {};
  OpenFileInfo info{FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                                 static_cast<std::uint64_t>(status.st_ino)},
                    S_ISREG(status.st_mode), std::nullopt};
  if (info.regular) info.stamp = stampOf(status);
  return info;
}

Result<File> FileNative::opened(const std::string& path, int flags) {
  int fd = ::open(nativePath(path).c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) return fileError("open", path, errno);
  File file;
  file.path_ = path;
  file.fd_ = fd;
  return file;
}

// O_NONBLOCK changes nothing for plain files; for a FIFO it skips the wait for a writer.
Result<File> File::openForReadingNoWait(const std::string& path) {
  auto file = opened(path, O_RDONLY | O_NONBLOCK);
  if (!file) return file;
  ::posix_fadvise(file->fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  struct stat info;
  if (leavingFileCache && ::fstat(file->fd_, &info) == 0) {
    file->cacheTrace_ = std::make_unique<CacheTrace>(static_cast<std::uint64_t>(info.st_size));
  }
  return file;
}

Result<File> File::openForReading(const std::string& path) {
  // Only plain files: reading a device may never end (a link to /dev/zero), and opening a FIFO
  // waits for a writer, which the no-wait open skips.
  auto file = openForReadingNoWait(path);
  if (!file) return file;
  struct stat info;
  if (::fstat(file->fd_, &info) != 0) return fileError("open", path, errno);
  if (S_ISDIR(info.st_mode)) return fileError("open", path, EISDIR);
  if (!S_ISREG(info.st_mode)) return Error{"open " + path + ": not a regular file"};
  return file;
}

Result<File> File::createOrTruncate(const std::string& path) {
  return opened(path, O_RDWR | O_CREAT | O_TRUNC);
}

// Staged files are written at their end whatever else writes to them: what another program
// adds or cuts off then changes the size that the writer counts on (placeFile).
Result<File> File::createHidden(const std::string& path) {
  // O_EXCL: a link planted under this name is not followed, creation fails instead.
  return opened(path, O_RDWR | O_CREAT | O_EXCL | O_APPEND);
}

Result<File> File::openToContinue(const std::string& path) {
  auto file = opened(path, O_RDWR | O_APPEND | O_NOFOLLOW);
  if (file && !file->info().regular) return Error{"open " + path + ": not a regular file"};
  return file;
}

Result<File> File::createHiddenToFill(const std::string& path) {
  return opened(path, O_RDWR | O_CREAT | O_EXCL);
}

Result<std::size_t> File::read(std::span<std::byte> buffer) {
  if (!cacheTrace_) return readSome(fd_, path_, buffer);
  CacheTrace& trace = *cacheTrace_;
  trace.lookUpTo(fd_, trace.position + buffer.size() + CacheTrace::lookAheadBytes);
  auto got = readSome(fd_, path_, buffer);
  if (got) trace.dropRead(fd_, *got, *got < buffer.size());
  return got;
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

MaybeError File::writeAt(std::uint64_t offset, std::span<const std::byte> data) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("write", path_, errno);
    }
    data = data.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

Result<std::size_t> File::readAt(std::uint64_t offset, std::span<std::byte> buffer) {
  for (;;) {
    ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fileError("read", path_, errno);
  }
}

Result<bool> File::copyRangeFrom(File& source, std::uint64_t from, std::uint64_t length,
                                 std::uint64_t at, std::span<std::byte> buffer) {
#ifdef __linux__
  // Within the system: between files of one file system the pages are copied, or shared.
  bool inSystem = true;
  while (length > 0 && inSystem) {
    auto in = static_cast<off_t>(from);
    auto out = static_cast<off_t>(at);
    ssize_t n = ::copy_file_range(source.fd_, &in, fd_, &out, length, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Not between these files (another file system, an old system): through the buffer.
      if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
        inSystem = false;
        break;
      }
      return fileError("write", path_, errno);
    }
    if (n == 0) return false;  // source ends first
    from += static_cast<std::uint64_t>(n);
    at += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  if (length == 0) return true;
#endif
  return copyThroughBuffer(source, from, length, at, buffer);
}

void File::startWriteback(std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
  ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)length;
#endif
}

MaybeError File::sync() {
  if (::fsync(fd_) != 0) return fileError("sync", path_, errno);
  return std::nullopt;
}

MaybeError File::seekToStart() {
  if (::lseek(fd_, 0, SEEK_SET) != 0) return fileError("seek", path_, errno);
  return std::nullopt;
}

MaybeError File::seekTo(std::uint64_t offset) {
  if (offset != 0) cacheTrace_.reset();  // it follows reads from the start on
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) {
    return fileError("seek", path_, errno);
  }
  return std::nullopt;
}

MaybeError File::remove() {
  // An unlink goes by name: it removes nothing when another file has taken that name since.
  struct stat opened, named;
  MaybeError error;
  if (::fstat(fd_, &opened) != 0) {
    error = fileError("remove", path_, errno);
  } else if (::lstat(nativePath(path_).c_str(), &named) != 0) {
    error = fileError("remove", path_, errno);
  } else if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    error = Error{"remove " + path_ + ": another file stands under its name"};
  } else if (::unlink(nativePath(path_).c_str()) != 0) {
    error = fileError("remove", path_, errno);
  }
  *this = File();
  return error;
}

Result<FileStamp> fileStampAt(const std::string& path) {
  struct stat status;
  if (::stat(nativePath(path).c_str(), &status) != 0) return fileError("stat", path, errno);
  if (!S_ISREG(status.st_mode)) return Error{"stat " + path + ": not a regular file"};
  return stampOf(status);
}

std::int64_t fileClockNow() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

MaybeError makeDirectories(const std::string& path, std::vector<std::string>* made) {
  std::string native = nativePath(path);
  struct stat info;
  if (::stat(native.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return std::nullopt;
    return fileError("mkdir", path, ENOTDIR);
  }
  std::string parent = parentFolder(path);
  if (!parent.empty() && parent != path) {
    if (auto error = makeDirectories(parent, made)) return error;
  }
  if (::mkdir(native.c_str(), 0777) != 0) {
    int code = errno;
    // Someone else made it meanwhile, or the path ends in "/." or "/..".
    if (::stat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return std::nullopt;
    return fileError("mkdir", path, code);
  }
  if (made) made->push_back(path);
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

MaybeError removeFolder(const std::string& path) {
  if (::rmdir(nativePath(path).c_str()) != 0) return fileError("remove", path, errno);
  return std::nullopt;
}

Result<std::optional<FolderListing>> listFolder(const std::string& folder) {
  DIR* dir = ::opendir(nativePath(folder).c_str());
  if (!dir) {
    if (errno == ENOENT) return std::optional<FolderListing>();
    return fileError("open", folder, errno);
  }
  FolderListing listing;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // A file system that does not say what each name is may be hiding a link.
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) listing.links = true;
    listing.names.push_back(std::move(name));
  }
  ::closedir(dir);
  return std::optional<FolderListing>(std::move(listing));
}

Result<std::vector<std::string>> folderEntries(const std::string& folder) {
  DIR* dir = ::opendir(nativePath(folder).c_str());
  if (!dir) return fileError("open", folder, errno);
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

std::optional<PlacementFailure> placeFile(File& staged, const std::optional<FileStamp>& finished,
                                          const std::string& target, const std::string&,
                                          std::optional<FileIdentity>* placed) {
  using Step = PlacementFailure::Step;
  // The very file whose digest was taken, as it was then, and still under its name. A rename
  // goes by name only: a program that ignores the game folder's lock could still put another
  // file there between this look and the rename, which no pass does.
  struct stat opened, named;
  const std::string from = nativePath(staged.path());
  if (::fstat(staged.fd_, &opened) != 0 || !S_ISREG(opened.st_mode) ||
      stampOf(opened) != finished || ::lstat(from.c_str(), &named) != 0 ||
      named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    return PlacementFailure{Step::changed,
                            Error{"place " + staged.path() + ": not the file that was written"}};
  }
  const FileIdentity identity{static_cast<std::uint64_t>(opened.st_dev),
                              static_cast<std::uint64_t>(opened.st_ino)};
  std::string native = nativePath(target);
#ifdef __linux__
  // Where nothing stands yet (every file of a first install), the part takes the name in one
  // call; where something does, the rename is refused and that is looked at below.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, native.c_str(), RENAME_NOREPLACE) == 0) {
    staged = File();
    if (placed) *placed = identity;
    return std::nullopt;
  }
#endif
  struct stat link;
  if (::lstat(native.c_str(), &link) == 0) {
    // The player's link keeps leading where it leads: the content goes there.
    if (S_ISLNK(link.st_mode)) return copyIntoPlace(staged, target, placed);
    // A file we may not write stays. A running program may be replaced: it keeps its own copy.
    int fd = ::open(native.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno != ETXTBSY) {
      return PlacementFailure{Step::open, fileError("open", target, errno)};
    }
    if (fd >= 0) ::close(fd);
    // The new file is the old one's next version: the same permission bits (a program stays
    // executable) and, where this process may give them, the same owner and group.
    // The owner first: a change of owner clears the set-user-ID bits that chmod then sets.
    if (::fchown(staged.fd_, link.st_uid, link.st_gid) != 0) {
      // Only root may give a file away; anyone else's new file stays theirs.
    }
    ::fchmod(staged.fd_, link.st_mode & 07777);
    // Before a new file replaces an old one, its content is on the disk: a crash just after
    // the rename must not leave neither of them. A file that replaces nothing needs no wait.
    ::fdatasync(staged.fd_);
  }
  if (::rename(from.c_str(), native.c_str()) != 0) {
    return PlacementFailure{Step::open, fileError("open", target, errno)};
  }
  staged = File();
  if (placed) *placed = identity;
  return std::nullopt;
}

bool replaceableByRename(const std::string& path) {
  struct stat info;
  if (::lstat(nativePath(path).c_str(), &info) != 0) return errno == ENOENT;
  return S_ISREG(info.st_mode);
}

Result<PathKind> pathKind(const std::string& path) {
  struct stat info;
  if (::stat(nativePath(path).c_str(), &info) != 0) return fileError("stat", path, errno);
  if (S_ISDIR(info.st_mode)) return PathKind::folder;
  return S_ISREG(info.st_mode) ? PathKind::regular : PathKind::other;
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
