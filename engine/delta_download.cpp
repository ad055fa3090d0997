#include "engine/delta_download.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/answer_fields.h"
#include "engine/chunking.h"
#include "engine/patches.h"
#include "engine/staging.h"
#include "engine/texts.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/sha256.h"
#include "platform/threads.h"

namespace engine {

using platform::Error;
using platform::File;
using platform::MaybeError;
using platform::Result;

namespace {

// An index names each chunk of the file in 36 bytes after an 80-byte head, and no chunk but
// the last is shorter than the minimum: a listed size past that bound is no index of this file.
// An index is held whole while the plan runs, so one past maxIndexBytes (files of some 30 GiB
// at the average chunk) is not fetched: such a file comes whole.
constexpr std::uint64_t maxIndexBytes = std::uint64_t{16} << 20;
std::uint64_t largestIndex(std::uint64_t fileSize) {
  return std::min(maxIndexBytes, 80 + 36 * (fileSize / chunkerParameters.minimum + 1));
}

const PatchRef* patchFrom(const FileEntry& entry, const std::string& localDigest) {
  for (const PatchRef& patch : entry.Patches) {
    if (patch.Size > 0 && lowerCase(patch.From) == localDigest) return &patch;
  }
  return nullptr;
}

bool chunksListed(const FileEntry& entry) {
  return entry.Chunks && entry.Size && entry.Chunks->Size > 0 &&
         entry.Chunks->Size <= largestIndex(*entry.Size);
}

// The answer's Content-Length, when it sent one and it is the body's own.
std::optional<std::uint64_t> contentLength(const platform::HTTPStatus& status) {
  if (!isTheFileItself(status)) return std::nullopt;
  auto value = status.header("Content-Length");
  return value ? wholeNumber(*value) : std::nullopt;
}

// How a step of a plan ended: done, the entry goes to a whole download, or the entry fails.
struct Step {
  enum class Kind { done, wholeFile, failed } kind = Kind::done;
  Error error{};
  // A part cut off by the network stays for the next pass's plan, which takes every chunk of
  // it that checks out; a part with wrong bytes goes.
  bool keepPart = false;
  static Step done() { return {}; }
  static Step wholeFile() { return {Kind::wholeFile, {}}; }
  static Step failed(Error error) { return {Kind::failed, std::move(error)}; }
  static Step cutOff(Error error) { return {Kind::failed, std::move(error), true}; }
};

// The stop a receiver returns to end the transfer at once, the step it stands for kept aside.
const Error stopMark{"the answer is not what the plan asked for"};

// What a failed transfer means for the plan: the receiver's own verdict, or the download's words
// for a connection that failed.
Step afterTransfer(const std::optional<platform::HTTPFailure>& failure, const Step& verdict) {
  if (verdict.kind != Step::Kind::done) return verdict;
  if (!failure) return Step::done();
  using Stage = platform::HTTPFailure::Stage;
  switch (failure->stage) {
    case Stage::noAnswer:
      return Step::cutOff(platform::wrapError(texts::downloadError, failure->error));
    case Stage::body: return Step::cutOff(platform::wrapError(texts::writeError, failure->error));
    case Stage::receiver: break;
  }
  return Step::failed(failure->error);
}

// Bytes fetched for a plan pass the pass's pacing and counting, as a download's do.
void count(const Download::Hooks& hooks, std::size_t bytes) {
  if (hooks.rateLimit) hooks.rateLimit->take(bytes);
  if (hooks.received) hooks.received(bytes);
}

// The digest of what is written to the part, taken on a thread of its own a block behind the
// writes, while the plan's own thread checks each chunk's digest: two digests of every byte
// take the time of one. The first block is digested on the caller's thread as it comes: most
// files end within it, and a thread for each of them would cost more than it spares (a
// millisecond to start one under Wine). Without a thread, or on a thread in background mode
// (the monitor's passes keep to their own), it digests on the caller's.
class DigestBehind {
 public:
  DigestBehind() : mayStart_(!platform::inBackgroundMode()) {}
  ~DigestBehind() { stop(); }

  void update(std::span<const std::byte> bytes) {
    if (!thread_.joinable()) {
      std::size_t direct = bytes.size();
      if (mayStart_) direct = std::min(direct, blockBytes - std::min(blockBytes, digested_));
      digest_.update(bytes.first(direct));
      digested_ += direct;
      bytes = bytes.subspan(direct);
      if (bytes.empty()) return;
      start();
      if (!thread_.joinable()) return digest_.update(bytes);
    }
    while (!bytes.empty()) {
      std::size_t n = std::min(bytes.size(), blockBytes - filled_);
      std::memcpy(filling_.get() + filled_, bytes.data(), n);
      filled_ += n;
      bytes = bytes.subspan(n);
      if (filled_ == blockBytes) handOn();
    }
  }

  platform::SHA256Digest finish() {
    if (thread_.joinable()) {
      handOn();
      stop();
    }
    return digest_.finish();
  }

 private:
  static constexpr std::size_t blockBytes = 1 << 20;

