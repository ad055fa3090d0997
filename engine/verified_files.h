#pragma once
// What the integrity monitor remembers, in memory only, of the files its passes verified, so
// that a pass in `changed` mode digests only what may have changed since: files whose stamp
// (identity, size, last-write and change time) is not what it was when their digest last
// matched, and a rolling share of the others, chosen so that every listed byte is digested
// again at least once within a set time (30 minutes in the launcher). The check run before the
// monitor records into the same memory, so that the monitor's first pass goes on from what the
// check run verified rather than digesting everything again.
//
// The one change a stamp cannot show is one whose writer set size and both times back to what
// they were (platform/files.h says who can); the rolling share finds it within that time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/file_list.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace engine {

class VerifiedFiles {
 public:
  using Clock = std::chrono::steady_clock;
  // How a file's stamp is read: the system's own, or a test's stand-in for a file system that
  // lets a writer set both times back.
  using StampOf = std::function<platform::Result<platform::FileStamp>(const std::string&)>;

  // The time on which the rolling share is planned: the steady clock's, or a benchmark's that
  // lets an hour of passes go by in a minute.
  using Now = std::function<Clock::time_point()>;

  explicit VerifiedFiles(std::chrono::milliseconds everyByteWithin,
                         StampOf stampOf = platform::fileStampAt, Now now = Clock::now);

  // A pass over files begins: what is no longer listed is forgotten, and the rolling share of
  // this pass is chosen.
  void beginPass(const std::vector<FileEntry>& files);
  // The pass has returned, whether or not it got through.
  void endPass();

  // Whether the entry's file counts as matching without a digest: a pass verified it against
  // the same digest, its stamp is still the one it had then, and it is not its turn to be
  // digested in full. Reads the file's stamp, nothing of its content.
  bool stillCurrent(const FileEntry& entry);

  // The entry's file matched its digest, read from a file that had stamp when it was opened, no
  // earlier than fileTimeBefore (platform::fileClockNow()); the read began at readBegan on the
  // steady clock (for a digest taken ahead, before the pass reached the entry), which is when
  // its bytes count as digested.
  void verified(const FileEntry& entry, const std::optional<platform::FileStamp>& stamp,
                std::int64_t fileTimeBefore, Clock::time_point readBegan = Clock::now());
  // The entry's file did not match its digest: a download follows.
  void differs(const FileEntry& entry);

  // Whether a pass that got through must look for staged names left beside the files: after
  // the first pass, after any pass that downloaded or tried to, and for as long as a sweep
  // leaves something behind (a copy set aside that its program still runs from). A pass that
  // found every file current after a clean sweep has nothing new to sweep.
  bool sweepDue() const { return sweepDue_; }
  // A sweep was done; clean when it left nothing staged.
  void swept(bool clean) { sweepDue_ = !clean; }

  std::size_t size() const { return records_.size(); }

 private:
  struct Record {
    std::string sha256;
    platform::FileStamp stamp;
    Clock::time_point digested;  // when the read that last digested it began
    bool inShare = false;        // digested in full in this pass, whatever its stamp says
  };

  void chooseShare(const std::vector<FileEntry>& files, Clock::time_point now);

  const std::chrono::milliseconds everyByteWithin_;
  const StampOf stampOf_;
  const Now now_;
  std::unordered_map<std::string, Record> records_;  // by listed path
  std::optional<Clock::time_point> passBegan_;
  Clock::duration lastGap_{};       // from the start of the pass before to this one's start
  Clock::duration lastPassTook_{};  // how long the pass before took
  // Whether this pass began with nothing remembered, so that everything it remembers it
  // digested itself (the check run, or a first pass); and from when the next pass's share is
  // earned: the start of the pass before, or its end when it was such a pass.
  bool beganEmpty_ = false;
  std::optional<Clock::time_point> earnedFrom_;
  // The rolling share goes round the list in list order, from the entry at nextInTurn_, as far
  // as the bytes that the time since the last pass has earned (credit_) reach.
  std::size_t nextInTurn_ = 0;
  double credit_ = 0;
  bool sweepDue_ = true;
};

}  // namespace engine
