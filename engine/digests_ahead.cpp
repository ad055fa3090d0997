#include "engine/digests_ahead.h"

#include <algorithm>
#include <system_error>

namespace engine {

LookAhead LookAhead::otherCores() {
  unsigned cores = std::thread::hardware_concurrency();
  return LookAhead{cores > 1 ? std::min(cores - 1, 3u) : 0u, 64};
}

DigestsAhead::DigestsAhead(std::size_t count, PathOf pathOf, LookAhead lookAhead,
                           TakenAhead takenAhead, SoleName soleName)
    : count_(count),
      pathOf_(std::move(pathOf)),
      takenAhead_(std::move(takenAhead)),
      soleName_(std::move(soleName)),
      window_(std::max<std::size_t>(lookAhead.files, 1)),
      callerBuffer_(newDigestBuffer()) {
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
      digestAhead(lock, {callerBuffer_.get(), digestBlockBytes});
      continue;
    }
    callerWaitsFor_ = index;
    slotDone_.wait(lock, [&] { return slot.state == SlotState::done; });
    callerWaitsFor_.reset();
  }
}

void DigestsAhead::rewritten(const std::optional<platform::FileIdentity>& file,
                             const std::optional<std::string>& at) {
  std::lock_guard lock(mutex_);
  // Rewrites from before the oldest digest still waiting can spoil none of them.
  std::size_t oldest = rewritesDropped_ + rewrites_.size();
  for (std::size_t i = asked_; i < claimed_; ++i) {
    oldest = std::min(oldest, slots_[i % window_].rewritesBefore);
  }
  rewrites_.erase(rewrites_.begin(),
                  rewrites_.begin() + static_cast<std::ptrdiff_t>(oldest - rewritesDropped_));
  rewritesDropped_ = oldest;
  rewrites_.push_back(Rewrite{file, at});
}

void DigestsAhead::work() {
  auto buffer = newDigestBuffer();
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (roomAhead()) {
      digestAhead(lock, {buffer.get(), digestBlockBytes});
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
  auto path = pathOf_(index);
  if (path) digest = digestPlainFileNoWait(*path, buffer, stopping_);
  if (takenAhead_ && digest && !stopping_) takenAhead_(index, *digest);
  std::optional<std::string> name;
  if (soleName_ && path && digest && !digest->file && !stopping_) name = soleName_(index);
  lock.lock();
  // The slot stays this file's until the caller has taken it, which it cannot do before now.
  slot.digest = std::move(digest);
  slot.name = std::move(name);
  slot.state = SlotState::done;
  if (callerWaitsFor_ == index) slotDone_.notify_one();
}

FileDigest DigestsAhead::take(std::size_t index, std::unique_lock<std::mutex>& lock) {
  Slot& slot = slots_[index % window_];
  const bool usable = slot.digest && !mayBeStale(slot);
  std::optional<FileDigest> digest = std::move(slot.digest);
  slot.digest.reset();
  slot.name.reset();
  slot.state = SlotState::free;
  advance();
  lock.unlock();
  return usable ? std::move(*digest) : digestByCaller(index);
}

FileDigest DigestsAhead::digestByCaller(std::size_t index) {
  auto path = pathOf_(index);
  return path ? digestFileAt(*path, {callerBuffer_.get(), digestBlockBytes}) : FileDigest{};
}

bool DigestsAhead::mayBeStale(const Slot& slot) const {
  const FileDigest& digest = *slot.digest;
  for (std::size_t k = slot.rewritesBefore; k < rewritesDropped_ + rewrites_.size(); ++k) {
    const Rewrite& rewrite = rewrites_[k - rewritesDropped_];
    // A file that cannot be named may be any file.
    if (!rewrite.file) return true;
    if (digest.file) {
      if (*rewrite.file == *digest.file) return true;
      continue;
    }
    // A file that could not be opened then may have been made since, unless only a rewrite
    // under its own name could make it and this one was under another.
    if (!slot.name || !rewrite.at || *rewrite.at == *slot.name) return true;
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

}  // namespace engine