  // The block filled goes to the thread once it has digested the one before.
  void handOn() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return working_ == 0; });
    std::swap(filling_, digesting_);
    working_ = filled_;
    filled_ = 0;
    changed_.notify_all();
  }

  void stop() {
    if (!thread_.joinable()) return;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return working_ == 0; });
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Once, past the first block.
  void start() {
    mayStart_ = false;
    try {
      filling_ = std::make_unique_for_overwrite<std::byte[]>(blockBytes);
      digesting_ = std::make_unique_for_overwrite<std::byte[]>(blockBytes);
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return working_ > 0 || stopping_; });
      if (working_ == 0) return;
      lock.unlock();
      digest_.update({digesting_.get(), working_});
      lock.lock();
      working_ = 0;
      changed_.notify_all();
    }
  }

  platform::SHA256 digest_;
  bool mayStart_;               // a thread may still be started
  std::uint64_t digested_ = 0;  // on the caller's thread, before one was
  std::unique_ptr<std::byte[]> filling_;
  std::unique_ptr<std::byte[]> digesting_;
  std::size_t filled_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t working_ = 0;  // bytes of digesting_ the thread is to take; 0: it waits
  bool stopping_ = false;
  std::thread thread_;
};

// The part the plan writes, digested as it is written.
class PartWriter {
 public:
  static Result<PartWriter> create(const StagingNames& names) {
    platform::removeFile(names.part);
    platform::removeFile(names.note);  // a part without a note is never gone on with
    auto part = File::createHidden(names.part);
    if (!part) return platform::wrapError(texts::fileNotCreated, aboutTarget(part.error(), names));
    return PartWriter(names, std::move(part.value()));
  }

  MaybeError write(std::span<const std::byte> bytes) {
    if (auto error = part_.write(bytes)) {
      return platform::wrapError(texts::writeError, aboutTarget(*error, names_));
    }
    digest_->update(bytes);
    written_ += bytes.size();
    return std::nullopt;
  }

  std::uint64_t written() const { return written_; }

  StagedFile finish() {
    std::string text = platform::hexDigest(digest_->finish());
    return StagedFile(names_, std::move(text), written_, std::move(part_));
  }

  // Closed and left for a later plan (without a note: no whole download goes on with it).
  void keep() { part_ = File(); }

  void discard() {
    part_.remove();
    part_ = File();
    platform::removeFile(names_.part);  // where the part's own removal could not
  }

 private:
  PartWriter(const StagingNames& names, File part)
      : names_(names), part_(std::move(part)), digest_(std::make_unique<DigestBehind>()) {}

  StagingNames names_;
  File part_;
  std::unique_ptr<DigestBehind> digest_;
  std::uint64_t written_ = 0;
};

// --- A listed object fetched whole into memory: the chunk index ---------------------------------

class ObjectBody : public platform::HTTPReceiver {
 public:
  ObjectBody(std::uint64_t size, const Download::Hooks& hooks) : size_(size), hooks_(hooks) {}

  std::string bytes;
  bool wrong = false;

  MaybeError onStatus(const platform::HTTPStatus& status) override {
    auto length = contentLength(status);
    if (status.code != 200 || (length && *length != size_)) return refuse();
    bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size_, 1 << 20)));
    return std::nullopt;
  }
  MaybeError onBody(std::span<const std::byte> block) override {
    count(hooks_, block.size());
    if (block.size() > size_ - bytes.size()) return refuse();
    bytes.append(reinterpret_cast<const char*>(block.data()), block.size());
    digest_.update(block);
    return std::nullopt;
  }
  bool matches(const std::string& sha256) {
    return !wrong && bytes.size() == size_ && platform::hexDigest(digest_.finish()) == sha256;
  }

 private:
  MaybeError refuse() {
    wrong = true;
    return stopMark;
  }
  const std::uint64_t size_;
  const Download::Hooks& hooks_;
  platform::SHA256 digest_;
};

// --- The patch plan -----------------------------------------------------------------------------

// The patch as it arrives goes through the applier into the part; the patch's own size and
// digest are checked as it streams.
class PatchBody : public platform::HTTPReceiver {
 public:
  PatchBody(const PatchRef& patch, PatchApplier& applier, PartWriter& part,
            const Download::Hooks& hooks)
      : patch_(patch), applier_(applier), part_(part), hooks_(hooks) {}

  Step verdict;

  MaybeError onStatus(const platform::HTTPStatus& status) override {
    auto length = contentLength(status);
    if (status.code != 200 || (length && *length != patch_.Size)) return stop(Step::wholeFile());
    return std::nullopt;
  }
  MaybeError onBody(std::span<const std::byte> block) override {
    count(hooks_, block.size());
    if (block.size() > patch_.Size - received_) return stop(Step::wholeFile());
    received_ += block.size();
    digest_.update(block);
    MaybeError written;
    auto applied = applier_.add(block, [&](std::span<const std::byte> out) -> MaybeError {
      written = part_.write(out);
      return written;
    });
    if (written) return stop(Step::failed(*written));
    if (applied) return stop(Step::wholeFile());  // not a patch from the local file's version
    return std::nullopt;
  }
  // All of the patch arrived, and its digest is the listed one.
  bool arrivedIntact() {
    return received_ == patch_.Size &&
           platform::hexDigest(digest_.finish()) == lowerCase(patch_.SHA256);
  }

 private:
  MaybeError stop(Step step) {
    verdict = std::move(step);
    return stopMark;
  }
  const PatchRef& patch_;
  PatchApplier& applier_;
  PartWriter& part_;
  const Download::Hooks& hooks_;
  std::uint64_t received_ = 0;
  platform::SHA256 digest_;
};

