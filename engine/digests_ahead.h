#pragma once
// Digests of the files a pass will look at next, taken ahead on other cores.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/file_digest.h"
#include "platform/files.h"

namespace engine {

// How far ahead of the file being looked at the next files are digested, and on how many
// threads besides the caller's.
struct LookAhead {
  unsigned threads = 0;   // 0: no thread is started; each digest is taken when it is asked for
  std::size_t files = 0;  // at most this many files past the one asked for last

  // Nothing ahead: every file is read on the caller's thread, when it is asked for.
  static LookAhead none() { return {}; }
  // A thread on each core but the caller's, up to 3, and 64 files ahead. Four digests at once
  // already keep a fast disk busy; more would only make a slow one seek between files.
  static LookAhead otherCores();
};

// Hands out the digests of a sequence of files in order, taking them ahead on threads of its
// own. What holds:
// - the caller asks for the files strictly one after another (next());
// - a digest taken ahead is handed out only when no file rewritten since it was begun
//   (rewritten()) can be the file it was taken from; otherwise the file is read again;
// - each digest carries the file time from before its own read began
//   (FileDigest::fileTimeBefore), wherever and however long before it is handed out it was
//   taken;
// - memory is bounded by the window: at most LookAhead::files digests wait;
// - when the object goes away, digests under way are abandoned and every thread has ended.
class DigestsAhead {
 public:
  // The path of file i, or nothing for a file that must not be read ahead (next() then hands
  // out an empty digest for it). Called on any of the threads, so it must only read.
  using PathOf = std::function<std::optional<std::string>(std::size_t)>;
  // Told of each digest taken ahead of the caller, on the thread that took it, as soon as it is
  // taken (a digest the caller takes itself is not told). It must not call back into this.
  using TakenAhead = std::function<void(std::size_t, const FileDigest&)>;
  // For file i, which could not be opened when its digest was taken ahead: a name for it when
  // only a file rewritten under that same name (rewritten()'s `at`) can have made it appear
  // since (StagedLeftovers::soleName). Called on the thread that took the digest.
  using SoleName = std::function<std::optional<std::string>(std::size_t)>;

  DigestsAhead(std::size_t count, PathOf pathOf, LookAhead lookAhead, TakenAhead takenAhead = {},
               SoleName soleName = {});
  ~DigestsAhead();
  DigestsAhead(const DigestsAhead&) = delete;
  DigestsAhead& operator=(const DigestsAhead&) = delete;

  // The digest of the next file in order.
  FileDigest next();

  // The caller has rewritten a file (nothing: a file it cannot name), at a path whose name is
  // `at` (SoleName's kind; nothing when it has none). Digests begun before now that may have come
  // from it are taken again when they are asked for: those of the same file, and those of files
  // that could not be opened then, unless both have names and the names differ.
  void rewritten(const std::optional<platform::FileIdentity>& file,
                 const std::optional<std::string>& at = std::nullopt);

 private:
  enum class SlotState { free, working, done };
  struct Slot {
    SlotState state = SlotState::free;
    std::size_t rewritesBefore = 0;    // rewrites recorded when the digest was begun
    std::optional<FileDigest> digest;  // nothing: not a plain file, left to the caller
    std::optional<std::string> name;   // SoleName's, for a file that could not be opened
  };
  struct Rewrite {
    std::optional<platform::FileIdentity> file;
    std::optional<std::string> at;
  };

  void work();
  void digestAhead(std::unique_lock<std::mutex>& lock, std::span<std::byte> buffer);
  FileDigest take(std::size_t index, std::unique_lock<std::mutex>& lock);
  FileDigest digestByCaller(std::size_t index);
  bool mayBeStale(const Slot& slot) const;
  bool roomAhead() const;
  void advance();

  const std::size_t count_;
  const PathOf pathOf_;
  const TakenAhead takenAhead_;
  const SoleName soleName_;
  const std::size_t window_;
  const std::unique_ptr<std::byte[]> callerBuffer_;  // the caller's reads, one at a time

  std::mutex mutex_;
  std::condition_variable roomFreed_;  // workers wait here for a file to claim
  std::condition_variable slotDone_;   // the caller waits here for the file it asked for
  std::vector<Slot> slots_;            // file i in slot i % window_
  std::size_t asked_ = 0;              // the next file the caller asks for
  std::size_t claimed_ = 0;            // every file before this one has been claimed
  // Every rewrite, numbered from 0; those before rewritesDropped_ can no longer matter.
  std::vector<Rewrite> rewrites_;
  std::size_t rewritesDropped_ = 0;
  std::size_t idleWorkers_ = 0;
  std::optional<std::size_t> callerWaitsFor_;
  std::atomic<bool> stopping_{false};  // read by digests under way, between blocks
  std::vector<std::thread> workers_;
};

}  // namespace engine
