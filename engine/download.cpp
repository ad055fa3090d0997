#include "engine/download.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "engine/answer_fields.h"
#include "engine/file_digest.h"
#include "engine/texts.h"

namespace engine {

using platform::Error;
using platform::MaybeError;

namespace {

// What a request for the rest may send in If-Range: a strong ETag, else Last-Modified.
std::string validatorOf(const platform::HTTPStatus& status) {
  if (auto tag = status.header("ETag"); tag && tag->size() > 1 && (*tag)[0] == '"') return *tag;
  if (auto modified = status.header("Last-Modified"); modified && !modified->empty()) {
    return *modified;
  }
  return "";
}

// "bytes FIRST-LAST/LENGTH"
struct ContentRange {
  std::uint64_t first, last, length;
};
std::optional<ContentRange> contentRangeOf(const platform::HTTPStatus& status) {
  auto value = status.header("Content-Range");
  if (!value || value->rfind("bytes ", 0) != 0) return std::nullopt;
  std::string_view text = std::string_view(*value).substr(6);
  std::size_t dash = text.find('-'), slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  auto first = wholeNumber(text.substr(0, dash));
  auto last = wholeNumber(text.substr(dash + 1, slash - dash - 1));
  auto length = wholeNumber(text.substr(slash + 1));
  if (!first || !last || !length) return std::nullopt;
  return ContentRange{*first, *last, *length};
}

// An error that only says "start over": never reaches the player.
const Error startOverMark{"the answer does not continue the part"};

}  // namespace

// --- RateLimit ---------------------------------------------------------------------------------

RateLimit::RateLimit(std::uint64_t bytesPerSecond)
    : bytesPerSecond_(static_cast<double>(std::max<std::uint64_t>(bytesPerSecond, 1))),
      burst_(std::max(bytesPerSecond_ / 10, 16.0 * 1024)),
      allowance_(burst_) {}

void RateLimit::take(std::size_t bytes) {
  std::chrono::duration<double> wait{};
  {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    allowance_ =
        std::min(burst_, allowance_ + std::chrono::duration<double>(now - refilled_).count() *
                                          bytesPerSecond_);
    refilled_ = now;
    allowance_ -= static_cast<double>(bytes);
    // In debt: wait until the allowance is back to nothing.
    if (allowance_ < 0) wait = std::chrono::duration<double>(-allowance_ / bytesPerSecond_);
  }
  if (wait.count() > 0) std::this_thread::sleep_for(wait);
}

// --- StagedFile --------------------------------------------------------------------------------

StagedFile::StagedFile(StagingNames names, std::string sha256, std::uint64_t size,
                       platform::File part, bool noted)
    : names_(std::move(names)),
      sha256_(std::move(sha256)),
      size_(size),
      part_(std::move(part)),
      finished_(part_.info().stamp),
      // Longer or shorter than what was digested: someone else wrote to it too.
      writtenByOthersToo_(finished_ && finished_->size != size_),
      noted_(noted) {}

std::optional<platform::PlacementFailure> StagedFile::install() {
  if (writtenByOthersToo_) {
    return platform::PlacementFailure{platform::PlacementFailure::Step::changed,
                                      Error{names_.part + ": written by another program too"}};
  }
  auto failure = platform::placeFile(part_, finished_, names_.target, names_.aside(), &placed_);
  if (!failure && noted_) platform::removeFile(names_.note);
  return failure;
}

void StagedFile::discard() {
  part_.remove();
  if (noted_) platform::removeFile(names_.note);
}

void StagedFile::keep() {
  part_ = platform::File();
  noted_ = true;
  // Whole: a later pass checks its digest and length, nothing else.
  writeResumeNote(names_.note, ResumeNote{sha256_, size_, ""});
}

// --- Download ----------------------------------------------------------------------------------

Download::Download(std::string url, std::string path, std::string sha256,
                   std::optional<std::uint64_t> size, Hooks hooks)
    : url_(std::move(url)),
      names_(stagingNamesFor(path)),
      sha256_(std::move(sha256)),
      listedSize_(size),
      hooks_(std::move(hooks)) {}

Download::~Download() = default;

std::optional<std::uint64_t> Download::length() const {
  std::uint64_t length = length_.load(std::memory_order_relaxed);
  return length ? std::optional(length) : std::nullopt;
}

void Download::prepare(const std::atomic<bool>* stop) {
  if (hooks_.leftovers) {
    auto found = hooks_.leftovers->at(names_);
    partMayStand_ = found.part;
    noteMayStand_ = found.note;
  }
  // Without both a part and its note there is nothing to go on with.
  if (!partMayStand_ || !noteMayStand_) return dropPart();
  auto note = readResumeNote(names_.note);
  if (!note) {
    // A part without a note tells nothing: it goes, as does a note without its part.
    dropPart();
    return;
  }
  // Open from here on, so that what is put in place is what is read now.
  auto part = platform::File::openToContinue(names_.part);
  bool usable = note->sha256 == sha256_ && note->length && part &&
                (!listedSize_ || *note->length <= *listedSize_);
  if (!usable) return dropPart();
  auto digest = std::make_unique<platform::SHA256>();
  auto buffer = newDigestBuffer();
  std::uint64_t size = 0;
  for (;;) {
    if (stop && stop->load(std::memory_order_relaxed)) return;  // left as it was
    auto got = part->read({buffer.get(), digestBlockBytes});
    if (!got) return dropPart();
    if (*got == 0) break;
    digest->update({buffer.get(), *got});
    size += *got;
  }
  length_ = *note->length;
  if (size == *note->length) {
    // Whole already (its install failed last time, or the pass was cut off just then).
    std::string text = platform::hexDigest(digest->finish());
    if (text != sha256_) return dropPart();
    received_ = size;
    outcome_ = StagedFile(names_, std::move(text), size, std::move(part.value()), true);
    return;
  }
  if (size == 0 || size > *note->length || note->validator.empty()) return dropPart();
  received_ = size;
  digest_ = std::move(digest);
  part_ = std::move(part.value());
  continuation_ = Continuation{size, std::move(*note), part_.info().stamp};
  resumable_ = true;
}

std::optional<platform::HTTPRequest> Download::nextRequest() {
  if (outcome_) return std::nullopt;
  platform::HTTPRequest request{url_, {}};
  if (continuation_) {
    request.headers = {"Range: bytes=" + std::to_string(continuation_->from) + "-",
                       "If-Range: " + continuation_->note.validator};
  }
  return request;
}

MaybeError Download::onStatus(const platform::HTTPStatus& status) {
  if (continuation_ && status.code != 200) {
    if (status.code == 206 || status.code == 416) return continuePart(status);
    return Error{texts::serverError(status.text)};  // the part stays for a later pass
  }
  if (status.code != 200) return Error{texts::serverError(status.text)};
  return beginPart(status);
}

// A 206 goes on with the part when it is the rest of the very file the part was begun from.
MaybeError Download::continuePart(const platform::HTTPStatus& status) {
  const Continuation& c = *continuation_;
  auto range = contentRangeOf(status);
  bool continues = status.code == 206 && isTheFileItself(status) && range &&
                   range->first == c.from && range->length == *c.note.length &&
                   range->last + 1 == range->length;
  if (auto tag = status.header("ETag"); tag && c.note.validator[0] == '"') {
    continues = continues && *tag == c.note.validator;
  }
  // Nobody else wrote to the part since it was read through: what follows continues that.
  continues = continues && part_.info().stamp == c.read;
  if (continues) return std::nullopt;
  startingOver_ = true;
  return startOverMark;
}

// A whole body: a new part, and a note when a later pass could ask for the rest of it.
MaybeError Download::beginPart(const platform::HTTPStatus& status) {
  std::optional<std::uint64_t> length;
  if (isTheFileItself(status)) {
    if (auto value = status.header("Content-Length")) length = wholeNumber(*value);
  }
  // A 200 to a request for the rest: the file changed on the server, the part is of no use.
  if (continuation_) dropPart();
  continuation_.reset();
  received_ = 0;
  length_ = length.value_or(0);
  usedItsFolder_ = true;
  std::string folder = platform::parentFolder(names_.target);
  auto makeFolder = [&]() -> MaybeError {
    if (auto error = platform::makeDirectories(folder, &foldersMade_)) {
      return platform::wrapError(texts::folderNotCreated, *error);
    }
    if (hooks_.leftovers) hooks_.leftovers->folderMade(names_.target);
    return std::nullopt;
  };
  const bool folderStands =
      folder.empty() || (hooks_.leftovers && hooks_.leftovers->folderStands(names_.target));
  if (!folderStands) {
    if (auto error = makeFolder()) return error;
  }
  dropPart();
  auto part = platform::File::createHidden(names_.part);
  if (!part) {
    // The listing no longer tells what is there: the folder went since, or the name is taken
    // (under another letter case, say). Made sure of and cleared as without a listing.
    if (!folder.empty() && folderStands) {
      if (auto error = makeFolder()) return error;
    }
    partMayStand_ = noteMayStand_ = true;
    dropPart();
    part = platform::File::createHidden(names_.part);
  }
  if (!part) return platform::wrapError(texts::fileNotCreated, aboutTarget(part.error(), names_));
  part_ = std::move(part.value());
  partMayStand_ = true;
  partBegunHere_ = true;
  digest_ = std::make_unique<platform::SHA256>();
  std::string validator = validatorOf(status);
  // A small file gets no note: a pass cut off in it fetches it whole next time.
  if (length && *length >= resumeNoteFrom && !validator.empty()) {
    noteMayStand_ = true;
    resumable_ = !writeResumeNote(names_.note, ResumeNote{sha256_, length, validator});
  }
  return std::nullopt;
}

MaybeError Download::onBody(std::span<const std::byte> block) {
  // What fits is written; the first byte past the listed size ends the download, and the part,
  // which is no start of the listed file, goes.
  std::uint64_t room = listedSize_ ? *listedSize_ - std::min(*listedSize_, received()) : 0;
  bool tooLong = listedSize_ && block.size() > room;
  if (tooLong) block = block.first(static_cast<std::size_t>(room));
  if (hooks_.rateLimit) hooks_.rateLimit->take(block.size());
  if (auto error = part_.write(block)) {
    return platform::wrapError(texts::writeError, aboutTarget(*error, names_));
  }
  digest_->update(block);
  received_.fetch_add(block.size(), std::memory_order_relaxed);
  if (hooks_.received) hooks_.received(block.size());
  if (tooLong) {
    resumable_ = false;
    return Error{texts::answerTooLarge(*listedSize_)};
  }
  return std::nullopt;
}

void Download::finished(const std::optional<platform::HTTPFailure>& failure) {
  using Stage = platform::HTTPFailure::Stage;
  if (startingOver_) return startOver();
  if (failure) {
    switch (failure->stage) {
      case Stage::noAnswer: return fail(platform::wrapError(texts::downloadError, failure->error));
      case Stage::receiver: return fail(failure->error);
      case Stage::body: return fail(platform::wrapError(texts::writeError, failure->error));
    }
  }
  std::string text = platform::hexDigest(digest_->finish());
  digest_.reset();
  // What came after the earlier part does not make the file: start over with all of it.
  if (continuation_ && text != sha256_ && !startedOver_) return startOver();
  outcome_ = StagedFile(names_, std::move(text), received_, std::move(part_), noteMayStand_);
}

void Download::startOver() {
  startingOver_ = false;
  startedOver_ = true;
  part_ = platform::File();
  continuation_.reset();
  digest_.reset();
  received_ = 0;
  dropPart();
}

// A part cut short stays when a later pass can go on with it; otherwise it is of no use.
void Download::fail(const Error& error) {
  part_ = platform::File();
  if (!resumable_) dropPart();
  outcome_ = error;
}

void Download::dropPart() {
  part_ = platform::File();  // Windows removes no file that is open
  if (partMayStand_) platform::removeFile(names_.part);
  if (noteMayStand_) platform::removeFile(names_.note);
  partMayStand_ = noteMayStand_ = false;
  resumable_ = false;
}

platform::Result<StagedFile> Download::outcome() {
  if (!outcome_) return Error{"no outcome"};
  platform::Result<StagedFile> result = std::move(*outcome_);
  outcome_.reset();
  return result;
}

void Download::undo() {
  outcome_.reset();
  part_ = platform::File();
  if (partBegunHere_) dropPart();
}

platform::Result<StagedFile> downloadFile(const std::string& url, const std::string& path,
                                          const std::string& sha256,
                                          std::optional<std::uint64_t> size,
                                          StagedLeftovers* leftovers) {
  Download::Hooks hooks;
  hooks.leftovers = leftovers;
  Download download(url, path, sha256, size, std::move(hooks));
  download.prepare();
  while (auto request = download.nextRequest())
    download.finished(platform::httpGet(*request, download));
  return download.outcome();
}

}  // namespace engine