Result<std::optional<StagedFile>> outcomeOf(Step step, PartWriter& part) {
  switch (step.kind) {
    case Step::Kind::done: return std::optional<StagedFile>(part.finish());
    case Step::Kind::wholeFile: part.discard(); return std::optional<StagedFile>();
    case Step::Kind::failed:
      if (step.keepPart) {
        part.keep();
      } else {
        part.discard();
      }
      return step.error;
  }
  return std::optional<StagedFile>();
}

Result<std::optional<StagedFile>> patchPlan(const FileEntry& entry, const PatchRef& patch,
                                            PatchApplier& applier, const Download::Hooks& hooks) {
  auto part = PartWriter::create(stagingNamesFor(entry.Path));
  if (!part) return part.error();
  PatchBody body(patch, applier, *part, hooks);
  auto failure = platform::httpGet(patch.URL, body);
  Step step = afterTransfer(failure, body.verdict);
  // A patch that is not the listed one, or does not make a whole file, is of no use.
  if (step.kind == Step::Kind::done && (!body.arrivedIntact() || applier.finish())) {
    step = Step::wholeFile();
  }
  return outcomeOf(std::move(step), *part);
}

// --- The chunk plan -----------------------------------------------------------------------------

// Where each chunk of the new version comes from: the server, or an offset in one of the plan's
// sources (the local file, the part an earlier pass left, another current file of the folder).
struct Source {
  static constexpr std::uint32_t server = ~std::uint32_t{0};
  std::uint32_t from = server;  // the source's number
  std::uint64_t offset = 0;
  bool fetched() const { return from == server; }
};

// The chunks of the new version by digest, for looking up those of an old one.
class ChunkLookup {
 public:
  explicit ChunkLookup(const std::vector<Chunk>& chunks) : chunks_(chunks), order_(chunks.size()) {
    for (std::uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
    std::sort(order_.begin(), order_.end(), ByDigest{chunks_});
  }
  // Every chunk of the new version that old holds gets old as its source, where it has none.
  void findIn(const std::vector<Chunk>& old, std::uint32_t from, std::vector<Source>& sources) {
    for (const Chunk& chunk : old) {
      auto [first, last] =
          std::equal_range(order_.begin(), order_.end(), chunk.sha256, ByDigest{chunks_});
      for (auto i = first; i != last; ++i) {
        if (chunks_[*i].length == chunk.length && sources[*i].fetched()) {
          sources[*i] = {from, chunk.offset};
        }
      }
    }
  }

 private:
  struct ByDigest {
    const std::vector<Chunk>& chunks;
    const platform::SHA256Digest& of(std::uint32_t i) const { return chunks[i].sha256; }
    static const platform::SHA256Digest& of(const platform::SHA256Digest& digest) { return digest; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return of(a) < of(b);
    }
  };
  const std::vector<Chunk>& chunks_;
  std::vector<std::uint32_t> order_;
};

// Work spread over up to `helpers` threads besides the caller's: run(from, to) for parts of
// [0, count). Threads the system does not give leave their part to the caller.
void spread(std::size_t count, unsigned helpers,
            const std::function<void(std::size_t, std::size_t)>& run) {
  const std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(helpers + 1, count));
  std::vector<std::thread> threads;
  for (std::size_t part = 1; part < parts; ++part) {
    std::size_t from = count * part / parts, to = count * (part + 1) / parts;
    try {
      threads.emplace_back(run, from, to);
    } catch (const std::system_error&) {
      run(from, to);
    }
  }
  run(0, count / parts);
  for (std::thread& thread : threads) thread.join();
}

// The helpers a search may take: the other cores, not on a thread in background mode (the
// monitor's passes keep to theirs).
unsigned searchHelpers() {
  if (platform::inBackgroundMode()) return 0;
  unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, 8u) - 1;
}

// The part a chunk plan fills: every chunk written at its offset, by the plan's copies and by
// its ranges side by side. The whole part's digest is taken from what the part holds, read back
// in order on a thread of its own as the chunks before are filled (on the caller's thread at
// the end in background mode, or without a thread): a copied chunk's bytes are digested there
// once, having been found by their digest, and a local file changed between its search and its
// copy, or a part another program wrote into, shows in that digest.
class FilledPart {
 public:
  static Result<std::unique_ptr<FilledPart>> create(const StagingNames& names,
                                                    const std::vector<Chunk>& chunks) {
    platform::removeFile(names.part);
    platform::removeFile(names.note);  // a part without a note is never gone on with
    auto part = File::createHiddenToFill(names.part);
    if (!part) return platform::wrapError(texts::fileNotCreated, aboutTarget(part.error(), names));
    return std::unique_ptr<FilledPart>(new FilledPart(names, std::move(part.value()), chunks));
  }
  ~FilledPart() { stopReader(); }

  MaybeError writeAt(std::uint64_t offset, std::span<const std::byte> bytes) {
    if (auto error = part_.writeAt(offset, bytes)) return wrapped(*error);
    return std::nullopt;
  }
  // length bytes copied from source at from to at; false when source no longer holds them.
  Result<bool> copy(File& source, std::uint64_t from, std::uint64_t length, std::uint64_t at,
                    std::span<std::byte> buffer) {
    auto copied = part_.copyRangeFrom(source, from, length, at, buffer);
    if (!copied) return wrapped(copied.error());
    return *copied;
  }
  // Chunk i stands whole in the part: the digest may go past it.
  void filled(std::size_t i) {
    std::lock_guard lock(mutex_);
    filled_[i] = 1;
    changed_.notify_all();
  }

