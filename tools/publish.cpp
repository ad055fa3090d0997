// kestrel-publish: writes the file list for a game folder, so that kestrel-sync and the
// launcher install exactly what the folder holds; with --objects it also lays the files out
// under content-addressed names beside the list, with --deltas it adds what lets launchers
// fetch less than a whole file, and with --sign it signs the list.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "engine/chunking.h"
#include "engine/digests_ahead.h"
#include "engine/file_list.h"
#include "engine/folder_lock.h"
#include "engine/list_signature.h"
#include "engine/minisign.h"
#include "engine/staging.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "tools/progress_bar.h"
#include "tools/publish_patches.h"

namespace {

using platform::Error;
using platform::MaybeError;
using platform::Result;

constexpr const char usage[] =
    "usage: kestrel-publish DIR BASE_URL [-o FILE] [--objects [--deltas]]\n"
    "                       [--sign SECRET_KEY] [--list-path PATH]\n"
    "\n"
    "Writes the file list of every regular file under DIR to FILE (default: standard output).\n"
    "Each entry's URL is BASE_URL joined with the file's percent-encoded path relative to DIR.\n"
    "\n"
    "--objects           copy each file once to objects/<2 digits>/<sha256> in FILE's folder\n"
    "                    and point the URLs there (BASE_URL is then where FILE's folder is\n"
    "                    served); an object already there is never rewritten\n"
    "--deltas            with --objects: for every file of at least 1 MiB, also an index of\n"
    "                    its content-defined chunks, stored as an object and named in the\n"
    "                    entry's \"chunks\", so that launchers fetch only the chunks they lack;\n"
    "                    and for each file that changed since one of the last three lists\n"
    "                    published at FILE, a zstd patch from each earlier version still in\n"
    "                    objects/ (both versions at most 128 MiB, only where the patch is\n"
    "                    smaller than what a launcher would fetch otherwise), listed in the\n"
    "                    entry's \"patches\"; which versions those were is kept in FILE.history\n"
    "--sign SECRET_KEY   sign the list with a minisign secret key into FILE.minisig; a key\n"
    "                    with a password takes it from KESTREL_SIGN_PASSWORD or asks for it.\n"
    "                    The signature names the path of the URL the list is served at\n"
    "                    (list:PATH in its trusted comment), and launchers take the list only\n"
    "                    at that path: with --objects it is BASE_URL's path and FILE's name\n"
    "--list-path PATH    that path, as written in the URL (percent-encoded, starting with /,\n"
    "                    e.g. /patch/launcher/filelist.json); needed with --sign when there is\n"
    "                    no --objects\n"
    "\n"
    "The list and its signature are written under temporary names and renamed into place,\n"
    "the list first: upload objects first, then the list, then the signature. A FILE that is\n"
    "no plain file (/dev/null, a FIFO) is written where it stands.\n";

struct Options {
  std::string folder;
  std::string baseURL;
  std::string output;
  std::string secretKey;
  std::string listPath;  // --list-path; empty: from BASE_URL and FILE (with --objects)
  bool objects = false;
  bool deltas = false;
};

std::string baseName(const std::string& path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A path as a URL writes it, which launchers compare byte for byte with the path of the URL
// they ask for: printable ASCII, no blank, and nothing of the query or fragment.
bool isURLPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  return std::all_of(path.begin(), path.end(),
                     [](char c) { return c > ' ' && c < 0x7f && c != '?' && c != '#'; });
}

bool parse(const std::vector<std::string>& arguments, Options& options) {
  std::vector<std::string> positional;
  bool listPathGiven = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    bool hasValue = i + 1 < arguments.size();
    if (argument == "-o" && hasValue) {
      options.output = arguments[++i];
    } else if (argument == "--sign" && hasValue) {
      options.secretKey = arguments[++i];
    } else if (argument == "--list-path" && hasValue) {
      options.listPath = arguments[++i];
      listPathGiven = true;
    } else if (argument == "--objects") {
      options.objects = true;
    } else if (argument == "--deltas") {
      options.deltas = true;
    } else if (!argument.empty() && argument[0] == '-') {
      return false;
    } else {
      positional.push_back(argument);
    }
  }
  if (positional.size() != 2) return false;
  options.folder = positional[0];
  options.baseURL = positional[1];
  if ((options.objects || !options.secretKey.empty()) && options.output.empty()) {
    std::fputs("kestrel-publish: --objects and --sign need -o FILE\n", stderr);
    return false;
  }
  if (options.deltas && !options.objects) {
    std::fputs("kestrel-publish: --deltas needs --objects: indexes and patches are objects\n",
               stderr);
    return false;
  }
  if (listPathGiven && !isURLPath(options.listPath)) {
    std::fputs(
        "kestrel-publish: --list-path must be the path of the list's URL as the URL "
        "writes it: starting with /, percent-encoded, without blanks, ? or #\n",
        stderr);
    return false;
  }
  if (!options.secretKey.empty() && options.listPath.empty()) {
    if (!options.objects) {
      std::fputs(
          "kestrel-publish: --sign needs --list-path PATH (or --objects): the signature "
          "names the path the list is served at\n",
          stderr);
      return false;
    }
    std::string listURL = engine::fileURL(options.baseURL, baseName(options.output));
    options.listPath = engine::urlPath(listURL);
    if (listURL.find("://") == std::string::npos || !isURLPath(options.listPath)) {
      std::fprintf(stderr,
                   "kestrel-publish: cannot tell the path of the list's URL from BASE_URL %s: "
                   "give --list-path PATH\n",
                   options.baseURL.c_str());
      return false;
    }
  }
  return true;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "kestrel-publish: %s\n", message.c_str());
  return 1;
}

