#pragma once
// Downloads of the entries a pass will reach next, fetched on several connections while it
// reports on earlier ones. The pass still takes each entry in list order: it asks for an
// entry's download when it reaches it, and installs the staged file itself.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/download.h"
#include "engine/file_list.h"
#include "engine/reporting.h"
#include "engine/side_by_side.h"
#include "engine/transfer_lanes.h"
#include "platform/http.h"

namespace engine {

// How a pass downloads.
struct Downloads {
  // Downloads at once, the one the pass waits for included; 1 fetches nothing ahead.
  unsigned connections = 8;
  // A cap on the bytes a second received; 0: none. With a cap, nothing is fetched ahead: each
  // file is downloaded in its turn.
  std::uint64_t bytesPerSecond = 0;
  DownloadMeter* meter = nullptr;
  // What may wait staged ahead of the pass, in bytes: enough to keep the connections busy with
  // files of any usual size, little beside a game, and no great loss when the pass stops early.
  std::uint64_t bytesAhead = 256ull << 20;
};

// What holds:
// - the outcome of the pass is that of a pass that downloads each file in its turn: the same
//   texts, the same error, the same files and folders left behind. A download ahead is the one
//   the pass would have made: when it failed or was cut off, that is the entry's failure when
//   the pass reaches it, with the same text and no second request, and a part that can be gone
//   on with stays for the next pass, as it would have;
// - an entry is fetched ahead only once a digest taken ahead says that its file differs, and
//   only when no other download of the pass stands on the same part, nor the file the pass
//   took last, which it may not have put in place yet;
// - of the entries that name one file, only the first is fetched ahead; the later ones are
//   downloaded in their turn. The digests ahead report entries in any order, and a later one's
//   download ahead would stand on the part that the first needs in its turn, and be asked for
//   again in its own; its digest ahead, besides, is of the file before the first one's install.
//   So no download ahead stands on the part an entry needs when the pass reaches it, and no
//   entry is asked for twice;
// - of the entries with one content (digest and size), only the first is fetched ahead: by the
//   time the pass reaches a later one, the first is current, found so or put in place, and the
//   pass copies it from there. A later one is downloaded in its turn when that copy fails;
// - only entries whose listed size fits in the window of bytes ahead (Downloads::bytesAhead)
//   are fetched ahead, and a request ahead starts only when the whole file fits in what is
//   left of it: downloads ahead never stage more than the window, and no answer is dropped
//   for its length. An entry without a listed size, or larger than the window, is downloaded
//   in its turn;
// - at most `connections` downloads run at once, the one the pass waits for included, each on
//   a connection of its own;
// - the download the pass needs next takes the first connection that comes free: no download
//   ahead starts while the pass waits for one;
// - when the object goes away, downloads under way are cancelled, and every part begun ahead
//   and not taken is removed, and then every folder made for the downloads that no entry the
//   pass reached needs, deepest first, once it is empty: the game folder holds nothing of
//   entries that the pass did not reach.
class DownloadsAhead : public SideBySide {
 public:
  // window: how many entries past the one the pass is at the digests ahead look at.
  DownloadsAhead(const std::vector<FileEntry>& files, const Downloads& settings,
                 std::size_t window);
  ~DownloadsAhead() override;
  DownloadsAhead(const DownloadsAhead&) = delete;
  DownloadsAhead& operator=(const DownloadsAhead&) = delete;

  // A digest taken ahead says that entry i's file differs from the list. Any thread; reads an
  // earlier pass's part of the file, when there is one, before it returns.
  void differs(std::size_t index);
  // The pass has reached entry i and found it current: what was fetched for it goes.
  void current(std::size_t index);
  // The pass has reached entry i and needs its download: waits for it.
  platform::Result<StagedFile> take(std::size_t index);
  // The pass has reached entry i and fetches it itself (a patch or chunk plan): whatever was
  // begun ahead on its part goes, and nothing ahead begins on it until the pass moves on.
  void inTurn(std::size_t index);
  // The ranges of a plan in its turn (after inTurn), side by side on the connections that no
  // download ahead holds; none ahead starts until they have ended. With a cap on the rate, one
  // after another on the pass's thread, as a capped pass downloads.
  void runAll(std::vector<SideFetch>& fetches, const std::atomic<bool>& stop) override;
  // What a download's hooks would be: the pass's pacing, and the count that the meter shows.
  Download::Hooks hooks();
  // What the downloads of the pass have received so far, plans' fetches included.
  std::uint64_t bytesReceived() const { return bytes_.load(std::memory_order_relaxed); }
  // Nothing more starts, and parts being read for differs() are left: the pass is ending.
  void stop();
  // What the downloads found staged by earlier passes.
  StagedLeftovers& leftovers() { return leftovers_; }

 private:
  enum class State { preparing, waiting, running, done };
  struct Job {
    std::unique_ptr<Download> download;
    std::string key;  // which part it writes
    State state = State::preparing;
    bool ahead = true;           // the pass has not reached it yet
    bool holdsSlot = false;      // one of the connections is its
    std::uint64_t budgeted = 0;  // its share of the window of bytes
    platform::HTTPTransfers::TransferId transfer = 0;
  };

  Job& newJob(std::size_t index, bool ahead);
  void prepare(std::size_t index, std::unique_lock<std::mutex>& lock);
  void startWaiting(std::unique_lock<std::mutex>& lock);
  void start(std::size_t index, Job& job);
  void takeSlot(Job& job, std::unique_lock<std::mutex>& lock);
  void finish(Job& job);
  void transferFinished(std::size_t index, const std::optional<platform::HTTPFailure>& failure);
  platform::Result<StagedFile> waitFor(std::size_t index, Job& job,
                                       std::unique_lock<std::mutex>& lock);
  void received(std::size_t bytes);
  std::uint64_t expectedBytes(std::uint64_t received) const;
  double progress() const;
  // taken: the pass has the job's staged file, which stands on its part until the pass moves on.
  void forget(std::map<std::size_t, Job>::iterator job, bool taken = false);
  void passMovesOn();
  void drop(std::map<std::size_t, Job>::iterator job, std::unique_lock<std::mutex>& lock);
  void noteFoldersMade(const Download& download);
  void removeFoldersMade();

  const std::vector<FileEntry>& files_;
  const unsigned connections_;
  const bool fetchesAhead_;
  std::vector<char> namedBefore_;  // by entry: an earlier entry names the same file
  std::vector<char> sameBefore_;   // by entry: an earlier entry has the same content
  const std::size_t window_;
  const std::uint64_t bytesWindow_;
  DownloadMeter* const meter_;
  std::unique_ptr<RateLimit> rateLimit_;
  StagedLeftovers leftovers_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::size_t, Job> jobs_;
  std::set<std::string> keys_;
  std::optional<std::string> takenKey_;  // the part of the file the pass took last
  std::size_t reached_ = 0;              // the pass has reached every entry before this one
  unsigned slotsTaken_ = 0;              // downloads running, each on a connection of its own
  bool passWaitsForSlot_ = false;
  std::uint64_t bytesAhead_ = 0;  // the listed sizes of the downloads started ahead, not taken
  std::optional<std::size_t> waitedFor_;
  // Folders that the downloads made (by pathKey, with the path they were made as), and those
  // that entries the pass reached would have made or used downloading in their turn (by
  // pathKey).
  std::map<std::string, std::string> foldersMade_;
  std::set<std::string> foldersUsed_;
  std::atomic<bool> stopping_{false};

  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::chrono::steady_clock::rep> metered_{0};

  TransferLanes transfers_;  // last: its threads end before the jobs go
};

}  // namespace engine