  // Once every chunk is filled: the staged file, with the digest of what the part holds.
  Result<StagedFile> finish() {
    std::optional<Error> failed;
    if (reader_.joinable()) {
      reader_.join();
      failed = readError_;
    } else {
      failed = digestUpTo(chunks_.size());
    }
    if (failed) return *failed;
    std::string text = platform::hexDigest(digest_.finish());
    return StagedFile(names_, std::move(text), size_, std::move(part_));
  }

  // Closed and left for a later plan (without a note: no whole download goes on with it).
  void keep() {
    stopReader();
    part_ = File();
  }
  void discard() {
    stopReader();
    part_.remove();
    part_ = File();
    platform::removeFile(names_.part);  // where the part's own removal could not
  }

 private:
  FilledPart(const StagingNames& names, File part, const std::vector<Chunk>& chunks)
      : names_(names), part_(std::move(part)), chunks_(chunks), filled_(chunks.size(), 0) {
    size_ = chunks.empty() ? 0 : chunks.back().offset + chunks.back().length;
    if (platform::inBackgroundMode()) return;
    try {
      reader_ = std::thread([this] { readError_ = digestUpTo(chunks_.size()); });
    } catch (const std::system_error&) {
    }
  }

  Error wrapped(const Error& error) const {
    return platform::wrapError(texts::writeError, aboutTarget(error, names_));
  }

  // Digests the part in order up to chunk `end`, waiting for each chunk to be filled.
  std::optional<Error> digestUpTo(std::size_t end) {
    std::vector<std::byte> buffer(std::size_t{1} << 20);
    constexpr std::uint64_t writebackBytes = std::uint64_t{32} << 20;
    std::uint64_t at = 0, until = 0, written = 0;
    std::size_t next = 0;
    while (at < size_) {
      if (at == until) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || filled_[next]; });
        if (stopping_) return Error{"stopped"};
        // Every filled chunk from here on, at once.
        for (; next < end && filled_[next]; ++next) {
          until = chunks_[next].offset + chunks_[next].length;
        }
      }
      auto piece = std::span(buffer).first(
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), until - at)));
      auto got = part_.readAt(at, piece);
      if (!got) return wrapped(got.error());
      if (*got == 0) return wrapped(Error{names_.part + ": shorter than written"});
      digest_.update(piece.first(*got));
      at += *got;
      // What is digested goes to the disk meanwhile: the flush before the part takes the
      // file's place then waits for little more than the last of it.
      if (at - written >= writebackBytes || at == size_) {
        part_.startWriteback(written, at - written);
        written = at;
      }
    }
    return std::nullopt;
  }

  void stopReader() {
    if (!reader_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    reader_.join();
  }

  StagingNames names_;
  File part_;
  const std::vector<Chunk>& chunks_;
  std::uint64_t size_ = 0;
  platform::SHA256 digest_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<char> filled_;
  bool stopping_ = false;
  std::optional<Error> readError_;
  std::thread reader_;  // last: it starts once the rest is there
};

// A run of chunks fetched with one range, each checked against its digest as it is written at
// its offset in the part.
class RangeBody : public platform::HTTPReceiver {
 public:
  RangeBody(const std::vector<Chunk>& chunks, std::size_t first, std::size_t end,
            std::uint64_t fileSize, FilledPart& part, const Download::Hooks& hooks)
      : chunks_(chunks), next_(first), end_(end), fileSize_(fileSize), part_(part), hooks_(hooks) {
    from_ = chunks[first].offset;
    to_ = chunks[end - 1].offset + chunks[end - 1].length;  // one past the last byte
  }

  Step verdict;

  platform::HTTPRequest request(const std::string& url) const {
    return {url, {"Range: bytes=" + std::to_string(from_) + "-" + std::to_string(to_ - 1)}};
  }

  // Only the range asked for, of the file itself, counts as an answer: a 200 (no ranges), a
  // 416 or another range makes the entry a whole download.
  MaybeError onStatus(const platform::HTTPStatus& status) override {
    if (status.code != 206 || !isTheFileItself(status)) return stop(Step::wholeFile());
    std::string expected = "bytes " + std::to_string(from_) + "-" + std::to_string(to_ - 1) + "/" +
                           std::to_string(fileSize_);
    auto range = status.header("Content-Range");
    auto length = contentLength(status);
    if (!range || *range != expected || (length && *length != to_ - from_)) {
      return stop(Step::wholeFile());
    }
    return std::nullopt;
  }

  MaybeError onBody(std::span<const std::byte> block) override {
    count(hooks_, block.size());
    while (!block.empty()) {
      if (next_ == end_)
        return stop(Step::failed(Error{texts::notTheListedFile}));  // past the range
      const Chunk& chunk = chunks_[next_];
      std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), chunk.length - inChunk_));
      auto piece = block.first(take);
      if (auto error = part_.writeAt(chunk.offset + inChunk_, piece)) {
        return stop(Step::failed(*error));
      }
      digest_->update(piece);
      inChunk_ += take;
      block = block.subspan(take);
      if (inChunk_ == chunk.length) {
        if (digest_->finish() != chunk.sha256) {
          return stop(Step::failed(Error{texts::notTheListedFile}));
        }
        part_.filled(next_);
        digest_ = std::make_unique<platform::SHA256>();
        inChunk_ = 0;
        ++next_;
      }
    }
    return std::nullopt;
  }

  bool whole() const { return next_ == end_; }

 private:
  MaybeError stop(Step step) {
    verdict = std::move(step);
    return stopMark;
  }
  const std::vector<Chunk>& chunks_;
  std::size_t next_, end_;
  const std::uint64_t fileSize_;
  FilledPart& part_;
  const Download::Hooks& hooks_;
  std::uint64_t from_, to_;
  std::uint64_t inChunk_ = 0;
  std::unique_ptr<platform::SHA256> digest_ = std::make_unique<platform::SHA256>();
};