std::string slashed(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

// path relative to folder, with "/", when it lies inside it; empty otherwise.
std::string relativeInside(const std::string& folder, const std::string& path) {
  std::string base = slashed(platform::absolutePath(folder));
  std::string full = slashed(platform::absolutePath(path));
  if (!base.empty() && base.back() != '/') base += '/';
  if (full.rfind(base, 0) != 0) return "";
  return full.substr(base.size());
}

std::string outputFolder(const Options& options) {
  std::string folder = platform::parentFolder(options.output);
  return folder.empty() ? "." : folder;
}

std::string objectsFolder(const Options& options) {
  return outputFolder(options) + "/objects";
}

// What the publish writes itself is never listed when it lies inside DIR: the list, its
// signature and the objects folder.
struct OwnFiles {
  std::string list, signature, history, objects;
  bool contains(const std::string& path) const {
    if (path.empty()) return false;
    if (path == list || path == signature || path == history) return true;
    return !objects.empty() && path.rfind(objects, 0) == 0;
  }
};

OwnFiles ownFiles(const Options& options) {
  OwnFiles own;
  if (options.output.empty()) return own;
  own.list = relativeInside(options.folder, options.output);
  if (!options.secretKey.empty()) {
    own.signature = relativeInside(options.folder, options.output + ".minisig");
  }
  if (options.deltas) {
    own.history = relativeInside(options.folder, tools::historyPath(options.output));
  }
  if (options.objects) {
    std::string objects = relativeInside(options.folder, objectsFolder(options));
    if (!objects.empty()) own.objects = objects + "/";
  }
  return own;
}

std::string objectName(const std::string& sha256) {
  return "objects/" + sha256.substr(0, 2) + "/" + sha256;
}

std::string temporaryBeside(const std::string& path) {
  std::random_device random;
  return path + "." + std::to_string(random()) + ".tmp";
}

// The secret key, decrypted: the password from KESTREL_SIGN_PASSWORD, else from the terminal.
Result<engine::MinisignSecretKey> loadSecretKey(const std::string& path) {
  auto file = platform::File::openForReading(path);
  if (!file) return file.error();
  std::string text;
  std::byte buffer[4096];
  for (;;) {
    auto got = file->read(buffer);
    if (!got) return got.error();
    if (*got == 0) break;
    text.append(reinterpret_cast<const char*>(buffer), *got);
    if (text.size() > 64 << 10) break;  // no key file is this long
  }
  auto needsPassword = engine::secretKeyNeedsPassword(text);
  if (!needsPassword) return Error{path + ": not a minisign secret key file"};
  std::string password;
  if (*needsPassword) {
    auto given = platform::environmentVariable("KESTREL_SIGN_PASSWORD");
    if (!given) given = platform::readSecretLine("Password for " + path + ": ");
    if (!given) {
      return Error{path + " needs its password: set KESTREL_SIGN_PASSWORD or run on a terminal"};
    }
    password = std::move(*given);
  }
  auto key = engine::decodeSecretKey(text, password);
  platform::wipe(std::span(reinterpret_cast<std::uint8_t*>(password.data()), password.size()));
  if (!key) return Error{path + ": " + key.error().message};
  return key;
}

// A file's chunk index, made on a thread of its own from the blocks that the copy reads, so
// that indexing adds little to the copy's time: the blocks go round a few buffers, the copy
// filling them as the index takes them. The index covers exactly the bytes that the copy
// digests and checks against the listed digest, which is the index's file digest.
class IndexBeside {
 public:
  IndexBeside() : thread_([this] { run(); }) {}
  IndexBeside(const IndexBeside&) = delete;
  IndexBeside& operator=(const IndexBeside&) = delete;
  ~IndexBeside() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // A buffer to read the next block into (digestBlockBytes long): waits while all are taken.
  std::span<std::byte> freeBlock() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !free_.empty(); });
    std::byte* buffer = free_.front();
    free_.pop_front();
    return {buffer, engine::digestBlockBytes};
  }
  // The next block of the file: the first `size` bytes of the buffer freeBlock gave.
  void filled(std::span<std::byte> block, std::size_t size) {
    {
      std::lock_guard lock(mutex_);
      blocks_.push_back(block.first(size));
    }
    changed_.notify_all();
  }
  // The index of every block filled, once they are in; its digest of the whole file is left
  // for the caller.
  engine::ChunkIndex finish() {
    std::unique_lock lock(mutex_);
    done_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return finished_.has_value(); });
    return std::move(*finished_);
  }

 private:
  static constexpr std::size_t buffers = 4;

  void run() {
    engine::ChunkStream stream = engine::ChunkStream::withoutFileDigest();
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return done_ || !blocks_.empty(); });
      if (blocks_.empty()) break;
      std::span<std::byte> block = blocks_.front();
      blocks_.pop_front();
      lock.unlock();
      stream.add(block);
      lock.lock();
      free_.push_back(block.data());
      changed_.notify_all();
    }
    finished_ = stream.finish();
    changed_.notify_all();
  }

  std::vector<std::unique_ptr<std::byte[]>> storage_ = [] {
    std::vector<std::unique_ptr<std::byte[]>> storage;
    for (std::size_t i = 0; i < buffers; ++i) storage.push_back(engine::newDigestBuffer());
    return storage;
  }();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::byte*> free_ = [this] {
    std::deque<std::byte*> free;
    for (auto& buffer : storage_) free.push_back(buffer.get());
    return free;
  }();
  std::deque<std::span<std::byte>> blocks_;
  bool done_ = false;
  std::optional<engine::ChunkIndex> finished_;
  std::thread thread_;  // last: it starts once the rest is there
};

