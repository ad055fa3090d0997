#include "engine/delta_download.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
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

// Where each chunk of the new version comes from.
struct Source {
  enum class From : std::uint8_t { server, localFile, oldPart } from = From::server;
  std::uint64_t offset = 0;
};

// The chunks of the new version by digest, for looking up those of an old one.
class ChunkLookup {
 public:
  explicit ChunkLookup(const std::vector<Chunk>& chunks) : chunks_(chunks), order_(chunks.size()) {
    for (std::uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
    std::sort(order_.begin(), order_.end(), ByDigest{chunks_});
  }
  // Every chunk of the new version that old holds gets old as its source, where it has none.
  void findIn(const std::vector<Chunk>& old, Source::From from, std::vector<Source>& sources) {
    for (const Chunk& chunk : old) {
      auto [first, last] =
          std::equal_range(order_.begin(), order_.end(), chunk.sha256, ByDigest{chunks_});
      for (auto i = first; i != last; ++i) {
        if (chunks_[*i].length == chunk.length && sources[*i].from == Source::From::server) {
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

// A run of chunks fetched with one range, each checked against its digest as it is written.
class RangeBody : public platform::HTTPReceiver {
 public:
  RangeBody(const std::vector<Chunk>& chunks, std::size_t first, std::size_t end,
            std::uint64_t fileSize, PartWriter& part, const Download::Hooks& hooks)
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
      if (auto error = part_.write(piece)) return stop(Step::failed(*error));
      digest_->update(piece);
      inChunk_ += take;
      block = block.subspan(take);
      if (inChunk_ == chunk.length) {
        if (digest_->finish() != chunk.sha256) {
          return stop(Step::failed(Error{texts::notTheListedFile}));
        }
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
  PartWriter& part_;
  const Download::Hooks& hooks_;
  std::uint64_t from_, to_;
  std::uint64_t inChunk_ = 0;
  std::unique_ptr<platform::SHA256> digest_ = std::make_unique<platform::SHA256>();
};

// The chunk index as listed, or nothing: then the entry is downloaded whole.
std::optional<ChunkIndex> fetchIndex(const FileEntry& entry, const Download::Hooks& hooks) {
  const ChunkIndexRef& ref = *entry.Chunks;
  ObjectBody body(ref.Size, hooks);
  auto failure = platform::httpGet(ref.URL, body);
  if (failure || !body.matches(lowerCase(ref.SHA256))) return std::nullopt;
  auto index = decodeChunkIndex(body.bytes);
  if (!index || index->fileSize != *entry.Size ||
      platform::hexDigest(index->fileSHA256) != entry.SHA256 || index->chunks.empty()) {
    return std::nullopt;
  }
  return std::move(index.value());
}

// Digests the chunks whose bytes stand in `bytes` (the first at its start), spread over up to
// `helpers` threads besides the caller's.
void digestChunks(std::span<Chunk> chunks, const std::byte* bytes, unsigned helpers) {
  const std::uint64_t base = chunks.empty() ? 0 : chunks.front().offset;
  auto digestRange = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      platform::SHA256 digest;
      digest.update({bytes + (chunks[i].offset - base), chunks[i].length});
      chunks[i].sha256 = digest.finish();
    }
  };
  const std::size_t parts = std::min<std::size_t>(helpers + 1, chunks.size());
  std::vector<std::thread> threads;
  for (std::size_t part = 1; part < parts; ++part) {
    std::size_t from = chunks.size() * part / parts, to = chunks.size() * (part + 1) / parts;
    try {
      threads.emplace_back(digestRange, from, to);
    } catch (const std::system_error&) {
      digestRange(from, to);
    }
  }
  digestRange(0, parts > 0 ? chunks.size() / parts : chunks.size());
  for (std::thread& thread : threads) thread.join();
}

// The chunks of an old version, for finding what the new one shares with it. The boundaries
// are found in order on this thread, window by window; the chunks' digests, most of the work,
// on other cores as well (not on a thread in background mode: the monitor's passes keep to
// theirs). No digest of the whole is taken: the pass has the local file's already.
std::optional<ChunkIndex> chunksOf(const std::string& path) {
  auto file = File::openForReading(path);
  if (!file) return std::nullopt;
  constexpr std::size_t window = std::size_t{8} << 20;
  const unsigned helpers =
      platform::inBackgroundMode() ? 0 : std::min(3u, std::thread::hardware_concurrency() / 2);
  std::vector<std::byte> buffer(window);
  ChunkIndex index;
  std::size_t have = 0;  // bytes in buffer, from `index.fileSize` on
  bool atEnd = false;
  while (!atEnd || have > 0) {
    while (!atEnd && have < buffer.size()) {
      auto got = file->read(std::span(buffer).subspan(have));
      if (!got) return std::nullopt;
      if (*got == 0) atEnd = true;
      have += *got;
    }
    // Chunks while at least a longest chunk's bytes remain, or the rest of the file.
    const std::size_t first = index.chunks.size();
    std::size_t at = 0;
    while (have - at >= chunkerParameters.maximum || (atEnd && at < have)) {
      std::size_t length = chunkLength(std::span<const std::byte>(buffer).subspan(at, have - at));
      index.chunks.push_back({index.fileSize + at, static_cast<std::uint32_t>(length), {}});
      at += length;
    }
    digestChunks(std::span(index.chunks).subspan(first), buffer.data(), helpers);
    std::memmove(buffer.data(), buffer.data() + at, have - at);
    have -= at;
    index.fileSize += at;
  }
  return index;
}

// Copies one chunk out of an old version into the part, when it still holds it there.
// Returns false when it no longer does (the file changed meanwhile): then it is fetched.
Result<bool> copyChunk(File& from, const Source& source, const Chunk& chunk,
                       std::vector<std::byte>& buffer, PartWriter& part) {
  if (from.seekTo(source.offset)) return false;
  std::span<std::byte> bytes(buffer.data(), chunk.length);
  std::size_t have = 0;
  while (have < bytes.size()) {
    auto got = from.read(bytes.subspan(have));
    if (!got || *got == 0) return false;
    have += *got;
  }
  platform::SHA256 digest;
  digest.update(bytes);
  if (digest.finish() != chunk.sha256) return false;
  if (auto error = part.write(bytes)) return *error;
  return true;
}

Step fetchRun(const FileEntry& entry, const ChunkIndex& index, std::size_t first, std::size_t end,
              PartWriter& part, const Download::Hooks& hooks) {
  RangeBody body(index.chunks, first, end, index.fileSize, part, hooks);
  auto failure = platform::httpGet(body.request(entry.URL), body);
  Step step = afterTransfer(failure, body.verdict);
  if (step.kind == Step::Kind::done && !body.whole())
    step = Step::failed(Error{texts::notTheListedFile});
  return step;
}

Result<std::optional<StagedFile>> chunkPlan(const FileEntry& entry, const Download::Hooks& hooks) {
  auto index = fetchIndex(entry, hooks);
  if (!index) return std::optional<StagedFile>();
  const std::vector<Chunk>& chunks = index->chunks;
  const StagingNames names = stagingNamesFor(entry.Path);
  std::vector<Source> sources(chunks.size());
  ChunkLookup lookup(chunks);
  if (auto local = chunksOf(entry.Path)) {
    lookup.findIn(local->chunks, Source::From::localFile, sources);
  }
  // What an earlier pass left staged is set aside under a name of its own, read for its chunks
  // and removed once the new part is written; the sweep takes it if this pass cannot.
  std::optional<std::string> oldPartName;
  if (platform::fileStampAt(names.part)) {
    std::string aside = names.aside();
    if (!platform::replaceFile(names.part, aside)) {
      oldPartName = aside;
      if (auto old = chunksOf(aside)) {
        lookup.findIn(old->chunks, Source::From::oldPart, sources);
      }
    }
  }
  std::optional<File> localFile;
  if (auto opened = File::openForReading(entry.Path)) localFile = std::move(opened.value());
  std::optional<File> oldPart;
  if (oldPartName) {
    if (auto opened = File::openForReading(*oldPartName)) oldPart = std::move(opened.value());
  }
  auto part = PartWriter::create(names);
  if (!part) {
    if (oldPartName) platform::removeFile(*oldPartName);
    return part.error();
  }
  std::vector<std::byte> buffer(chunkerParameters.maximum);
  Step step;
  for (std::size_t i = 0; i < chunks.size() && step.kind == Step::Kind::done;) {
    if (sources[i].from != Source::From::server) {
      File* from = sources[i].from == Source::From::localFile ? (localFile ? &*localFile : nullptr)
                                                              : (oldPart ? &*oldPart : nullptr);
      Result<bool> copied = from ? copyChunk(*from, sources[i], chunks[i], buffer, *part) : false;
      if (!copied) {
        step = Step::failed(copied.error());
      } else if (*copied) {
        ++i;
      } else {
        step = fetchRun(entry, *index, i, i + 1, *part, hooks);  // no longer there: fetched
        ++i;
      }
      continue;
    }
    std::size_t end = i + 1;
    while (end < chunks.size() && sources[end].from == Source::From::server) ++end;
    step = fetchRun(entry, *index, i, end, *part, hooks);
    i = end;
  }
  localFile.reset();
  oldPart.reset();  // Windows removes no file that is open
  if (oldPartName) platform::removeFile(*oldPartName);
  return outcomeOf(std::move(step), *part);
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

DeltaPlan deltaPlanFor(const FileEntry& entry, const std::string& localDigest) {
  if (localDigest.empty() || !entry.Size || *entry.Size == 0) return DeltaPlan::wholeFile;
  if (*entry.Size <= maxPatchFileBytes && patchFrom(entry, localDigest)) return DeltaPlan::patch;
  return chunksListed(entry) ? DeltaPlan::chunks : DeltaPlan::wholeFile;
}

Result<std::optional<StagedFile>> deltaDownload(const FileEntry& entry, DeltaPlan plan,
                                                const std::string& localDigest,
                                                const Download::Hooks& hooks) {
  if (plan == DeltaPlan::patch) {
    const PatchRef* patch = patchFrom(entry, localDigest);
    auto applier = PatchApplier::open(entry.Path, *entry.Size);
    if (applier) return patchPlan(entry, *patch, applier.value(), hooks);
    // The local file cannot be a patch's source after all (too large, or gone): the chunks.
    if (!chunksListed(entry)) return std::optional<StagedFile>();
    plan = DeltaPlan::chunks;
  }
  if (plan == DeltaPlan::chunks) return chunkPlan(entry, hooks);
  return std::optional<StagedFile>();
}

}  // namespace engine