// A listed chunk index as listed, for the file of that size and digest, or nothing.
std::optional<ChunkIndex> fetchIndex(const ChunkIndexRef& ref, std::uint64_t fileSize,
                                     const std::string& fileSHA256, const Download::Hooks& hooks) {
  ObjectBody body(ref.Size, hooks);
  auto failure = platform::httpGet(ref.URL, body);
  if (failure || !body.matches(lowerCase(ref.SHA256))) return std::nullopt;
  auto index = decodeChunkIndex(body.bytes);
  if (!index || index->fileSize != fileSize ||
      platform::hexDigest(index->fileSHA256) != lowerCase(fileSHA256) || index->chunks.empty()) {
    return std::nullopt;
  }
  return std::move(index.value());
}

void digestChunk(Chunk& chunk, const std::byte* bytes) {
  platform::SHA256 digest;
  digest.update({bytes, chunk.length});
  chunk.sha256 = digest.finish();
}

// The content-defined chunks of file's bytes [from, to), for finding what the new version
// shares with them: boundaries found in order on this thread from `from` on (which need not be
// a boundary of the whole file's: after a chunk or two they are the same), window by window;
// the chunks' digests, most of the work, on the helpers as well.
std::optional<std::vector<Chunk>> chunksOf(File& file, std::uint64_t from, std::uint64_t to,
                                           unsigned helpers) {
  constexpr std::size_t window = std::size_t{8} << 20;
  std::vector<std::byte> buffer(window);
  std::vector<Chunk> chunks;
  std::uint64_t at = from;  // the file's offset of buffer[0]
  std::size_t have = 0;     // bytes in buffer
  bool atEnd = false;
  while (!atEnd || have > 0) {
    while (!atEnd && have < buffer.size()) {
      auto want = std::span(buffer).subspan(have);
      if (at + have >= to) {
        atEnd = true;
        break;
      }
      want = want.first(
          static_cast<std::size_t>(std::min<std::uint64_t>(want.size(), to - at - have)));
      auto got = file.readAt(at + have, want);
      if (!got) return std::nullopt;
      if (*got == 0) atEnd = true;
      have += *got;
    }
    // Chunks while at least a longest chunk's bytes remain, or the rest.
    const std::size_t first = chunks.size();
    std::size_t done = 0;
    while (have - done >= chunkerParameters.maximum || (atEnd && done < have)) {
      std::size_t length =
          chunkLength(std::span<const std::byte>(buffer).subspan(done, have - done));
      chunks.push_back({at + done, static_cast<std::uint32_t>(length), {}});
      done += length;
    }
    spread(chunks.size() - first, helpers, [&](std::size_t a, std::size_t b) {
      for (std::size_t i = first + a; i < first + b; ++i)
        digestChunk(chunks[i], buffer.data() + (chunks[i].offset - at));
    });
    std::memmove(buffer.data(), buffer.data() + done, have - done);
    have -= done;
    at += done;
  }
  return chunks;
}

// Looks for chunks [next, end) of the new version at their offset plus shift in an old version
// of `size` bytes, in batches spread over the helpers, in order; chunks found get the old version
// (number `from`) as their source. Stops after a batch in which nothing stood where it was looked
// for (an insertion or a removal moved what follows): returns the first chunk of that batch, or
// end.
std::size_t lookInPlace(File& file, std::uint64_t size, std::uint32_t from,
                        const std::vector<Chunk>& chunks, std::vector<Source>& sources,
                        std::size_t next, std::int64_t shift, unsigned helpers) {
  const std::size_t batch = 32 * (helpers + 1);
  while (next < chunks.size()) {
    const std::size_t last = std::min(chunks.size(), next + batch);
    std::atomic<bool> anyFound{false};
    spread(last - next, helpers, [&](std::size_t a, std::size_t b) {
      std::vector<std::byte> buffer(chunkerParameters.maximum);
      for (std::size_t i = next + a; i < next + b; ++i) {
        const Chunk& chunk = chunks[i];
        if (!sources[i].fetched()) {
          anyFound = true;
          continue;
        }
        const std::int64_t at = static_cast<std::int64_t>(chunk.offset) + shift;
        if (at < 0 || static_cast<std::uint64_t>(at) + chunk.length > size) continue;
        auto bytes = std::span(buffer).first(chunk.length);
        std::size_t have = 0;
        while (have < bytes.size()) {
          auto got = file.readAt(static_cast<std::uint64_t>(at) + have, bytes.subspan(have));
          if (!got || *got == 0) break;
          have += *got;
        }
        if (have < bytes.size()) continue;
        platform::SHA256 digest;
        digest.update(bytes);
        if (digest.finish() != chunk.sha256) continue;
        sources[i] = {from, static_cast<std::uint64_t>(at)};  // each i on one thread alone
        anyFound = true;
      }
    });
    if (!anyFound) return next;
    next = last;
  }
  return next;
}