// Copies source to path through a temporary file, digesting what it copies: the copy is renamed
// into place only when its digest is the one listed. With index, every block read goes to it
// too, and an object already there is read again for it (and checked), never rewritten.
MaybeError copyObject(const std::string& source, const std::string& path, const std::string& sha256,
                      IndexBeside* index = nullptr) {
  const bool there = platform::File::openForReading(path).ok();
  if (there && !index) return std::nullopt;  // never rewritten
  if (!there) {
    if (auto error = platform::makeDirectories(platform::parentFolder(path))) return error;
  }
  auto in = platform::File::openForReading(source);
  if (!in) return in.error();
  std::string temporary = there ? std::string() : temporaryBeside(path);
  MaybeError failure;
  {
    std::optional<platform::File> out;
    if (!there) {
      auto created = platform::File::createOrTruncate(temporary);
      if (!created) return created.error();
      out = std::move(created.value());
    }
    platform::SHA256 digest;
    auto buffer = engine::newDigestBuffer();
    for (;;) {
      std::span<std::byte> block =
          index ? index->freeBlock() : std::span(buffer.get(), engine::digestBlockBytes);
      auto got = in->read(block);
      if (!got) {
        failure = got.error();
        break;
      }
      if (*got == 0) break;
      if (index) index->filled(block, *got);
      digest.update(block.first(*got));
      if (out && (failure = out->write(block.first(*got)))) break;
    }
    if (!failure && platform::hexDigest(digest.finish()) != sha256) {
      failure = Error{source + " changed while it was published: publish again"};
    }
    if (!failure && out) failure = out->sync();
  }
  if (there) return failure;
  if (!failure) failure = platform::replaceFile(temporary, path);
  if (failure) platform::removeFile(temporary);
  return failure;
}

