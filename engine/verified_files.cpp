#include "engine/verified_files.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace engine {

namespace {

// A file written this close before its stamp was read may be written again within the same
// tick of its clock (FAT counts in 2 s, and file systems take their times from a coarse clock),
// and then keep the stamp it has now: such a stamp proves nothing yet.
constexpr std::int64_t settleNanoseconds = 2'000'000'000;

}  // namespace

VerifiedFiles::VerifiedFiles(std::chrono::milliseconds everyByteWithin, StampOf stampOf, Now now)
    : everyByteWithin_(everyByteWithin), stampOf_(std::move(stampOf)), now_(std::move(now)) {}

void VerifiedFiles::beginPass(const std::vector<FileEntry>& files) {
  const Clock::time_point now = now_();
  if (passBegan_) lastGap_ = now - *passBegan_;
  std::unordered_set<std::string_view> listed;
  listed.reserve(files.size());
  for (const FileEntry& entry : files) listed.insert(entry.Path);
  std::erase_if(records_, [&](const auto& record) { return !listed.contains(record.first); });
  chooseShare(files, now);
  passBegan_ = now;
  earnedFrom_ = now;
  beganEmpty_ = records_.empty();
}

void VerifiedFiles::endPass() {
  if (!passBegan_) return;
  const Clock::time_point now = now_();
  lastPassTook_ = now - *passBegan_;
  // Every record of such a pass is as recent as its own read: a share for the time the pass
  // itself took would digest again what it has only just digested. The records' times keep
  // the bound; the overdue rule below takes what the share's pace leaves too late.
  if (beganEmpty_) earnedFrom_ = now;
}

// A file digested in one pass comes round again within everyByteWithin if the share goes round
// the list in that time less what one pass may lag behind: the gap to the next pass's start
// and the time that pass takes to reach the file, which the last pass's gap and length stand
// for. Going round at a steady pace, each pass takes about the same share. Should a file still
// be overdue by the next pass's reach (the list changed under the share's turn, passes slowed
// down, or a pass that digested everything read its files unevenly), it is taken too.
void VerifiedFiles::chooseShare(const std::vector<FileEntry>& files, Clock::time_point now) {
  using Seconds = std::chrono::duration<double>;
  const Clock::duration lag = lastGap_ + lastPassTook_;
  const Clock::time_point overdueBy = now + lag - everyByteWithin_;
  double total = 0;
  for (auto& [path, record] : records_) {
    record.inShare = record.digested <= overdueBy;
    total += static_cast<double>(record.stamp.size);
  }
  if (!earnedFrom_ || files.empty()) return;
  const double round = std::max(Seconds(everyByteWithin_ - lag).count(), 1.0);
  const double earned = std::max(Seconds(now - *earnedFrom_).count(), 0.0);
  credit_ = std::min(credit_ + total * earned / round, total);
  // Each entry at most once a pass, however far the credit reaches.
  for (std::size_t looked = 0; credit_ > 0 && looked < files.size(); ++looked) {
    if (nextInTurn_ >= files.size()) nextInTurn_ = 0;
    auto found = records_.find(files[nextInTurn_++].Path);
    if (found == records_.end()) continue;  // digested anyway: it has no stamp to go by
    found->second.inShare = true;
    credit_ -= static_cast<double>(found->second.stamp.size);
  }
}

bool VerifiedFiles::stillCurrent(const FileEntry& entry) {
  auto found = records_.find(entry.Path);
  if (found == records_.end()) return false;
  const Record& record = found->second;
  if (record.sha256 != entry.SHA256 || record.inShare) return false;
  auto stamp = stampOf_(entry.Path);
  return stamp && *stamp == record.stamp;
}

void VerifiedFiles::verified(const FileEntry& entry,
                             const std::optional<platform::FileStamp>& stamp,
                             std::int64_t fileTimeBefore, Clock::time_point readBegan) {
  const std::int64_t settled = fileTimeBefore - settleNanoseconds;
  if (!stamp || stamp->lastWrite > settled || stamp->change > settled || !passBegan_) {
    records_.erase(entry.Path);
    return;
  }
  // On the planning clock, which a benchmark runs ahead of the steady one: as long before now as
  // the read began before now, and never before the pass began.
  const Clock::time_point now = now_();
  const Clock::time_point digested =
      std::max(*passBegan_, std::min(now, now - (Clock::now() - readBegan)));
  records_[entry.Path] = Record{entry.SHA256, *stamp, digested, false};
}

void VerifiedFiles::differs(const FileEntry& entry) {
  // Whatever made it differ, it is digested again until it matches.
  records_.erase(entry.Path);
  sweepDue_ = true;
}

}  // namespace engine
