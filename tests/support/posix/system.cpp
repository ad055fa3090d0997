/*
 * Answers the tests' questions about the system on Linux, and gives fixed answers where it has
 * nothing to measure. File reads are detected through access times: armReadProbe sets an old one,
 * and readSinceArmed looks for a newer one. Page cache use is measured by mapping a file and
 * asking which pages are resident, which dropFromFileCache also uses to check its own result.
 */
#include "tests/support/system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace testing_support {

constinit const ThisSystem thisSystem{.windows = false,
                                      .pathListSeparator = ':',
                                      .executableNotFound = "executable file not found in $PATH",
                                      .errorBadExecutable = 8,  // ENOEXEC
                                      .terminatedExitCode = 128 + SIGKILL};

std::filesystem::path runningProgramFile() {
  return std::filesystem::read_symlink("/proc/self/exe");
}

std::string programFileName(const std::string& stem) {
  return stem;
}

InheritableHandle::InheritableHandle(const std::filesystem::path& file) {
  value_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);  // no O_CLOEXEC on purpose
}

InheritableHandle::~InheritableHandle() {
  ::close(static_cast<int>(value_));
}

namespace {
constexpr time_t longAgo = 86400;
}  // namespace

bool armReadProbe(const std::filesystem::path& file) {
  // Only the access time moves, to one day after the epoch. Being older than the modification
  // time, it is updated by the next read even on a mount with relatime.
  const struct timespec times[2] = {{longAgo, 0}, {0, UTIME_OMIT}};
  return ::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0;
}

bool readSinceArmed(const std::filesystem::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 && info.st_atime > longAgo;
}

bool controllerLibraryLoaded() {
  return false;
}

// Empty when the file cannot be opened or mapped, or has no bytes, since a mapping of length 0
// fails. Mapping alone reads no page in, so the count is not disturbed.
std::optional<std::size_t> cachedPages(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info;
  std::optional<std::size_t> cached;
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    auto length = static_cast<std::size_t>(info.st_size);
    std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // One entry per page, rounded up: 5000 bytes with pages of 4096 need 2.
    std::vector<unsigned char> resident((length + page - 1) / page);
    void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      if (::mincore(map, length, resident.data()) == 0) {
        cached = 0;
        // Only the lowest bit of an entry tells whether the page is resident.
        for (unsigned char flags : resident) *cached += flags & 1;
      }
      ::munmap(map, length);
    }
  }
  ::close(fd);
  return cached;
}

// Dirty pages are not dropped, so the data is synced first. The advice may succeed and still leave
// pages behind, hence the recount; an empty file yields false, as it has no count.
bool dropFromFileCache(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::fdatasync(fd);
  bool dropped = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  return dropped && cachedPages(file) == std::size_t{0};
}

std::optional<int> threadMemoryPriority() {
  return std::nullopt;
}

int readPlainMappingCutShort(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status;
  if (::fstat(fd, &status) != 0 || status.st_size == 0) {
    ::close(fd);
    return -1;
  }
  void* data =
      ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (data == MAP_FAILED || ::truncate(file.c_str(), 0) != 0) return -1;
  // The file now ends before the mapped page, so this read raises SIGBUS. The volatile access
  // keeps the compiler from removing it; -1 above means the setup failed.
  return *static_cast<volatile const unsigned char*>(data);
}

}  // namespace testing_support