MaybeError writeText(const std::string& path, const std::string& text, bool durable) {
  auto file = platform::File::createOrTruncate(path);
  if (!file) return file.error();
  if (auto error = file->write(std::as_bytes(std::span(text.data(), text.size())))) return error;
  return durable ? file->sync() : std::nullopt;
}

// Files from this size on get a chunk index with --deltas: below it, an index would save little
// beside the whole file and the request for the index itself.
constexpr std::uint64_t minIndexedBytes = std::uint64_t{1} << 20;

platform::SHA256Digest digestFromHex(const std::string& hex) {
  platform::SHA256Digest digest{};
  for (std::size_t i = 0; i < digest.size() && 2 * i + 1 < hex.size(); ++i)
    digest[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return digest;
}

// The first `limit` bytes of the file at path, at most.
Result<std::string> readAtMost(const std::string& path, std::size_t limit) {
  auto file = platform::File::openForReading(path);
  if (!file) return file.error();
  std::string text;
  auto buffer = engine::newDigestBuffer();
  while (text.size() < limit) {
    auto got = file->read({buffer.get(), std::min(engine::digestBlockBytes, limit - text.size())});
    if (!got) return got.error();
    if (*got == 0) break;
    text.append(reinterpret_cast<const char*>(buffer.get()), *got);
  }
  return text;
}

// Bytes made by the publish itself as an object, named by their digest, through a temporary
// file; its digest. One already there stays as it is, unless it holds other bytes (these are
// small enough to compare): what its name promises can only help a reader then.
Result<std::string> storeObject(const Options& options, const std::string& bytes) {
  platform::SHA256 digest;
  digest.update(std::as_bytes(std::span(bytes.data(), bytes.size())));
  std::string sha256 = platform::hexDigest(digest.finish());
  std::string name = objectName(sha256);
  std::string path = outputFolder(options) + "/" + name;
  auto there = readAtMost(path, bytes.size() + 1);
  if (there && *there == bytes) return sha256;
  if (auto error = platform::makeDirectories(platform::parentFolder(path))) return *error;
  std::string temporary = temporaryBeside(path);
  MaybeError failure = writeText(temporary, bytes, true);
  if (!failure) failure = platform::replaceFile(temporary, path);
  if (failure) {
    platform::removeFile(temporary);
    return *failure;
  }
  return sha256;
}

// The chunk indexes that the list already at FILE names, by the digest of the file each is
// for: a file published before with --deltas keeps its index, so that a publish of a release
// in which few files changed reads the others only for their digests. Nothing when there is no
// such list or it cannot be read.
std::map<std::string, engine::ChunkIndexRef> earlierIndexes(const Options& options) {
  std::map<std::string, engine::ChunkIndexRef> indexes;
  if (!platform::replaceableByRename(options.output)) return indexes;  // no list there, or a FIFO
  auto text = readAtMost(options.output, engine::maxListBytes);
  if (!text) return indexes;
  auto list = engine::decodeFileList(*text);
  if (!list) return indexes;
  for (engine::FileEntry& entry : list->Files) {
    if (entry.Chunks) indexes.insert_or_assign(entry.SHA256, std::move(*entry.Chunks));
  }
  return indexes;
}

// An earlier index for the file whose entry this is, when its object is still there and is one
// for this very content, made with this chunker.
std::optional<engine::ChunkIndexRef> earlierIndex(
    const Options& options, const std::map<std::string, engine::ChunkIndexRef>& earlier,
    const engine::FileEntry& entry) {
  auto found = earlier.find(entry.SHA256);
  if (found == earlier.end() || !entry.Size) return std::nullopt;
  const engine::ChunkIndexRef& ref = found->second;
  // No index of a file of this size is longer: chunks of no less than the minimum but the last.
  const std::uint64_t longest = 80 + 36 * (*entry.Size / engine::chunkerParameters.minimum + 1);
  if (ref.SHA256.size() != 64 || ref.Size > longest) return std::nullopt;
  auto bytes = readAtMost(outputFolder(options) + "/" + objectName(ref.SHA256), ref.Size + 1);
  if (!bytes || bytes->size() != ref.Size) return std::nullopt;
  platform::SHA256 digest;
  digest.update(std::as_bytes(std::span(bytes->data(), bytes->size())));
  if (platform::hexDigest(digest.finish()) != ref.SHA256) return std::nullopt;
  auto index = engine::decodeChunkIndex(*bytes);
  if (!index || index->fileSize != *entry.Size ||
      platform::hexDigest(index->fileSHA256) != entry.SHA256)
    return std::nullopt;
  return engine::ChunkIndexRef{.URL = engine::fileURL(options.baseURL, objectName(ref.SHA256)),
                               .SHA256 = ref.SHA256,
                               .Size = ref.Size};
}

// What --deltas adds to an entry whose object is in place: its chunk index, when one was made
// (files of minIndexedBytes and more that had none from an earlier publish), stored and named
// in "chunks".
MaybeError addDeltas(const Options& options, engine::FileEntry& entry,
                     std::optional<engine::ChunkIndex> index) {
  if (index) {
    index->fileSHA256 = digestFromHex(entry.SHA256);
    std::string bytes = engine::encodeChunkIndex(*index);
    auto sha256 = storeObject(options, bytes);
    if (!sha256) return sha256.error();
    entry.Chunks =
        engine::ChunkIndexRef{.URL = engine::fileURL(options.baseURL, objectName(*sha256)),
                              .SHA256 = std::move(sha256.value()),
                              .Size = bytes.size()};
  }
  return std::nullopt;
}

// The list, then its signature, each under a temporary name first; both renamed into place only
// once both are written. An output that is no plain file (-o /dev/null, a FIFO, a terminal) is
// written where it stands, never renamed over: there is nothing there to replace whole.
MaybeError writeInPlace(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::pair<std::string, std::string>> renames;  // temporary, final path
  MaybeError failure;
  for (const auto& [path, text] : files) {
    if (!platform::replaceableByRename(path)) {
      if ((failure = writeText(path, text, false))) break;
      continue;
    }
    std::string folder = platform::parentFolder(path);
    if (!folder.empty() && (failure = platform::makeDirectories(folder))) break;
    renames.emplace_back(temporaryBeside(path), path);
    if ((failure = writeText(renames.back().first, text, true))) break;
  }
  for (std::size_t i = 0; !failure && i < renames.size(); ++i) {
    failure = platform::replaceFile(renames[i].first, renames[i].second);
  }
  if (failure) {
    for (const auto& [temporary, path] : renames) platform::removeFile(temporary);
  }
  return failure;
}

std::uint64_t secondsSinceEpoch() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// minisign's own trusted comment, so that `minisign -V` shows it as it shows its own, with the
// path the list is served at beside the file's name. The comment is one line of tab-separated
// fields: a file name cannot break it, and the path holds no blank or control character.
std::string trustedComment(const Options& options) {
  std::string file = baseName(options.output);
  for (char& c : file) {
    if (c == '\n' || c == '\r' || c == '\t') c = '_';
  }
  return "timestamp:" + std::to_string(secondsSinceEpoch()) + "\tfile:" + file +
         "\tlist:" + options.listPath + "\thashed";
}

// With --sign, the secret key, loaded before anything is written: a wrong password leaves the
// server as it was. Nothing without --sign.
Result<std::optional<engine::MinisignSecretKey>> secretKeyIfAsked(const Options& options) {
  if (options.secretKey.empty()) return std::optional<engine::MinisignSecretKey>();
  auto key = loadSecretKey(options.secretKey);
  if (!key) return key.error();
  return std::optional(std::move(key.value()));
}

// With --deltas, the lists published at FILE before (FILE.history). Nothing without --deltas.
Result<std::optional<tools::PublishHistory>> historyIfAsked(const Options& options) {
  if (!options.deltas) return std::optional<tools::PublishHistory>();
  auto read = tools::readHistory(tools::historyPath(options.output));
  if (!read) return read.error();
  return std::optional(std::move(read.value()));
}

// The regular files under DIR that are game: not what a pass stages beside the files (a
// download under way, a copy set aside), nor the lock it holds on the folder.
Result<std::vector<std::string>> gameFiles(const Options& options) {
  auto files = platform::listRegularFiles(options.folder);
  if (!files) return files.error();
  std::vector<std::string> paths;
  for (std::string& path : *files) {
    std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!engine::isStagingName(name) && name != engine::GameFolderLock::fileName) {
      paths.push_back(std::move(path));
    }
  }
  return paths;
}