// Finds where the new version's chunks stand in an old version (the local file, or the part an
// earlier pass left). In order, each chunk where the one before it was found says it should
// stand (at first its own offset), on every helper at once: where a file was overwritten in
// places, or damaged, that finds all the others, and the bytes need no boundaries. Where
// nothing stands where it was looked for, a few MiB of the old version from there are cut into
// chunks by content, which finds where what follows went, and the looking goes on from there.
// Last, every stretch of the old version that neither covered is cut into chunks by content,
// a longest chunk wider at both ends: what moved elsewhere.
void findChunks(File& file, std::uint32_t from, const std::vector<Chunk>& chunks,
                ChunkLookup& lookup, std::vector<Source>& sources) {
  auto info = file.info();
  if (!info.stamp) return;
  const std::uint64_t size = info.stamp->size;
  const unsigned helpers = searchHelpers();
  const std::uint64_t margin = chunkerParameters.maximum;
  constexpr std::uint64_t resyncBytes = std::uint64_t{4} << 20;
  auto here = [&](std::size_t i) { return sources[i].from == from; };
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cut;  // stretches cut by content
  std::size_t next = 0;
  std::int64_t shift = 0;
  while (next < chunks.size()) {
    next = lookInPlace(file, size, from, chunks, sources, next, shift, helpers);
    if (next >= chunks.size()) break;
    // Where chunk `next` would stand after the last one found before it.
    std::uint64_t expected = chunks[next].offset;
    for (std::size_t k = next; k-- > 0;) {
      if (here(k)) {
        expected = sources[k].offset + chunks[k].length;
        break;
      }
    }
    const std::uint64_t begin = expected > margin ? expected - margin : 0;
    const std::uint64_t end = std::min(size, expected + resyncBytes);
    if (begin >= end) break;
    if (auto found = chunksOf(file, begin, end, helpers)) lookup.findIn(*found, from, sources);
    cut.push_back({begin, end});
    // Goes on after the first chunk from `next` on that the cut found here.
    std::size_t resumed = next;
    while (resumed < chunks.size() && !here(resumed)) ++resumed;
    if (resumed == chunks.size()) break;
    shift = static_cast<std::int64_t>(sources[resumed].offset) -
            static_cast<std::int64_t>(chunks[resumed].offset);
    next = resumed + 1;
  }
  // The stretches that nothing found covers and no cut has been through.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> covered = cut;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (here(i)) covered.push_back({sources[i].offset, sources[i].offset + chunks[i].length});
  }
  std::sort(covered.begin(), covered.end());
  std::uint64_t reached = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
  for (auto [a, b] : covered) {
    if (a > reached) gaps.push_back({reached, a});
    reached = std::max(reached, b);
  }
  if (reached < size) gaps.push_back({reached, size});
  for (auto [a, b] : gaps) {
    a = a > margin ? a - margin : 0;
    b = std::min(size, b + margin);
    if (auto found = chunksOf(file, a, b, helpers)) lookup.findIn(*found, from, sources);
  }
}

std::uint64_t bytesToFetch(const std::vector<Chunk>& chunks, const std::vector<Source>& sources) {
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (sources[i].fetched()) bytes += chunks[i].length;
  }
  return bytes;
}

// The plan's ranges, one for each run of neighbouring chunks in `fetch` (in order), side by
// side where the pass has connections for them. The step of the first that failed on its own,
// else done.
Step fetchRuns(const FileEntry& entry, const ChunkIndex& index, const std::vector<char>& fetch,
               FilledPart& part, const Download::Hooks& hooks, SideBySide* sideBySide) {
  std::vector<std::unique_ptr<RangeBody>> bodies;
  std::vector<SideFetch> fetches;
  for (std::size_t i = 0; i < fetch.size();) {
    if (!fetch[i]) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < fetch.size() && fetch[end]) ++end;
    bodies.push_back(
        std::make_unique<RangeBody>(index.chunks, i, end, index.fileSize, part, hooks));
    SideFetch& added = fetches.emplace_back();
    added.request = bodies.back()->request(entry.URL);
    added.receiver = bodies.back().get();
    i = end;
  }
  if (fetches.empty()) return Step::done();
  const std::atomic<bool> never{false};
  if (sideBySide) {
    sideBySide->runAll(fetches, never);
  } else {
    runInTurn(fetches, never);
  }
  // The first to end with a failure of its own is the entry's.
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < fetches.size(); ++i) {
    const SideFetch& f = fetches[i];
    if (f.ended == 0 || f.cancelled || !f.failure) continue;
    if (!first || f.ended < fetches[*first].ended) first = i;
  }
  if (first) return afterTransfer(fetches[*first].failure, bodies[*first]->verdict);
  for (std::size_t i = 0; i < fetches.size(); ++i) {
    if (fetches[i].ended == 0 || fetches[i].cancelled) return Step::failed(Error{"not fetched"});
    Step step = afterTransfer(std::nullopt, bodies[i]->verdict);
    if (step.kind != Step::Kind::done) return step;
    if (!bodies[i]->whole()) return Step::failed(Error{texts::notTheListedFile});
  }
  return Step::done();
}

