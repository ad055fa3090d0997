#include "launcher/utils.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/files.h"
#include "platform/http.h"
#include "platform/sha256.h"

namespace launcher {

using platform::Error;
using platform::File;
using platform::MaybeError;

namespace {

// Big enough that a read costs little beside hashing what it brought (64 KiB to 1 MiB blocks
// measure the same on a warm 1 GiB file); small enough that a buffer for each thread ahead is
// nothing beside the rest of the process.
constexpr std::size_t readBlockBytes = 256 << 10;

std::unique_ptr<std::byte[]> newReadBuffer() {
  return std::make_unique_for_overwrite<std::byte[]>(readBlockBytes);
}

// Writes the answer's body to the file, which it opens only once the status says 200.
class FileWriter : public platform::HTTPReceiver {
 public:
  explicit FileWriter(const std::string& path) : path_(path) {}

  MaybeError onStatus(const platform::HTTPStatus& status) override {
    if (status.code != 200) return Error{"sunucu hatası: " + status.text};
    std::string folder = platform::parentFolder(path_);
    if (!folder.empty()) {
      if (auto error = platform::makeDirectories(folder)) {
        return platform::wrapError("klasör oluşturulamadı", *error);
      }
    }
    auto file = File::createOrTruncate(path_);
    if (!file) return platform::wrapError("dosya oluşturulamadı", file.error());
    file_ = std::move(file.value());
    return std::nullopt;
  }

  MaybeError onBody(std::span<const std::byte> block) override {
    if (auto error = file_.write(block)) return platform::wrapError("yazma hatası", *error);
    written_ += block.size();
    return std::nullopt;
  }

  std::uint64_t written() const { return written_; }

 private:
  std::string path_;
  File file_;
  std::uint64_t written_ = 0;
};

// Reads the open file from where it stands to its end into SHA-256, block by block. With stop,
// gives up between two blocks once it turns true.
platform::Result<std::string> digestOpenFile(File& file, bool regular, std::span<std::byte> buffer,
                                             const std::atomic<bool>* stop) {
  platform::SHA256 digest;
  for (;;) {
    if (stop && stop->load(std::memory_order_relaxed)) return Error{"abandoned"};
    auto got = file.read(buffer);
    if (!got) return got.error();
    if (*got == 0) break;
    digest.update(buffer.first(*got));
    // A plain file that gave less than asked for is at its end: no read just to hear it again
    // (with thousands of small files, that read is a fifth of the system calls).
    if (regular && *got < buffer.size()) break;
  }
  return platform::hexDigest(digest.finish());
}

// The digest as the pass takes it for itself: opening waits as any reader's would.
FileDigest digestNow(const std::string& path, std::span<std::byte> buffer) {
  auto file = File::openForReading(path);
  if (!file) return FileDigest{file.error(), std::nullopt};
  platform::OpenFileInfo info = file->info();
  return FileDigest{digestOpenFile(*file, info.regular, buffer, nullptr), info.identity};
}

// The digest of a plain file, taken ahead of the pass on a thread that must never wait: nothing
// for a FIFO, a device or a folder, which the pass reads itself when it gets there.
std::optional<FileDigest> digestAheadOf(const std::string& path, std::span<std::byte> buffer,
                                        const std::atomic<bool>& stop) {
  auto file = File::openForReadingNoWait(path);
  if (!file) return FileDigest{file.error(), std::nullopt};
  platform::OpenFileInfo info = file->info();
  if (!info.regular) return std::nullopt;
  return FileDigest{digestOpenFile(*file, true, buffer, &stop), info.identity};
}

}  // namespace

platform::Result<std::string> digestFile(const std::string& path) {
  auto buffer = newReadBuffer();
  return std::move(digestNow(path, {buffer.get(), readBlockBytes}).sha256);
}

FileDigest digestFileAt(const std::string& path) {
  auto buffer = newReadBuffer();
  return digestNow(path, {buffer.get(), readBlockBytes});
}

std::string computeFileHash(const std::string& path) {
  auto digest = digestFile(path);
  return digest ? std::move(digest.value()) : std::string();
}

MaybeError downloadFile(const std::string& url, const std::string& path) {
  using Stage = platform::HTTPFailure::Stage;
  FileWriter writer(path);
  if (auto failure = platform::httpGet(url, writer)) {
    switch (failure->stage) {
      case Stage::noAnswer: return platform::wrapError("indirme hatası", failure->error);
      case Stage::receiver: return failure->error;
      case Stage::body: return platform::wrapError("yazma hatası", failure->error);
    }
  }
  if (writer.written() == 0) return Error{"dosya indirilemedi (0 byte yazıldı)"};
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Digests taken ahead

LookAhead LookAhead::otherCores() {
  unsigned cores = std::thread::hardware_concurrency();
  return LookAhead{cores > 1 ? std::min(cores - 1, 3u) : 0u, 64};
}

DigestsAhead::DigestsAhead(std::size_t count, PathOf pathOf, LookAhead lookAhead)
    : count_(count),
      pathOf_(std::move(pathOf)),
      window_(std::max<std::size_t>(lookAhead.files, 1)),
      callerBuffer_(newReadBuffer()) {
  if (lookAhead.files == 0 || count < 2) return;
  slots_.resize(window_);
  std::size_t threads = std::min<std::size_t>(lookAhead.threads, count - 1);
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // fewer threads, or none: the caller reads what nobody has begun
    }
  }
}

