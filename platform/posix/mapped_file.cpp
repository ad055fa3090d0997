#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/files.h"
#include "platform/mapped_file.h"

namespace platform {

namespace {

// Process-wide state: the live mappings and the SIGBUS handler that stands in for the pages of
// a mapped file another program has cut shorter. MappedFile's map and unmap (any thread) enter
// and leave the table; the handler, on the thread whose read faulted, only reads it and marks
// a slot cut short. Everything in it is a lock-free atomic, so the handler may run in the
// middle of any of them.
//
// Each slot is a sequence lock: `version` is odd while the slot's range changes, and the
// handler ignores a slot whose version moved while it read it. A slot is left before its range
// is unmapped, and a fault in a range can only come after the range was mapped and entered, so
// a slot that changes under the handler is never the one holding the faulting address.
struct GuardSlot {
  std::atomic<bool> taken{false};
  std::atomic<std::uint32_t> version{0};
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> cutShort{false};
};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);

// More than the launcher ever maps at once (one old version per patch being applied) and than
// kestrel-publish's workers hold; past it, map refuses.
constexpr int guardSlots = 256;
GuardSlot guardTable[guardSlots];

struct sigaction previousBusAction;
std::uintptr_t pageSize = 4096;

void chainBusSignal(int signal, siginfo_t* info, void* context) {
  if (previousBusAction.sa_flags & SA_SIGINFO) {
    previousBusAction.sa_sigaction(signal, info, context);
    return;
  }
  if (previousBusAction.sa_handler != SIG_DFL && previousBusAction.sa_handler != SIG_IGN) {
    previousBusAction.sa_handler(signal);
    return;
  }
  // The default: end the process as SIGBUS would have. A fault repeats when the handler
  // returns and then takes the default action; a signal someone sent is raised again.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGBUS, &fallback, nullptr);
  if (info->si_code <= 0) ::raise(SIGBUS);
}

// Reads of a mapped file past its end fault with SIGBUS. For an address inside a live
// mapping, the handler puts zero pages over the rest of the mapping from the faulting page on
// (the file is shorter than that page, so it is shorter than all after it), marks the mapping
// cut short and returns: the read is done again and sees zeros. Everything else goes to the
// handler that was there before.
void onBusSignal(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  bool handled = false;
  if (info->si_code > 0) {
    for (GuardSlot& slot : guardTable) {
      std::uint32_t before = slot.version.load();
      if (before % 2 != 0) continue;
      std::uintptr_t begin = slot.begin.load();
      std::uintptr_t end = slot.end.load();
      if (slot.version.load() != before) continue;
      if (begin == 0 || address < begin || address >= end) continue;
      std::uintptr_t page = address & ~(pageSize - 1);
      void* zeros = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                           MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (zeros == MAP_FAILED) break;  // no memory for them: the fault stays a fault
      slot.cutShort.store(true);
      handled = true;
      break;
    }
  }
  errno = savedErrno;
  if (!handled) chainBusSignal(signal, info, context);
}

// Installed once, at the first mapping; the handler found then is the one chained to.
bool installBusHandler() {
  pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (::sigaction(SIGBUS, nullptr, &previousBusAction) != 0) return false;
  struct sigaction action = {};
  action.sa_sigaction = onBusSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  return ::sigaction(SIGBUS, &action, nullptr) == 0;
}

// The slot's index, or -1 when every slot is taken.
int enterGuard(const void* data, std::size_t size) {
  static const bool installed = installBusHandler();
  (void)installed;
  for (int i = 0; i < guardSlots; ++i) {
    GuardSlot& slot = guardTable[i];
    bool free = false;
    if (!slot.taken.compare_exchange_strong(free, true)) continue;
    slot.version.fetch_add(1);
    slot.begin.store(reinterpret_cast<std::uintptr_t>(data));
    slot.end.store(reinterpret_cast<std::uintptr_t>(data) + size);
    slot.cutShort.store(false);
    slot.version.fetch_add(1);
    return i;
  }
  return -1;
}

void leaveGuard(int index) {
  GuardSlot& slot = guardTable[index];
  slot.version.fetch_add(1);
  slot.begin.store(0);
  slot.end.store(0);
  slot.version.fetch_add(1);
  slot.taken.store(false);
}

}  // namespace

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      guard_(std::exchange(other.guard_, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    guard_ = std::exchange(other.guard_, -1);
  }
  return *this;
}

MappedFile::~MappedFile() {
  unmap();
}

bool MappedFile::cutShort() const {
  return guard_ >= 0 && guardTable[guard_].cutShort.load();
}

void MappedFile::unmap() {
  if (guard_ >= 0) leaveGuard(guard_);
  if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
  guard_ = -1;
}

Result<MappedFile> MappedFile::open(const std::string& path) {
  auto file = File::openForReading(path);
  if (!file) return file.error();
  return map(*file);
}

// The mapping outlives the descriptor, which is closed when the caller's File goes.
Result<MappedFile> MappedFile::map(const File& file) {
  struct stat status;
  if (::fstat(file.fd_, &status) != 0) {
    return Error{"map " + file.path() + ": " + systemMessage(errno)};
  }
  MappedFile mapped;
  if (status.st_size == 0) return mapped;
  auto size = static_cast<std::size_t>(status.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd_, 0);
  if (data == MAP_FAILED) return Error{"map " + file.path() + ": " + systemMessage(errno)};
  mapped.data_ = static_cast<const std::byte*>(data);
  mapped.size_ = size;
  mapped.guard_ = enterGuard(data, size);
  if (mapped.guard_ < 0) return Error{"map " + file.path() + ": too many files mapped at once"};
  return mapped;
}

}  // namespace platform