// The chunks whose source is a file of the folder, copied into the part in order; those it no
// longer holds are marked to be fetched. Chunks of the local file or the old part were found by
// their digest and are copied as they stand (the part's digest covers them); chunks of another
// file, known only from its index, are checked as they are copied.
MaybeError copyChunks(const std::vector<Chunk>& chunks, const std::vector<Source>& sources,
                      std::vector<File*>& files, std::uint32_t checkedFrom, FilledPart& part,
                      std::vector<char>& fetchAfter, const std::atomic<bool>& abandoned) {
  std::vector<std::byte> buffer(chunkerParameters.maximum);
  // Neighbouring chunks that stand side by side in their source too go in one copy of up to
  // this many bytes: a copy's cost is mostly its call.
  constexpr std::uint64_t mostAtOnce = std::uint64_t{8} << 20;
  for (std::size_t i = 0; i < chunks.size() && !abandoned.load(); ++i) {
    const Source& source = sources[i];
    if (source.fetched()) continue;
    File* file = files[source.from];
    Result<bool> copied = false;
    if (file && source.from < checkedFrom) {
      std::size_t end = i + 1;
      std::uint64_t length = chunks[i].length;
      while (end < chunks.size() && sources[end].from == source.from &&
             sources[end].offset == source.offset + length && length < mostAtOnce) {
        length += chunks[end++].length;  // chunks follow one another in the part anyway
      }
      copied = part.copy(*file, source.offset, length, chunks[i].offset, buffer);
      if (copied && *copied) {
        for (std::size_t k = i; k < end; ++k) part.filled(k);
        i = end - 1;
        continue;
      }
      // The source ends before the run does: chunk by chunk, the rest fetched.
      if (copied && end > i + 1) {
        copied = part.copy(*file, source.offset, chunks[i].length, chunks[i].offset, buffer);
      }
    } else if (file) {
      auto bytes = std::span(buffer).first(chunks[i].length);
      std::size_t have = 0;
      while (have < bytes.size()) {
        auto got = file->readAt(source.offset + have, bytes.subspan(have));
        if (!got || *got == 0) break;
        have += *got;
      }
      platform::SHA256 digest;
      digest.update(bytes.first(have));
      if (have == bytes.size() && digest.finish() == chunks[i].sha256) {
        if (auto error = part.writeAt(chunks[i].offset, bytes)) return *error;
        copied = true;
      }
    }
    if (!copied) return copied.error();
    if (*copied) {
      part.filled(i);
    } else {
      fetchAfter[i] = 1;
    }
  }
  return std::nullopt;
}

Result<std::optional<StagedFile>> chunkPlan(const FileEntry& entry, const Download::Hooks& hooks,
                                            const PlanHelp& help) {
  auto index = fetchIndex(*entry.Chunks, *entry.Size, entry.SHA256, hooks);
  if (!index) return std::optional<StagedFile>();
  const std::vector<Chunk>& chunks = index->chunks;
  const StagingNames names = stagingNamesFor(entry.Path);
  std::vector<Source> sources(chunks.size());
  ChunkLookup lookup(chunks);
  // The plan's sources, by number: the local file, the part an earlier pass left, and other
  // current files of the folder (whose chunks are checked as they are copied).
  std::vector<std::unique_ptr<File>> opened;
  std::vector<File*> files;
  auto add = [&](const std::string& path) -> File* {
    auto file = File::openForReading(path);
    files.push_back(file
                        ? opened.emplace_back(std::make_unique<File>(std::move(file.value()))).get()
                        : nullptr);
    return files.back();
  };
  if (File* local = add(entry.Path)) findChunks(*local, 0, chunks, lookup, sources);
  // What an earlier pass left staged is set aside under a name of its own, read for its chunks
  // and removed once the new part is written; the sweep takes it if this pass cannot.
  std::optional<std::string> oldPartName;
  if (platform::fileStampAt(names.part)) {
    std::string aside = names.aside();
    if (!platform::replaceFile(names.part, aside)) oldPartName = aside;
  }
  File* oldPart = oldPartName ? add(*oldPartName) : (files.push_back(nullptr), nullptr);
  if (oldPart) findChunks(*oldPart, 1, chunks, lookup, sources);
  const auto checkedFrom = static_cast<std::uint32_t>(files.size());
  // Other files' indexes are fetched while what is still missing is larger than the next one,
  // and all of them together cost at most a quarter of what was missing before the first.
  std::uint64_t budget = bytesToFetch(chunks, sources) / 4;
  const std::vector<FileEntry> none;
  for (const FileEntry& other : help.currentFiles ? *help.currentFiles : none) {
    std::uint64_t missing = bytesToFetch(chunks, sources);
    if (missing == 0) break;
    if (other.Path == entry.Path || !other.Chunks || !other.Size || other.Chunks->Size >= missing ||
        other.Chunks->Size > budget) {
      continue;
    }
    budget -= other.Chunks->Size;
    auto otherIndex = fetchIndex(*other.Chunks, *other.Size, other.SHA256, hooks);
    if (!otherIndex) continue;
    auto number = static_cast<std::uint32_t>(files.size());
    if (add(other.Path)) lookup.findIn(otherIndex->chunks, number, sources);
  }
  auto part = FilledPart::create(names, chunks);
  auto removeOldPart = [&] {
    opened.clear();  // Windows removes no file that is open
    if (oldPartName) platform::removeFile(*oldPartName);
  };
  if (!part) {
    removeOldPart();
    return part.error();
  }
  // The ranges run while the chunks of the folder are copied; chunks that a file no longer
  // holds are fetched after.
  std::vector<char> fetch(chunks.size()), fetchAfter(chunks.size(), 0);
  for (std::size_t i = 0; i < chunks.size(); ++i) fetch[i] = sources[i].fetched();
  MaybeError copyError;
  Step step;
  std::atomic<bool> abandoned{false};  // a range failed: the copies are of no use
  auto copyAll = [&] {
    copyError = copyChunks(chunks, sources, files, checkedFrom, **part, fetchAfter, abandoned);
  };
  std::thread copier;
  if (!platform::inBackgroundMode()) {
    try {
      copier = std::thread(copyAll);
    } catch (const std::system_error&) {
    }
  }
  if (!copier.joinable()) copyAll();
  step = fetchRuns(entry, *index, fetch, **part, hooks, help.sideBySide);
  if (step.kind != Step::Kind::done) abandoned = true;
  if (copier.joinable()) copier.join();
  if (copyError && step.kind == Step::Kind::done) step = Step::failed(*copyError);
  if (step.kind == Step::Kind::done) {
    step = fetchRuns(entry, *index, fetchAfter, **part, hooks, help.sideBySide);
  }
  removeOldPart();
  switch (step.kind) {
    case Step::Kind::done: break;
    case Step::Kind::wholeFile: (*part)->discard(); return std::optional<StagedFile>();
    case Step::Kind::failed:
      if (step.keepPart) {
        (*part)->keep();
      } else {
        (*part)->discard();
      }
      return step.error;
  }
  auto staged = (*part)->finish();
  if (!staged) {
    (*part)->discard();
    return staged.error();
  }
  // Every fetched chunk checked out, so bytes copied from the folder changed between their
  // search and their copy: the whole file, as without a plan.
  if (staged->sha256() != lowerCase(entry.SHA256)) {
    staged->discard();
    return std::optional<StagedFile>();
  }
  return std::optional<StagedFile>(std::move(staged.value()));
}