DigestsAhead::~DigestsAhead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  roomFreed_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

FileDigest DigestsAhead::next() {
  std::unique_lock lock(mutex_);
  const std::size_t index = asked_;
  for (;;) {
    if (index >= claimed_) {
      // Nobody has begun it: read it here and now, as if nothing were read ahead.
      claimed_ = index + 1;
      advance();
      lock.unlock();
      return digestByCaller(index);
    }
    Slot& slot = slots_[index % window_];
    if (slot.state == SlotState::done) return take(index, lock);
    if (roomAhead()) {
      // A worker is still on this one: digest a later file meanwhile rather than wait.
      digestAhead(lock, {callerBuffer_.get(), readBlockBytes});
      continue;
    }
    callerWaitsFor_ = index;
    slotDone_.wait(lock, [&] { return slot.state == SlotState::done; });
    callerWaitsFor_.reset();
  }
}

void DigestsAhead::rewritten(const std::optional<platform::FileIdentity>& file) {
  std::lock_guard lock(mutex_);
  // Rewrites from before the oldest digest still waiting can spoil none of them.
  std::size_t oldest = rewritesDropped_ + rewrites_.size();
  for (std::size_t i = asked_; i < claimed_; ++i) {
    oldest = std::min(oldest, slots_[i % window_].rewritesBefore);
  }
  rewrites_.erase(rewrites_.begin(),
                  rewrites_.begin() + static_cast<std::ptrdiff_t>(oldest - rewritesDropped_));
  rewritesDropped_ = oldest;
  rewrites_.push_back(file);
}

void DigestsAhead::work() {
  auto buffer = newReadBuffer();
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (roomAhead()) {
      digestAhead(lock, {buffer.get(), readBlockBytes});
    } else {
      ++idleWorkers_;
      roomFreed_.wait(lock);
      --idleWorkers_;
    }
  }
}

// Claims the next file that nobody has begun, and digests it with the lock released.
void DigestsAhead::digestAhead(std::unique_lock<std::mutex>& lock, std::span<std::byte> buffer) {
  const std::size_t index = claimed_++;
  Slot& slot = slots_[index % window_];
  slot.state = SlotState::working;
  slot.rewritesBefore = rewritesDropped_ + rewrites_.size();
  lock.unlock();
  std::optional<FileDigest> digest = FileDigest{};
  if (auto path = pathOf_(index)) digest = digestAheadOf(*path, buffer, stopping_);
  lock.lock();
  // The slot stays this file's until the caller has taken it, which it cannot do before now.
  slot.digest = std::move(digest);
  slot.state = SlotState::done;
  if (callerWaitsFor_ == index) slotDone_.notify_one();
}

FileDigest DigestsAhead::take(std::size_t index, std::unique_lock<std::mutex>& lock) {
  Slot& slot = slots_[index % window_];
  const bool usable = slot.digest && !mayBeStale(*slot.digest, slot.rewritesBefore);
  std::optional<FileDigest> digest = std::move(slot.digest);
  slot.digest.reset();
  slot.state = SlotState::free;
  advance();
  lock.unlock();
  return usable ? std::move(*digest) : digestByCaller(index);
}

FileDigest DigestsAhead::digestByCaller(std::size_t index) {
  auto path = pathOf_(index);
  return path ? digestNow(*path, {callerBuffer_.get(), readBlockBytes}) : FileDigest{};
}

bool DigestsAhead::mayBeStale(const FileDigest& digest, std::size_t rewritesBefore) const {
  for (std::size_t k = rewritesBefore; k < rewritesDropped_ + rewrites_.size(); ++k) {
    const auto& rewrittenFile = rewrites_[k - rewritesDropped_];
    // A file that could not be opened then may have been made since; a file that cannot be
    // named may be any file.
    if (!rewrittenFile || !digest.file || *rewrittenFile == *digest.file) return true;
  }
  return false;
}

bool DigestsAhead::roomAhead() const {
  return !stopping_ && !slots_.empty() && claimed_ < count_ && claimed_ < asked_ + window_;
}

// The caller moves on to the next file. Idle workers are woken once a good part of the window
// is free again, not for every file: with small files that would cost more than the reading.
void DigestsAhead::advance() {
  ++asked_;
  if (idleWorkers_ == 0 || !roomAhead()) return;
  std::size_t free = asked_ + window_ - claimed_;
  if (free >= std::max<std::size_t>(1, window_ / 4) || claimed_ + free >= count_) {
    roomFreed_.notify_all();
  }
}

}  // namespace launcher