// With --deltas, the entries whose deltas are still to be added, in order, with the indexes
// being made for them: the copies go on meanwhile, so that the indexes of consecutive large
// files are made side by side, up to indexesAtOnce of them.
class PendingDeltas {
 public:
  PendingDeltas(const Options& options, engine::FileList& list) : options_(options), list_(list) {}

  // The entry at list.Files[entry], its index being made, if one is.
  void add(std::size_t entry, std::unique_ptr<IndexBeside> index) {
    indexing_ += index ? 1u : 0u;
    pending_.push_back({entry, std::move(index)});
  }
  // Adds the deltas of the oldest entries while more indexes are being made than may be at
  // once, or the oldest waits for none.
  MaybeError addReady() {
    while (!pending_.empty() && (indexing_ > indexesAtOnce || !pending_.front().index)) {
      if (auto error = addOldest()) return error;
    }
    return std::nullopt;
  }
  // Adds the deltas of every entry left, waiting for their indexes.
  MaybeError addAll() {
    while (!pending_.empty()) {
      if (auto error = addOldest()) return error;
    }
    return std::nullopt;
  }

 private:
  static constexpr std::size_t indexesAtOnce = 2;

  struct Pending {
    std::size_t entry;
    std::unique_ptr<IndexBeside> index;
  };

