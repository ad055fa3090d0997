#pragma once
// One entry's download into its staged part (engine/staging.h): it goes on from a part that
// an earlier pass left when the server still has the same file, digests what it receives as
// it writes it, and ends with the staged file or the error that the pass reports.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/staging.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/sha256.h"

namespace engine {

// A cap on the bytes a second that all downloads of a pass receive together. A download that
// would go past it waits on the thread that receives it, so a pass with a cap downloads one
// file at a time (Downloads::bytesPerSecond).
class RateLimit {
 public:
  explicit RateLimit(std::uint64_t bytesPerSecond);
  // Takes bytes out of the allowance, first waiting as long as the cap asks.
  void take(std::size_t bytes);

 private:
  using Clock = std::chrono::steady_clock;
  const double bytesPerSecond_;
  const double burst_;  // what may go at once after a quiet spell
  std::mutex mutex_;
  double allowance_;
  Clock::time_point refilled_ = Clock::now();
};

// The new content of one file, whole, in its part beside the file, which stays open: the part
// takes the file's place only while it is the very file whose digest was taken, as it was then.
class StagedFile {
 public:
  // part: open since its last byte was written or read through for the digest. noted: whether
  // a note may stand beside it.
  StagedFile(StagingNames names, std::string sha256, std::uint64_t size, platform::File part,
             bool noted = true);

  const std::string& sha256() const { return sha256_; }  // of what the part holds
  std::uint64_t size() const { return size_; }

  // Takes the file's place (platform::placeFile); the note goes. Refused (step `changed`) when
  // another writer has had a hand in the part: then nothing is placed or removed.
  std::optional<platform::PlacementFailure> install();
  // After install: which file holds the content at the file's path now, when the system can
  // tell.
  const std::optional<platform::FileIdentity>& placedFile() const { return placed_; }
  // The part and its note go; the file stays as it was.
  void discard();
  // Stays for a later pass, which puts it in place without downloading it again.
  void keep();

 private:
  StagingNames names_;
  std::string sha256_;
  std::uint64_t size_;
  platform::File part_;
  std::optional<platform::FileStamp> finished_;  // the part as the digest found it
  bool writtenByOthersToo_;                      // its size is not what was digested
  bool noted_;
  std::optional<platform::FileIdentity> placed_;
};

class Download : public platform::HTTPReceiver {
 public:
  struct Hooks {
    RateLimit* rateLimit = nullptr;
    // Every block received, as it arrives (on the receiving thread).
    std::function<void(std::size_t bytes)> received;
    // What the pass's listings found staged; without, each name is looked for.
    StagedLeftovers* leftovers = nullptr;
  };

  // size: the listed size, when the list gives one: no part grows past it.
  Download(std::string url, std::string path, std::string sha256, std::optional<std::uint64_t> size,
           Hooks hooks);
  ~Download() override;

  // Looks at what an earlier pass left beside the file: a part to go on with (read through
  // for its digest, which takes as long as reading the file would), one that is already whole,
  // or one of no use, which goes. Gives up reading once stop turns true.
  void prepare(const std::atomic<bool>* stop = nullptr);
  // The request to make next; nothing once the outcome is known, which may be at once.
  std::optional<platform::HTTPRequest> nextRequest();
  // What became of that request: httpGet's result.
  void finished(const std::optional<platform::HTTPFailure>& failure);
  // After nextRequest() gave nothing: the staged file, or the error in the download's words
  // ("sunucu hatası: 404 Not Found", "yazma hatası: ...").
  platform::Result<StagedFile> outcome();
  // Takes back the part this download began (one it went on with stays, still good to go on
  // with). The folders it created stay: foldersMade() names them.
  void undo();
  // The folders that this download created for its part, outermost first.
  const std::vector<std::string>& foldersMade() const { return foldersMade_; }
  // Whether the answer was the file, so that the folder of its part was made or found: a
  // download that fails after that leaves that folder in place.
  bool usedItsFolder() const { return usedItsFolder_; }

  // How much of the file has arrived, an earlier pass's part included, and its length.
  std::uint64_t received() const { return received_.load(std::memory_order_relaxed); }
  std::optional<std::uint64_t> length() const;

  platform::MaybeError onStatus(const platform::HTTPStatus& status) override;
  platform::MaybeError onBody(std::span<const std::byte> block) override;

 private:
  struct Continuation {
    std::uint64_t from;  // bytes already in the part
    ResumeNote note;
    std::optional<platform::FileStamp> read;  // the part as it was read through
  };

  platform::MaybeError continuePart(const platform::HTTPStatus& status);
  platform::MaybeError beginPart(const platform::HTTPStatus& status);
  void startOver();
  void dropPart();
  void fail(const platform::Error& error);

  const std::string url_;
  const StagingNames names_;
  const std::string sha256_;
  const std::optional<std::uint64_t> listedSize_;
  const Hooks hooks_;

  std::optional<Continuation> continuation_;  // asking for the rest of an earlier part
  bool startingOver_ = false;                 // the answer did not continue the part
  bool startedOver_ = false;
  bool usedItsFolder_ = false;
  bool partBegunHere_ = false;
  bool resumable_ = false;  // the part's note lets a later pass go on with it
  // Whether something may stand under the part's and the note's names: the ones known to be
  // free are neither looked for nor removed.
  bool partMayStand_ = true;
  bool noteMayStand_ = true;
  std::vector<std::string> foldersMade_;
  platform::File part_;
  std::unique_ptr<platform::SHA256> digest_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> length_{0};  // 0: unknown
  std::optional<platform::Result<StagedFile>> outcome_;
};

// Fetches url into the staged part beside path (engine/staging.h), creating missing folders,
// and digests it as it arrives; going on from a part that an earlier pass left for the same
// digest when the server still has the same file. The file at path is not touched: the caller
// compares the staged file's digest and installs or discards it. The error is in the download's
// own words ("sunucu hatası: 404 Not Found", "yazma hatası: ..."); a part cut short stays only
// when a later pass can go on with it. With a size, a body that goes past it stops there and
// fails ("yazma hatası: ..."): no part ever holds more than the list says the file should.
// With leftovers, what the pass's listings found staged (engine/staging.h) spares looking for
// each staged name.
platform::Result<StagedFile> downloadFile(const std::string& url, const std::string& path,
                                          const std::string& sha256,
                                          std::optional<std::uint64_t> size = std::nullopt,
                                          StagedLeftovers* leftovers = nullptr);

}  // namespace engine