// --- The same content from another file of the folder ---------------------------------------

Result<std::optional<StagedFile>> copyOf(const FileEntry& entry, File& source) {
  auto part = PartWriter::create(stagingNamesFor(entry.Path));
  if (!part) return part.error();
  // No larger than the file and the byte that would tell it grew: most copies are small.
  std::uint64_t most = std::uint64_t{1} << 20;
  if (entry.Size) most = std::min(most, *entry.Size + 1);
  std::vector<std::byte> buffer(static_cast<std::size_t>(most));
  for (;;) {
    auto got = source.read(buffer);
    if (!got) break;  // unreadable now: fetched
    if (*got == 0) {
      StagedFile staged = part->finish();
      if (staged.sha256() == entry.SHA256) return std::optional<StagedFile>(std::move(staged));
      staged.discard();  // not the content any more: fetched
      return std::optional<StagedFile>();
    }
    // Longer than the listed file: no need to read on.
    if (entry.Size && *got > *entry.Size - part->written()) break;
    if (auto error = part->write(std::span(buffer).first(*got))) {
      part->discard();
      return *error;
    }
  }
  part->discard();
  return std::optional<StagedFile>();
}

}  // namespace

Result<std::optional<StagedFile>> copyOfSameContent(const FileEntry& entry,
                                                    const std::string& sourcePath) {
  auto source = File::openForReading(sourcePath);
  if (!source) return std::optional<StagedFile>();
  // The entry's folder, as a download makes it for its part.
  std::string folder = platform::parentFolder(entry.Path);
  if (!folder.empty()) {
    if (auto error = platform::makeDirectories(folder)) {
      return platform::wrapError(texts::folderNotCreated, *error);
    }
  }
  return copyOf(entry, source.value());
}

void runInTurn(std::vector<SideFetch>& fetches, const std::atomic<bool>& stop) {
  std::size_t ended = 0;
  for (SideFetch& fetch : fetches) {
    if (stop.load()) break;
    fetch.failure = platform::httpGet(fetch.request, *fetch.receiver);
    fetch.ended = ++ended;
    if (fetch.failure) break;
  }
}

DeltaPlan deltaPlanFor(const FileEntry& entry, const std::string& localDigest) {
  if (localDigest.empty() || !entry.Size || *entry.Size == 0) return DeltaPlan::wholeFile;
  if (*entry.Size <= maxPatchFileBytes && patchFrom(entry, localDigest)) return DeltaPlan::patch;
  return chunksListed(entry) ? DeltaPlan::chunks : DeltaPlan::wholeFile;
}

Result<std::optional<StagedFile>> deltaDownload(const FileEntry& entry, DeltaPlan plan,
                                                const std::string& localDigest,
                                                const Download::Hooks& hooks,
                                                const PlanHelp& help) {
  if (plan == DeltaPlan::patch) {
    const PatchRef* patch = patchFrom(entry, localDigest);
    auto applier = PatchApplier::open(entry.Path, *entry.Size);
    if (applier) return patchPlan(entry, *patch, applier.value(), hooks);
    // The local file cannot be a patch's source after all (too large, or gone): the chunks.
    if (!chunksListed(entry)) return std::optional<StagedFile>();
    plan = DeltaPlan::chunks;
  }
  if (plan == DeltaPlan::chunks) return chunkPlan(entry, hooks, help);
  return std::optional<StagedFile>();
}

}  // namespace engine