  MaybeError addOldest() {
    Pending oldest = std::move(pending_.front());
    pending_.pop_front();
    std::optional<engine::ChunkIndex> chunks;
    if (oldest.index) {
      chunks = oldest.index->finish();
      --indexing_;
    }
    return addDeltas(options_, list_.Files[oldest.entry], std::move(chunks));
  }

  const Options& options_;
  engine::FileList& list_;
  std::deque<Pending> pending_;
  std::size_t indexing_ = 0;
};

// With --objects, the entry's file copied to its object, and the URL pointed there; with
// --deltas, an earlier chunk index kept for it, or else one made beside the copy (returned,
// for the deltas still to be added).
Result<std::unique_ptr<IndexBeside>> copyToObject(
    const Options& options, const std::map<std::string, engine::ChunkIndexRef>& earlier,
    engine::FileEntry& entry) {
  std::unique_ptr<IndexBeside> index;
  std::string object = objectName(entry.SHA256);
  if (options.deltas && *entry.Size >= minIndexedBytes) {
    entry.Chunks = earlierIndex(options, earlier, entry);
    if (!entry.Chunks) index = std::make_unique<IndexBeside>();
  }
  if (auto error = copyObject(options.folder + "/" + entry.Path,
                              outputFolder(options) + "/" + object, entry.SHA256, index.get())) {
    return *error;
  }
  entry.URL = engine::fileURL(options.baseURL, object);
  return index;
}

