/*
 * Makes binary patches that turn earlier published versions of files into the new ones, and keeps
 * a JSON history so that later runs know what to patch from and what not to try again. addPatches
 * picks old versions out of the history's lists, makes the missing patches on several threads and
 * attaches the results to the file list. A patch becomes an object named by its digest only if it
 * costs less to fetch than doing without it and rebuilds the new version when applied. recordList
 * then adds a list to the history and drops pairs that the kept lists no longer name. Reading and
 * encoding the history are inverses, apart from paths with ill-formed UTF-8.
 */
#include "tools/publish_patches.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <unordered_set>

#include "engine/patches.h"
#include "platform/files.h"
#include "platform/mapped_file.h"
#include "platform/sha256.h"
#include "platform/zstd_patch.h"

namespace tools {

using platform::Error;
using platform::MaybeError;
using platform::Result;

namespace {

// The first two digits become a subfolder: a digest starting "ab12" gives "objects/ab/ab12...".
// The same relative name serves for paths on disk and for URLs.
std::string objectName(const std::string& sha256) {
  return "objects/" + sha256.substr(0, 2) + "/" + sha256;
}

// Upper case is refused because digests are compared as text and used as file names, so one
// content must have one spelling.
bool isDigest(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Memory the encoder takes for a new version of this size, about: its tables (level 19's
// hash and chain tables and the long-distance matcher's) and the worker's window and job
// buffers, which follow the window; what the two mappings page in is the system's to drop.
std::uint64_t encoderMemory(std::uint64_t newSize) {
  // A 600 MiB version counts as 160 + 1800 = 1960 MiB, so two such encoders fit in the 4 GiB
  // budget and a third has to wait.
  return (std::uint64_t{160} << 20) + 3 * newSize;
}

// The memory the patches made side by side may take together; one patch always runs.
constexpr std::uint64_t encoderBudget = std::uint64_t{4} << 30;

}  // namespace

std::string historyPath(const std::string& listFile) {
  return listFile + ".history";
}

// Only a missing file gives an empty history. An unreadable or malformed one is an error, since
// starting empty would silently lose the versions to patch from. "lists" is required; "unpaid" and
// "patches" may be absent.
Result<PublishHistory> readHistory(const std::string& path) {
  auto file = platform::File::openForReading(path);
  if (!file) {
    // None yet: nothing at all there (a folder or a device is no history).
    if (!platform::fileStampAt(path) && platform::replaceableByRename(path)) {
      return PublishHistory{};
    }
    return file.error();
  }
  std::string text;
  std::byte buffer[64 << 10];
  for (;;) {
    auto got = file->read(buffer);
    if (!got) return got.error();
    if (*got == 0) break;
    text.append(reinterpret_cast<const char*>(buffer), *got);
    // Checked after each block, so reading stops at most one buffer past the limit instead of
    // taking in a huge file whole.
    if (text.size() > engine::maxListBytes * PublishHistory::keptLists) {
      return Error{path + ": too long for a publish history"};
    }
  }
  auto bad = [&](const std::string& why) {
    return Error{path + ": not a publish history (" + why + "): move it away to start afresh"};
  };
  // With exceptions turned off, a syntax error yields a discarded value, which the next line
  // tests.
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return bad("not a JSON object");
  PublishHistory history;
  const auto lists = json.find("lists");
  if (lists == json.end() || !lists->is_array()) return bad("no \"lists\" array");
  for (const auto& list : *lists) {
    if (!list.is_object()) return bad("a list that is not an object");
    auto& kept = history.lists.emplace_back();
    for (const auto& [listed, sha256] : list.items()) {
      if (!sha256.is_string() || !isDigest(sha256.get<std::string>())) {
        return bad("a digest that is not 64 hexadecimal digits");
      }
      kept.emplace(listed, sha256.get<std::string>());
    }
  }
  if (auto unpaid = json.find("unpaid"); unpaid != json.end()) {
    if (!unpaid->is_array()) return bad("\"unpaid\" is not an array");
    for (const auto& pair : *unpaid) {
      // The order of the tests matters: the size comes before the indexing and the string type
      // before get, which would throw on any other type.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string() ||
          !isDigest(pair[0].get<std::string>()) || !isDigest(pair[1].get<std::string>())) {
        return bad("an unpaid pair that is not two digests");
      }
      history.unpaid.emplace(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  if (auto patches = json.find("patches"); patches != json.end()) {
    if (!patches->is_array()) return bad("\"patches\" is not an array");
    for (const auto& patch : *patches) {
      // Once good is false the && chain stops, so patch[key] is reached only for a key that
      // exists; indexing a const object by a missing key is undefined.
      bool good = patch.is_object();
      for (const char* key : {"from", "to", "sha256"}) {
        good = good && patch.contains(key) && patch[key].is_string() &&
               isDigest(patch[key].get<std::string>());
      }
      // The parser stores non-negative integers as unsigned, so -1 and 1.5 are both refused here.
      good = good && patch.contains("size") && patch["size"].is_number_unsigned();
      if (!good) return bad("a patch without its from, to, sha256 and size");
      history.patches[{patch["from"], patch["to"]}] = {patch["sha256"],
                                                       patch["size"].get<std::uint64_t>()};
    }
  }
  // Lists are stored oldest first, so trimming from the front keeps the newest.
  while (history.lists.size() > PublishHistory::keptLists)
    history.lists.erase(history.lists.begin());
  return history;
}

// The ordered JSON type keeps keys in insertion order, so "lists", "unpaid" and "patches" come out
// in that sequence.
std::string encodeHistory(const PublishHistory& history) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  // Created even when there is nothing to put in it, because readHistory rejects a file without
  // this array.
  json["lists"] = nlohmann::ordered_json::array();
  for (const auto& list : history.lists) {
    nlohmann::ordered_json paths = nlohmann::ordered_json::object();
    for (const auto& [path, sha256] : list) paths[path] = sha256;
    json["lists"].push_back(std::move(paths));
  }
  json["unpaid"] = nlohmann::ordered_json::array();
  // Two plain strings in braces become a two-element array, the form readHistory expects; the key
  // and value pairs used for patches below become an object.
  for (const auto& [from, to] : history.unpaid) json["unpaid"].push_back({from, to});
  json["patches"] = nlohmann::ordered_json::array();
  for (const auto& [pair, patch] : history.patches) {
    json["patches"].push_back({{"from", pair.first},
                               {"to", pair.second},
                               {"sha256", patch.sha256},
                               {"size", patch.size}});
  }
  // Paths are the list's, which may hold ill-formed UTF-8 on a POSIX system: kept as they are
  // would make the dump throw, so they are written with U+FFFD as the list writes them.
  return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Only the last list is compared, so publishing A, A, B, A leaves A, B, A. The new list has to go
// in before the pruning, or pairs leading to its versions could be dropped.
void recordList(PublishHistory& history, const engine::FileList& list) {
  std::map<std::string, std::string> paths;
  for (const auto& entry : list.Files) paths[entry.Path] = entry.SHA256;
  // The same release published again is one list, not two: it would push an earlier one out.
  if (history.lists.empty() || history.lists.back() != paths) {
    history.lists.push_back(std::move(paths));
  }
  while (history.lists.size() > PublishHistory::keptLists)
    history.lists.erase(history.lists.begin());
  std::unordered_set<std::string> kept;
  for (const auto& listed : history.lists) {
    for (const auto& [path, sha256] : listed) kept.insert(sha256);
  }
  // An unpaid pair stays while its old version is listed, even if the new one is not, so it need
  // not be tried again should that version return. A patch needs both ends listed.
  std::erase_if(history.unpaid, [&](const auto& pair) { return !kept.contains(pair.first); });
  std::erase_if(history.patches, [&](const auto& item) {
    return !kept.contains(item.first.first) || !kept.contains(item.first.second);
  });
}

// Counts the index plus the new chunks the old version lacks. With an index of 20 bytes, new
// chunks A (100), B (50), B (50), C (30) and A already held, the result is 20 + 50 + 30 = 100.
std::uint64_t chunkPlanBytes(const std::vector<engine::Chunk>& newChunks,
                             const std::vector<engine::Chunk>& oldChunks,
                             std::uint64_t newIndexBytes) {
  std::set<platform::SHA256Digest> held;
  for (const engine::Chunk& chunk : oldChunks) held.insert(chunk.sha256);
  std::uint64_t fetched = newIndexBytes;
  for (const engine::Chunk& chunk : newChunks) {
    // a chunk the new version repeats is fetched once
    if (held.insert(chunk.sha256).second) fetched += chunk.length;
  }
  return fetched;
}

// A tie does not pay: at equal size the patch saves nothing.
bool patchPays(std::uint64_t patchBytes, std::uint64_t fetchedOtherwise) {
  return patchBytes < fetchedOtherwise;
}

namespace {

// Two content digests, with no path. The defaulted comparison orders by from, then to, which lets
// it serve as a map key.
struct Pair {
  std::string from, to;
  auto operator<=>(const Pair&) const = default;
};

struct Task {
  Pair pair;
  // Taken from the list entry; makePatch checks it against the object on disk.
  std::uint64_t newSize = 0;
  std::optional<engine::ChunkIndexRef> newIndex;  // the new version's, when it has one
};

// Has three states: an error, a patch, or neither, which means the patch was not worth having. The
// error must be looked at first, since it also comes without a patch.
struct Outcome {
  std::optional<PublishHistory::Patch> patch;  // none: it did not pay
  MaybeError error;
};

// The random number keeps threads that write into the same folder at the same time from sharing a
// file.
std::string temporaryIn(const std::string& folder) {
  std::random_device random;
  return folder + "/patch." + std::to_string(random()) + ".tmp";
}

// Hashes the whole file before it is used, since a patch made against altered content would not
// apply to the version launchers hold.
Result<platform::MappedFile> mapObject(const std::string& path, const std::string& sha256) {
  auto mapped = platform::MappedFile::open(path);
  if (!mapped) return mapped.error();
  platform::SHA256 digest;
  digest.update(mapped->bytes());
  if (platform::hexDigest(digest.finish()) != sha256) {
    return Error{path + ": not the content its name says; remove it and publish again"};
  }
  return mapped;
}

// Applies the patch at patchPath to the old object and digests what comes out.
MaybeError checkPatch(const std::string& oldPath, const std::string& patchPath, const Task& task) {
  auto applier = engine::PatchApplier::open(oldPath, task.newSize);
  if (!applier) return applier.error();
  auto patch = platform::File::openForReading(patchPath);
  if (!patch) return patch.error();
  platform::SHA256 digest;
  // The rebuilt content is only digested block by block, never written out or held whole.
  auto sink = [&](std::span<const std::byte> block) -> MaybeError {
    digest.update(block);
    return std::nullopt;
  };
  std::vector<std::byte> buffer(1 << 20);
  for (;;) {
    auto got = patch->read(buffer);
    if (!got) return got.error();
    if (*got == 0) break;
    if (auto error = applier->add(std::span(buffer).first(*got), sink)) return error;
  }
  if (auto error = applier->finish()) return error;
  // Covers the whole chain at once: a wrong patch or a new object whose content differs from its
  // name both end in another digest.
  if (platform::hexDigest(digest.finish()) != task.pair.to) {
    return Error{"the patch from " + task.pair.from + " to " + task.pair.to +
                 " does not rebuild its new version"};
  }
  return std::nullopt;
}

Result<std::uint64_t> fetchedWithoutPatch(const Task& task, const platform::MappedFile& old,
                                          const std::string& outputFolder);

// The cost of doing without a patch is worked out first, because it is the limit at which encoding
// is given up. Once the temporary file has been created, each way out either removes it or moves
// it into place.
Outcome makePatch(const Task& task, const std::string& outputFolder) {
  const std::string oldPath = outputFolder + "/" + objectName(task.pair.from);
  auto old = mapObject(oldPath, task.pair.from);
  if (!old) return {std::nullopt, old.error()};
  // Not hashed here, unlike the old object: checkPatch later compares the rebuilt content with
  // this digest.
  auto fresh = platform::MappedFile::open(outputFolder + "/" + objectName(task.pair.to));
  if (!fresh) return {std::nullopt, fresh.error()};
  // The size has already decided the memory reserved for this task and is what the applier is
  // opened with, so a mismatch ends the work.
  if (fresh->size() != task.newSize) {
    return {std::nullopt, Error{objectName(task.pair.to) + " changed while it was published"}};
  }
  auto fetchedOtherwise = fetchedWithoutPatch(task, *old, outputFolder);
  if (!fetchedOtherwise) return {std::nullopt, fetchedOtherwise.error()};

  const std::string temporary = temporaryIn(outputFolder + "/objects");
  platform::SHA256 digest;
  std::uint64_t size = 0;
  bool pays = true;
  MaybeError failure;
  {
    // The enclosing block ends this file object's life before the file is read back, moved or
    // removed.
    auto out = platform::File::createOrTruncate(temporary);
    if (!out) return {std::nullopt, out.error()};
    failure = platform::makeZstdPatch(old->bytes(), fresh->bytes(),
                                      [&](std::span<const std::byte> piece) -> MaybeError {
                                        size += piece.size();
                                        // Past this size it can no longer pay: the rest is not
                                        // worth making.
                                        if (!patchPays(size, *fetchedOtherwise)) {
                                          // The error returned next only stops the encoder; this
                                          // flag tells that stop from a real failure. With a limit
                                          // of 1000 and pieces of 400, the third piece brings size
                                          // to 1200 and ends it.
                                          pays = false;
                                          return Error{};
                                        }
                                        digest.update(piece);
                                        return out->write(piece);
                                      });
    // Clears the error used to stop the encoder, so the outcome reads as not paying and the run
    // goes on.
    if (!pays) failure.reset();
    // Synced before the move, so that the final name does not appear ahead of its bytes.
    if (!failure && pays) failure = out->sync();
  }
  if (failure || !pays) {
    platform::removeFile(temporary);
    return {std::nullopt, failure};
  }
  std::string sha256 = platform::hexDigest(digest.finish());
  if (auto error = checkPatch(oldPath, temporary, task)) {
    platform::removeFile(temporary);
    return {std::nullopt, error};
  }
  const std::string object = outputFolder + "/" + objectName(sha256);
  // Objects are named by content, so an existing one already stands for these bytes, perhaps from
  // an earlier run or another pair.
  if (platform::File::openForReading(object)) {
    platform::removeFile(temporary);  // there already, never rewritten
  } else {
    // placed holds an error when set, so the move happens only if the folder could be made.
    MaybeError placed = platform::makeDirectories(platform::parentFolder(object));
    if (!placed) placed = platform::replaceFile(temporary, object);
    if (placed) {
      platform::removeFile(temporary);
      return {std::nullopt, placed};
    }
  }
  return {PublishHistory::Patch{sha256, size}, std::nullopt};
}

// Runs the tasks on up to `workers` threads, each patch waiting until the encoders already
// running leave it room in the memory budget.
std::vector<Outcome> runTasks(const std::vector<Task>& tasks, const std::string& outputFolder,
                              unsigned workers) {
  // Sized up front with one slot per task; each slot is written by a single thread, so storing
  // outcomes needs no lock.
  std::vector<Outcome> outcomes(tasks.size());
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable room;
  std::uint64_t inUse = 0;
  auto work = [&] {
    for (;;) {
      // The atomic increment hands each index to one thread only.
      std::size_t i = next++;
      if (i >= tasks.size()) return;
      std::uint64_t memory = encoderMemory(tasks[i].newSize);
      {
        std::unique_lock lock(mutex);
        // The test for zero lets a patch larger than the budget run alone: a 2 GiB version counts
        // as 6304 MiB and would otherwise wait forever.
        room.wait(lock, [&] { return inUse == 0 || inUse + memory <= encoderBudget; });
        inUse += memory;
      }
      outcomes[i] = makePatch(tasks[i], outputFolder);
      {
        std::lock_guard lock(mutex);
        inUse -= memory;
      }
      // Wakes all waiters because they need different amounts; waking just one might pick a task
      // that still does not fit while a smaller one sleeps on.
      room.notify_all();
    }
  };
  // Zero workers becomes one, and no more are used than there are tasks. With 8 workers and 3
  // tasks, two threads start and the caller is the third.
  workers = std::max(1u, std::min<unsigned>(workers, static_cast<unsigned>(tasks.size())));
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
  return outcomes;
}

// What a launcher with the old version fetches when no patch is listed: the chunk plan where
// the new version has an index (the old version's chunks found as the launcher finds them, by
// chunking it), the whole file where it has none.
Result<std::uint64_t> fetchedWithoutPatch(const Task& task, const platform::MappedFile& old,
                                          const std::string& outputFolder) {
  if (!task.newIndex) return task.newSize;
  const std::string path = outputFolder + "/" + objectName(task.newIndex->SHA256);
  auto mapped = platform::MappedFile::open(path);
  if (!mapped) return mapped.error();
  auto bytes = mapped->bytes();
  auto index = engine::decodeChunkIndex(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!index) return Error{path + ": " + index.error().message};
  // The file digest is left out because mapObject has already checked the old content; only the
  // chunks matter here.
  engine::ChunkStream stream = engine::ChunkStream::withoutFileDigest();
  auto oldBytes = old.bytes();
  // Feeds the mapping in 1 MiB steps with a shorter last one: 2.5 MiB goes in as 1, 1 and 0.5. An
  // empty file adds nothing.
  for (std::size_t at = 0; at < oldBytes.size(); at += std::size_t{1} << 20) {
    stream.add(
        oldBytes.subspan(at, std::min<std::size_t>(std::size_t{1} << 20, oldBytes.size() - at)));
  }
  return chunkPlanBytes(index->chunks, stream.finish().chunks, task.newIndex->Size);
}

}  // namespace

// Works in three passes: choose the pairs, make what is missing, attach the patches to the
// entries. The history changes in memory only, and on an error it may already hold outcomes of
// tasks ahead of the failed one.
Result<PatchCounts> addPatches(engine::FileList& list, PublishHistory& history,
                               const std::string& outputFolder, const std::string& baseURL,
                               unsigned workers) {
  PatchCounts counts;
  // The earlier versions of each entry, newest list first, and the patches wanted.
  std::vector<std::vector<std::string>> froms(list.Files.size());
  // Keyed by content, so two paths with the same old and new versions share one task.
  std::map<Pair, std::size_t> wanted;  // pair -> task
  std::vector<Task> tasks;
  std::map<Pair, PublishHistory::Patch> ready;
  for (std::size_t i = 0; i < list.Files.size(); ++i) {
    const engine::FileEntry& entry = list.Files[i];
    // An entry without a size counts as empty and gets no patches.
    const std::uint64_t size = entry.Size.value_or(0);
    if (size == 0 || size > engine::maxPatchFileBytes) continue;
    // Newest first, so that when the limit per entry is reached, the most recent versions are the
    // ones with a patch.
    for (auto paths = history.lists.rbegin(); paths != history.lists.rend(); ++paths) {
      auto found = paths->find(entry.Path);
      if (found == paths->end() || found->second == entry.SHA256) continue;
      const std::string& from = found->second;
      // A file unchanged over several releases appears in several lists but needs a single patch.
      if (std::find(froms[i].begin(), froms[i].end(), from) != froms[i].end()) continue;
      Pair pair{from, entry.SHA256};
      if (history.unpaid.contains({from, entry.SHA256})) continue;
      auto old = platform::fileStampAt(outputFolder + "/" + objectName(from));
      if (!old || old->size > engine::maxPatchFileBytes) continue;  // gone, or too large
      // Noted before the check for shared pairs, so this entry gets the patch even when another
      // entry asked for it first.
      froms[i].push_back(from);
      if (ready.contains(pair) || wanted.contains(pair)) continue;
      auto made = history.patches.find({from, entry.SHA256});
      if (made != history.patches.end()) {
        auto object = platform::fileStampAt(outputFolder + "/" + objectName(made->second.sha256));
        // A recorded patch is reused only while its object is present at the recorded size;
        // otherwise it is made again and the record replaced.
        if (object && object->size == made->second.size) {
          ready[pair] = made->second;
          ++counts.reused;
          continue;
        }
      }
      wanted[pair] = tasks.size();
      tasks.push_back({pair, size, entry.Chunks});
    }
  }

  std::vector<Outcome> outcomes = runTasks(tasks, outputFolder, workers);
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    Outcome& outcome = outcomes[t];
    // One failed task fails the call, before any entry has received a patch.
    if (outcome.error) return *outcome.error;
    const Pair& pair = tasks[t].pair;
    if (outcome.patch) {
      ready[pair] = *outcome.patch;
      history.patches[{pair.from, pair.to}] = *outcome.patch;
      ++counts.made;
    } else {
      history.unpaid.emplace(pair.from, pair.to);
      ++counts.unpaid;
    }
  }
  for (std::size_t i = 0; i < list.Files.size(); ++i) {
    engine::FileEntry& entry = list.Files[i];
    for (const std::string& from : froms[i]) {
      auto patch = ready.find(Pair{from, entry.SHA256});
      // A pair missing from ready did not pay. Patches the entry already had count towards the
      // limit too.
      if (patch == ready.end() || entry.Patches.size() >= engine::maxPatchesPerEntry) continue;
      entry.Patches.push_back({.From = from,
                               .URL = engine::fileURL(baseURL, objectName(patch->second.sha256)),
                               .SHA256 = patch->second.sha256,
                               .Size = patch->second.size});
      // Added for each listing, so a patch shared by two entries is counted twice.
      counts.bytes += patch->second.size;
    }
  }
  return counts;
}

}  // namespace tools