// The list of the game files, each digested; with --objects their objects copied in place, and
// with --deltas their chunk indexes added. A bar shows how far it has come.
Result<engine::FileList> listFiles(const Options& options, const std::vector<std::string>& paths,
                                   const OwnFiles& own) {
  // Later files are digested on the other cores while this thread writes the list in order.
  engine::DigestsAhead digests(
      paths.size(),
      [&](std::size_t i) -> std::optional<std::string> {
        if (own.contains(paths[i])) return std::nullopt;
        return options.folder + "/" + paths[i];
      },
      engine::LookAhead::otherCores());

  engine::FileList list;
  const auto earlier =
      options.deltas ? earlierIndexes(options) : std::map<std::string, engine::ChunkIndexRef>{};
  PendingDeltas pending(options, list);
  tools::ProgressBar bar;
  auto failed = [&](Error error) {
    bar.clear();
    return error;
  };
  for (std::size_t i = 0; i < paths.size(); ++i) {
    bar.show(static_cast<double>(i) / static_cast<double>(paths.size()));
    engine::FileDigest digest = digests.next();
    const std::string& path = paths[i];
    if (own.contains(path)) continue;
    if (!digest.sha256) return failed(Error{"cannot read " + digest.sha256.error().message});
    engine::FileEntry entry{.Name = path,
                            .URL = engine::fileURL(options.baseURL, path),
                            .Path = path,
                            .SHA256 = std::move(digest.sha256.value()),
                            .Size = digest.bytes};
    std::unique_ptr<IndexBeside> index;
    if (options.objects) {
      auto copied = copyToObject(options, earlier, entry);
      if (!copied) return failed(copied.error());
      index = std::move(copied.value());
    }
    list.Files.push_back(std::move(entry));
    if (options.deltas) pending.add(list.Files.size() - 1, std::move(index));
    if (auto error = pending.addReady()) return failed(*error);
  }
  if (auto error = pending.addAll()) return failed(*error);
  bar.show(1);
  bar.finish();
  return list;
}

// With --deltas, the patches from the earlier versions still in objects/ added to the list,
// what was done said on standard error, and the list recorded in the history.
MaybeError addPatchesFromHistory(const Options& options, tools::PublishHistory& history,
                                 engine::FileList& list) {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  auto counts = tools::addPatches(list, history, outputFolder(options), options.baseURL, cores);
  if (!counts) return counts.error();
  if (counts->made + counts->reused + counts->unpaid > 0) {
    std::fprintf(stderr,
                 "kestrel-publish: patches: %zu made, %zu kept from earlier publishes, %zu "
                 "not listed (no smaller than the file); %llu bytes listed\n",
                 counts->made, counts->reused, counts->unpaid,
                 static_cast<unsigned long long>(counts->bytes));
  }
  tools::recordList(history, list);
  return std::nullopt;
}

// What is written at FILE, each path with its text: the list, its signature with --sign, and
// the history last with --deltas (it names the list only once the list is in place).
std::vector<std::pair<std::string, std::string>> outputs(
    const Options& options, const std::string& text,
    const std::optional<engine::MinisignSecretKey>& secretKey,
    const std::optional<tools::PublishHistory>& history) {
  std::vector<std::pair<std::string, std::string>> written = {{options.output, text}};
  if (secretKey) {
    auto signature = engine::signContent(
        *secretKey, std::as_bytes(std::span(text.data(), text.size())), trustedComment(options));
    written.emplace_back(options.output + ".minisig",
                         engine::encodeSignature(signature, "signature from kestrel-publish"));
  }
  if (history)
    written.emplace_back(tools::historyPath(options.output), tools::encodeHistory(*history));
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  platform::useUTF8Console();
  Options options;
  if (!parse(platform::commandLineArguments(argc, argv), options)) {
    std::fputs(usage, stderr);
    return 2;
  }
  auto secretKey = secretKeyIfAsked(options);
  if (!secretKey) return fail(secretKey.error().message);
  auto history = historyIfAsked(options);
  if (!history) return fail(history.error().message);
  auto paths = gameFiles(options);
  if (!paths) return fail(paths.error().message);

  auto list = listFiles(options, *paths, ownFiles(options));
  if (!list) return fail(list.error().message);
  if (*history) {
    if (auto error = addPatchesFromHistory(options, **history, *list)) return fail(error->message);
  }

  std::string text = engine::encodeFileList(*list);
  if (options.output.empty()) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (auto error = writeInPlace(outputs(options, text, *secretKey, *history))) {
    return fail(error->message);
  }
  return 0;
}
