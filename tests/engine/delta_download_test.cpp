// Files rebuilt from the chunks the folder holds, the rest fetched with range requests from a
// real HTTP server on loopback; and every way a server or an index can be wrong.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "engine/chunking.h"
#include "engine/delta_download.h"
#include "engine/download.h"
#include "engine/file_digest.h"
#include "engine/staging.h"
#include "engine/texts.h"
#include "engine/update_pass.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "platform/zstd_patch.h"
#include "tests/engine/object_server.h"
#include "tests/engine/patch_server.h"
#include "tests/support/recording.h"
#include "tests/support/signing.h"
#include "tests/support/temp_folder.h"

using namespace testing_support;
namespace fs = std::filesystem;
using engine::ChunkIndex;
using engine::FileEntry;

namespace {

const bool proxyInTheEnvironment = [] {
  platform::setEnvironmentVariable("HTTP_PROXY", "http://127.0.0.1:9");
  platform::setEnvironmentVariable("http_proxy", "http://127.0.0.1:9");
  return true;
}();

// Incompressible bytes, the same for a seed on every system.
std::string randomBytes(std::size_t length, std::uint64_t seed) {
  std::string bytes(length, '\0');
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < length; i += 8) {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    for (std::size_t j = 0; j < 8 && i + j < length; ++j)
      bytes[i + j] = static_cast<char>(z >> (8 * j));
  }
  return bytes;
}

ChunkIndex indexOf(const std::string& content) {
  engine::ChunkStream stream;
  stream.add(std::as_bytes(std::span(content.data(), content.size())));
  return stream.finish();
}

// What a plan from `old` to `next` must fetch: the index and the chunks of next that old does
// not hold (at the chunk's own offset, or as one of its own chunks), one range for each run of
// neighbouring ones.
struct Expected {
  std::uint64_t bytes = 0;
  std::size_t ranges = 0;
};
// `others`: files of the folder whose chunks are held as well.
Expected toFetch(const std::string& old, const std::string& next, std::uint64_t indexBytes,
                 const std::vector<std::string>& others = {}) {
  std::set<platform::SHA256Digest> held;
  for (const auto& chunk : indexOf(old).chunks) held.insert(chunk.sha256);
  for (const std::string& other : others) {
    for (const auto& chunk : indexOf(other).chunks) held.insert(chunk.sha256);
  }
  Expected expected{indexBytes, 0};
  bool inRun = false;
  for (const auto& chunk : indexOf(next).chunks) {
    bool inPlace = chunk.offset + chunk.length <= old.size() &&
                   old.compare(chunk.offset, chunk.length, next, chunk.offset, chunk.length) == 0;
    bool missing = !inPlace && !held.count(chunk.sha256);
    if (missing) expected.bytes += chunk.length;
    if (missing && !inRun) ++expected.ranges;
    inRun = missing;
  }
  return expected;
}

// The version after: `regions` stretches overwritten and, with `inserted`, bytes put in.
std::string changed(std::string content, const std::vector<std::size_t>& at, std::size_t length,
                    std::size_t insertAt = 0, std::size_t inserted = 0) {
  for (std::size_t i = 0; i < at.size(); ++i) {
    content.replace(at[i], length, randomBytes(length, 100 + i));
  }
  if (inserted) content.insert(insertAt, randomBytes(inserted, 99));
  return content;
}

class DeltaDownload : public ::testing::Test {
 protected:
  // Serves next as data.pak's new version, with its chunk index as an object beside it.
  void publish(const std::string& next) {
    server.put("/files/data.pak", next);
    indexBytes = engine::encodeChunkIndex(indexOf(next));
    std::string digest = sha256Of(indexBytes);
    std::string path = "/objects/" + digest.substr(0, 2) + "/" + digest;
    server.put(path, indexBytes);
    entry = {"data",      server.url("/files/data.pak"),
             "data.pak",  sha256Of(next),
             next.size(), engine::ChunkIndexRef{server.url(path), digest, indexBytes.size()}};
  }

  // The pass's steps for the entry: the plan, then its staged file checked and put in place.
  // "installed", "whole" (the entry goes to a whole download) or the entry's error.
  std::string update() {
    std::string local = fs::exists(entry.Path) ? sha256Of(readFile(entry.Path)) : "";
    fetched = 0;
    engine::Download::Hooks hooks;
    hooks.received = [this](std::size_t bytes) { fetched += bytes; };
    auto plan = engine::deltaPlanFor(entry, local);
    auto staged = engine::deltaDownload(entry, plan, local, hooks);
    if (!staged) return staged.error().message;
    if (!staged->has_value()) return "whole";
    if ((*staged)->sha256() != entry.SHA256) {
      (*staged)->discard();
      return "unverified";
    }
    return (*staged)->install() ? "not installed" : "installed";
  }

  // Lists a patch from old to the published version, served as an object beside it.
  void publishPatch(const std::string& old, const std::string& next) {
    patchBytes = patchOf(old, next);
    std::string digest = sha256Of(patchBytes);
    std::string path = "/objects/" + digest.substr(0, 2) + "/" + digest;
    server.put(path, patchBytes);
    entry.Patches = {{sha256Of(old), server.url(path), digest, patchBytes.size()}};
  }

  static std::string patchOf(const std::string& old, const std::string& next) {
    std::string patch;
    auto error = platform::makeZstdPatch(
        std::as_bytes(std::span(old.data(), old.size())),
        std::as_bytes(std::span(next.data(), next.size())),
        [&patch](std::span<const std::byte> piece) -> platform::MaybeError {
          patch.append(reinterpret_cast<const char*>(piece.data()), piece.size());
          return std::nullopt;
        });
    EXPECT_FALSE(error) << error->message;
    return patch;
  }

  std::string wholeDownload() {
    auto staged = engine::downloadFile(entry.URL, entry.Path, entry.SHA256, entry.Size);
    if (!staged) return staged.error().message;
    if (staged->sha256() != entry.SHA256 || staged->install()) return "not installed";
    return "installed";
  }

  TempGameFolder folder;
  ObjectServer server;
  FileEntry entry;
  std::string indexBytes;
  std::string patchBytes;
  std::uint64_t fetched = 0;
};

const std::string v1 = randomBytes(4 << 20, 1);

}  // namespace

TEST_F(DeltaDownload, ChunkPlanFetchesOnlyTheChangedChunksWithSingleRanges) {
  // Three stretches overwritten and one inserted: four regions.
  const std::string v2 =
      changed(v1, {500 << 10, 1700 << 10, 3000 << 10}, 100 << 10, 2400 << 10, 50 << 10);
  writeFile("data.pak", v1);
  publish(v2);

  EXPECT_EQ(engine::deltaPlanFor(entry, sha256Of(v1)), engine::DeltaPlan::chunks);
  EXPECT_EQ(update(), "installed");
  EXPECT_EQ(readFile("data.pak"), v2);
  Expected expected = toFetch(v1, v2, indexBytes.size());
  EXPECT_EQ(fetched, expected.bytes);
  EXPECT_EQ(server.requests().size(), 1 + expected.ranges);  // the index, then the ranges
  EXPECT_LE(server.requests().size(), 4u + 3);
  EXPECT_LT(fetched, v2.size() / 4);
  for (const std::string& range : server.rangesAsked()) {
    EXPECT_EQ(range.rfind("bytes=", 0), 0u) << range;
    EXPECT_EQ(range.find(','), std::string::npos) << range;  // never several ranges at once
  }
  // Nothing staged is left: the part took the file's place.
  EXPECT_EQ(folderContent().size(), 1u);
}

// The monitor's passes run on one thread in background mode: the part's digest stays on it.
TEST_F(DeltaDownload, ChunkPlanOnABackgroundThreadGivesTheSameFile) {
  const std::string v2 = changed(v1, {2 << 20}, 100 << 10);
  writeFile("data.pak", v1);
  publish(v2);
  std::string outcome;
  std::thread background([&] {
    platform::enterBackgroundMode();
    outcome = update();
  });
  background.join();
  EXPECT_EQ(outcome, "installed");
  EXPECT_EQ(readFile("data.pak"), v2);
  EXPECT_EQ(fetched, toFetch(v1, v2, indexBytes.size()).bytes);
}

TEST_F(DeltaDownload, WrongServersAndIndexesEndWithTheListedFileOrTheFailure) {
  const std::string v2 = changed(v1, {1 << 20}, 200 << 10);
  const std::string otherIndex = engine::encodeChunkIndex(indexOf(v1));
  struct Case {
    const char* name;
    std::function<void(ObjectServer&, FileEntry&)> make;
    std::string outcome;      // of the plan
    std::uint64_t mostBytes;  // fetched by the plan, past the index
  };
  const std::vector<Case> cases = {
      {"a 200 to a range",
       [](ObjectServer& s, FileEntry&) { s.setRanges(ObjectServer::Ranges::whole200); }, "whole",
       16 << 10},
      {"a 416 to a range",
       [](ObjectServer& s, FileEntry&) { s.setRanges(ObjectServer::Ranges::refused416); }, "whole",
       0},
      {"an index whose digest is not the listed one",
       [](ObjectServer&, FileEntry& e) { e.Chunks->SHA256 = sha256Of("another index"); }, "whole",
       0},
      {"an index longer than listed", [](ObjectServer&, FileEntry& e) { e.Chunks->Size -= 1; },
       "whole", 0},
      {"a listed index of another version",
       [&otherIndex](ObjectServer& s, FileEntry& e) {
         s.put("/objects/other", otherIndex);
         e.Chunks = engine::ChunkIndexRef{s.url("/objects/other"), sha256Of(otherIndex),
                                          otherIndex.size()};
       },
       "whole", 0},
      {"no index on the server",
       [](ObjectServer& s, FileEntry& e) { e.Chunks->URL = s.url("/objects/gone"); }, "whole", 0},
      {"a range with other bytes",
       [](ObjectServer& s, FileEntry&) { s.setRanges(ObjectServer::Ranges::wrongBytes); },
       engine::texts::notTheListedFile, 2 * engine::chunkerParameters.maximum + (200 << 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("data.pak", v1);
    server.setRanges(ObjectServer::Ranges::honoured);
    publish(v2);
    c.make(server, entry);
    std::uint64_t listedIndex = entry.Chunks->Size;
    EXPECT_EQ(update(), c.outcome);
    EXPECT_LE(fetched, std::max<std::uint64_t>(listedIndex, indexBytes.size()) + c.mostBytes);
    // Never an unverified file in place, nothing of the plan left beside it.
    EXPECT_EQ(folderContent(), (std::map<std::string, std::string>{{"./data.pak", v1}}));
    if (c.outcome == "whole") {
      EXPECT_EQ(wholeDownload(), "installed");
      EXPECT_EQ(readFile("data.pak"), v2);
    }
  }
}

TEST_F(DeltaDownload, PatchFromTheLocalVersionIsTakenBeforeTheChunks) {
  const std::string v2 = changed(v1, {500 << 10, 2 << 20}, 100 << 10, 3 << 20, 1000);
  writeFile("data.pak", v1);
  publish(v2);
  publishPatch(v1, v2);

  EXPECT_EQ(engine::deltaPlanFor(entry, sha256Of(v1)), engine::DeltaPlan::patch);
  EXPECT_EQ(update(), "installed");
  EXPECT_EQ(readFile("data.pak"), v2);
  EXPECT_EQ(fetched, patchBytes.size());
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_LT(patchBytes.size(), 300u << 10);
  EXPECT_EQ(folderContent().size(), 1u);
  // A file at another version than the patch's takes the chunks.
  EXPECT_EQ(engine::deltaPlanFor(entry, sha256Of("other")), engine::DeltaPlan::chunks);
}

TEST_F(DeltaDownload, WrongPatchesEndWithTheWholeFile) {
  const std::string v2 = changed(v1, {1 << 20}, 100 << 10);
  const std::string v3 = changed(v1, {2 << 20}, 100 << 10);
  struct Case {
    const char* name;
    std::function<void(ObjectServer&, FileEntry&, const std::string& patchURL)> make;
  };
  const std::vector<Case> cases = {
      {"a patch whose digest is not the listed one",
       [](ObjectServer&, FileEntry& e, const std::string&) {
         e.Patches[0].SHA256 = sha256Of("another patch");
       }},
      {"a patch longer than listed",
       [](ObjectServer&, FileEntry& e, const std::string&) { e.Patches[0].Size -= 1; }},
      {"a patch swapped on the server for another version's",
       [&](ObjectServer& s, FileEntry&, const std::string& url) {
         s.put(url.substr(url.find("/objects/")), patchOf(v1, v3));
       }},
      {"a listed patch from another version than it says",
       [&](ObjectServer& s, FileEntry& e, const std::string&) {
         std::string other = patchOf(v3, v2);
         s.put("/objects/other", other);
         e.Patches[0] = {sha256Of(v1), s.url("/objects/other"), sha256Of(other), other.size()};
       }},
      {"no patch on the server",
       [](ObjectServer& s, FileEntry& e, const std::string&) {
         e.Patches[0].URL = s.url("/objects/gone");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("data.pak", v1);
    publish(v2);
    publishPatch(v1, v2);
    c.make(server, entry, entry.Patches[0].URL);
    std::uint64_t listed = entry.Patches[0].Size;
    EXPECT_EQ(update(), "whole");
    EXPECT_LE(fetched, std::max<std::uint64_t>(listed, patchBytes.size()));
    EXPECT_EQ(folderContent(), (std::map<std::string, std::string>{{"./data.pak", v1}}));
    EXPECT_EQ(wholeDownload(), "installed");
    EXPECT_EQ(readFile("data.pak"), v2);
  }
}

TEST_F(DeltaDownload, DamagedFileIsHealedByFetchingOnlyItsDamagedChunks) {
  std::string damaged = v1;
  const std::vector<std::size_t> at = {300 << 10, 2 << 20, (4 << 20) - 5000};
  for (std::size_t offset : at) {
    for (std::size_t i = 0; i < 4096 && offset + i < damaged.size(); ++i)
      damaged[offset + i] ^= 0x20;
  }
  writeFile("data.pak", damaged);
  publish(v1);

  EXPECT_EQ(update(), "installed");
  EXPECT_EQ(readFile("data.pak"), v1);
  EXPECT_EQ(fetched, toFetch(damaged, v1, indexBytes.size()).bytes);
  // At most the chunks about each damaged block.
  EXPECT_LE(server.rangesAsked().size(), at.size());
  EXPECT_LE(fetched - indexBytes.size(), at.size() * 2 * engine::chunkerParameters.maximum);
}

TEST_F(DeltaDownload, PlanCutOffByTheNetworkIsTakenUpByTheNextOne) {
  const std::string v2 = changed(v1, {1 << 20}, 1 << 20);  // one region of 1 MiB
  writeFile("data.pak", v1);
  publish(v2);
  server.setRanges(ObjectServer::Ranges::cutOff);
  std::string failure = update();
  EXPECT_EQ(failure.rfind(std::string(engine::texts::writeError) + ": ", 0), 0u) << failure;
  EXPECT_EQ(readFile("data.pak"), v1);
  const std::uint64_t first = fetched - indexBytes.size();

  server.setRanges(ObjectServer::Ranges::honoured);
  server.forget();
  EXPECT_EQ(update(), "installed");
  EXPECT_EQ(readFile("data.pak"), v2);
  // The chunks that arrived whole before the cut are not fetched again.
  Expected expected = toFetch(v1, v2, indexBytes.size());
  EXPECT_LT(fetched - indexBytes.size(), expected.bytes - indexBytes.size() - first / 2);
  EXPECT_EQ(folderContent().size(), 1u);
}

TEST_F(DeltaDownload, ChunksOfAPartAnEarlierPassLeftAreUsedToo) {
  // The local file is of no use (another file altogether); a whole download was cut off after
  // half of the new version.
  const std::string v2 = v1;
  writeFile("data.pak", randomBytes(1 << 20, 7));
  publish(v2);
  auto names = engine::stagingNamesFor("data.pak");
  writeFile(names.part, v2.substr(0, 2 << 20));
  engine::writeResumeNote(names.note, {sha256Of(v2), v2.size(), "\"o1\""});

  EXPECT_EQ(update(), "installed");
  EXPECT_EQ(readFile("data.pak"), v2);
  EXPECT_LE(fetched - indexBytes.size(), (2u << 20) + engine::chunkerParameters.maximum);
  EXPECT_EQ(server.rangesAsked().size(), 1u);
  EXPECT_EQ(folderContent().size(), 1u);  // neither the old part, nor its note
}

// --- Through the pass -------------------------------------------------------------------------

namespace {

// A status line that lets another program act when the pass says a text.
class ActingStatus : public RecordingStatus {
 public:
  std::function<void(const std::string&)> onText;
  void setText(const std::string& text) override {
    RecordingStatus::setText(text);
    if (onText) onText(text);
  }
};

// What a meter hears at the end of the pass.
class EndMeter : public engine::DownloadMeter {
 public:
  void downloaded(std::uint64_t, std::uint64_t, double) override {}
  void passEnded(std::uint64_t fetchedBytes, std::uint64_t updatedBytes) override {
    fetched = fetchedBytes;
    updated = updatedBytes;
    ++ends;
  }
  std::uint64_t fetched = 0, updated = 0;
  int ends = 0;
};

class DeltaPass : public DeltaDownload {
 protected:
  // a.pak current, data.pak from v1 to next by its plan, b.pak missing.
  std::string publishList(const std::string& next) {
    publish(next);
    server.put("/files/a", "A");
    server.put("/files/b", bContent);
    engine::FileList list{
        {{"a", server.url("/files/a"), "a.pak", sha256Of("A"), 1},
         entry,
         {"b", server.url("/files/b"), "b.pak", sha256Of(bContent), bContent.size()}}};
    listText = engine::encodeFileList(list);
    server.put(testListPath, listText);
    writeFile("a.pak", "A");
    writeFile("data.pak", v1);
    return listText;
  }

  platform::MaybeError runPass(engine::FileListSource source,
                               engine::LookAhead lookAhead = engine::LookAhead::otherCores()) {
    engine::Downloads downloads;
    downloads.meter = &meter;
    return engine::updateFilesFrom({.list = source,
                                    .status = status,
                                    .progress = &progress,
                                    .lookAhead = lookAhead,
                                    .downloads = downloads});
  }
  platform::MaybeError runPass() { return runPass(server.url(testListPath)); }

  // Requests for data.pak whole (without a range).
  std::size_t wholeRequests() const {
    std::size_t n = 0;
    for (const std::string& head : server.requests()) {
      if (head.rfind("GET /files/data.pak ", 0) == 0 && !RangeServer::field(head, "Range")) ++n;
    }
    return n;
  }

  const std::string bContent = randomBytes(100 << 10, 3);
  std::string listText;
  ActingStatus status;
  RecordingProgress progress;
  EndMeter meter;
};

using Texts = std::vector<std::string>;
using Values = std::vector<double>;

}  // namespace

TEST_F(DeltaPass, PlanSaysAndMovesWhatAWholeDownloadWouldAndIsNotFetchedAhead) {
  const std::string v2 = changed(v1, {1 << 20, 3 << 20}, 64 << 10);
  // With downloads ahead, and one file at a time as the monitor's passes go.
  for (engine::LookAhead lookAhead : {engine::LookAhead::otherCores(), engine::LookAhead::none()}) {
    SCOPED_TRACE(lookAhead.files);
    fs::remove("b.pak");
    publishList(v2);
    server.forget();
    meter = {};
    const std::size_t textsBefore = status.texts().size(), valuesBefore = progress.values().size();
    auto error = runPass(server.url(testListPath), lookAhead);
    Texts texts = status.texts();
    Values values = progress.values();
    texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(textsBefore));
    values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(valuesBefore));
    ASSERT_FALSE(error) << error->message;
    EXPECT_EQ(readFile("data.pak"), v2);
    EXPECT_EQ(readFile("b.pak"), bContent);
    EXPECT_EQ(texts, (Texts{"Kontrol ediliyor: a", "Güncel: a", "Kontrol ediliyor: data",
                            "İndiriliyor: data", "Kontrol ediliyor: b", "İndiriliyor: b"}));
    EXPECT_EQ(values, (Values{0.0, 1.0 / 3, 2.0 / 3, 2.0 / 3, 1.0, 1.0}));
    EXPECT_EQ(wholeRequests(), 0u);
    Expected expected = toFetch(v1, v2, indexBytes.size());
    EXPECT_EQ(meter.ends, 1);
    EXPECT_EQ(meter.fetched, expected.bytes + bContent.size());
    EXPECT_EQ(meter.updated, v2.size() + bContent.size());
  }
}

TEST_F(DeltaPass, WrongChunkFailsTheEntryWithTheWrongBytesText) {
  publishList(changed(v1, {2 << 20}, 64 << 10));
  server.setRanges(ObjectServer::Ranges::wrongBytes);

  auto error = runPass();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message,
            std::string("indirme hatası (data): ") + engine::texts::notTheListedFile);
  EXPECT_EQ(readFile("data.pak"), v1);
  // The first failure ends the pass: nothing of the later entry stays.
  EXPECT_FALSE(fs::exists("b.pak"));
  EXPECT_EQ(meter.ends, 1);
}

// The signature covers the list, and through its digests the index: an index swapped on the
// server for another well-formed one is not used, and the file comes whole.
TEST_F(DeltaPass, SignedListWhoseIndexWasSwappedOnTheServerGetsTheWholeFile) {
  StateFolder state;
  const std::string v2 = changed(v1, {1 << 20}, 64 << 10);
  publishList(v2);
  server.put(testListPath + std::string(".minisig"), signatureOf(listText, secondsNow()));
  // Another version's index, served where the listed one was.
  std::string swapped = engine::encodeChunkIndex(indexOf(v1));
  std::string digest = sha256Of(indexBytes);
  server.put("/objects/" + digest.substr(0, 2) + "/" + digest, swapped);

  auto error = runPass({server.url(testListPath), publisherPublicKey(), 0, state.file().string()});
  ASSERT_FALSE(error) << error->message;
  EXPECT_EQ(readFile("data.pak"), v2);
  EXPECT_EQ(wholeRequests(), 1u);
  EXPECT_TRUE(server.rangesAsked().empty());
}

TEST_F(DeltaPass, SignedListWhosePatchWasSwappedOnTheServerGetsTheWholeFile) {
  StateFolder state;
  const std::string v2 = changed(v1, {1 << 20}, 64 << 10);
  publish(v2);
  publishPatch(v1, v2);
  const FileEntry patched = entry;
  publishList(v2);
  // The list names the patch as well as the index.
  engine::FileList list{{{"a", server.url("/files/a"), "a.pak", sha256Of("A"), 1}, patched}};
  listText = engine::encodeFileList(list);
  server.put(testListPath, listText);
  server.put(testListPath + std::string(".minisig"), signatureOf(listText, secondsNow()));
  // A patch to another version, where the listed one was.
  std::string url = patched.Patches[0].URL;
  server.put(url.substr(url.find("/objects/")), patchOf(v1, changed(v1, {2 << 20}, 64 << 10)));

  auto error = runPass({server.url(testListPath), publisherPublicKey(), 0, state.file().string()});
  ASSERT_FALSE(error) << error->message;
  EXPECT_EQ(readFile("data.pak"), v2);
  EXPECT_EQ(wholeRequests(), 1u);
}

// Ranges of one plan run side by side on the pass's connections; the monitor's passes, one
// file at a time, keep to one.
TEST_F(DeltaPass, RangesRunSideBySideOnThePassConnections) {
  const std::string v2 = changed(v1, {500 << 10, 1500 << 10, 2500 << 10, 3500 << 10}, 64 << 10);
  const std::size_t ranges = toFetch(v1, v2, 0).ranges;
  ASSERT_EQ(ranges, 4u);
  struct Case {
    const char* name;
    engine::LookAhead lookAhead;
    std::size_t atOnce;
  };
  for (const Case& c : {Case{"ahead", engine::LookAhead::otherCores(), ranges},
                        Case{"one at a time", engine::LookAhead::none(), 1}}) {
    SCOPED_TRACE(c.name);
    fs::remove("b.pak");
    publishList(v2);
    server.forget();
    std::thread releaser;
    if (c.atOnce > 1) {
      // Every range is held until all are open at once: one after another would wait here.
      server.byRange([](std::uint64_t, std::size_t) { return ObjectServer::Treatment::held; });
      releaser = std::thread([&] {
        server.waitForOpen(c.atOnce, std::chrono::seconds(20));
        server.release();
      });
    }
    auto error = runPass(server.url(testListPath), c.lookAhead);
    if (releaser.joinable()) releaser.join();
    ASSERT_FALSE(error) << error->message;
    EXPECT_EQ(readFile("data.pak"), v2);
    EXPECT_EQ(server.mostOpenAtOnce(), c.atOnce);
    EXPECT_EQ(server.rangesAsked().size(), ranges);
    EXPECT_EQ(meter.fetched, toFetch(v1, v2, indexBytes.size()).bytes + bContent.size());
    EXPECT_FALSE(fs::exists(engine::stagingNamesFor("data.pak").part));
  }
}

// One range held back by the server while another lies: the lie fails the entry at once with
// the wrong bytes' text, whatever the held one would have done. One held back alone fails it
// as a stalled download does, and the next pass fetches only that range: the chunks the other
// ranges brought stay in the part.
TEST_F(DeltaPass, OneRangeHeldBackOrLyingIsTheEntrysFailure) {
  const std::string v2 = changed(v1, {500 << 10, 2000 << 10, 3500 << 10}, 64 << 10);
  platform::setHTTPStallLimit(std::chrono::milliseconds(1500));
  struct Case {
    const char* name;
    bool lastLies;
    std::string error;
    std::size_t rangesAfter;  // asked for by the next pass
  };
  const std::string prefix = "indirme hatası (data): ";
  for (const Case& c :
       {Case{"held and lying", true, prefix + engine::texts::notTheListedFile, 3},
        Case{"held", false, prefix + engine::texts::downloadError + ": Get \"", 1}}) {
    SCOPED_TRACE(c.name);
    fs::remove("b.pak");
    fs::remove(engine::stagingNamesFor("data.pak").part);
    publishList(v2);
    server.forget();
    const bool lastLies = c.lastLies;
    server.byRange([lastLies](std::uint64_t first, std::size_t) {
      if (first < (1 << 20)) return ObjectServer::Treatment::held;
      if (lastLies && first > (3 << 20)) return ObjectServer::Treatment::wrongBytes;
      return ObjectServer::Treatment::honoured;
    });
    auto error = runPass();
    server.release();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message.rfind(c.error, 0), 0u) << error->message;
    EXPECT_EQ(readFile("data.pak"), v1);
    EXPECT_FALSE(fs::exists("b.pak"));

    server.forget();
    auto again = runPass();
    ASSERT_FALSE(again) << again->message;
    EXPECT_EQ(readFile("data.pak"), v2);
    EXPECT_EQ(server.rangesAsked().size(), c.rangesAfter);
  }
  platform::setHTTPStallLimit(std::chrono::seconds(60));
}

// Another program writes into the part while a range is held back: the part's digest, read
// from the part itself, no longer matches, and the entry comes whole. Never an unverified
// file in place. (Windows lets no other program open the part for writing.)
TEST_F(DeltaPass, PartWrittenIntoByAnotherProgramIsNotPutInPlace) {
  const std::string v2 = changed(v1, {500 << 10, 2000 << 10}, 64 << 10);
  publishList(v2);
  server.forget();
  server.byRange([](std::uint64_t first, std::size_t) {
    return first < (1 << 20) ? ObjectServer::Treatment::held : ObjectServer::Treatment::honoured;
  });
  const std::string part = engine::stagingNamesFor("data.pak").part;
  bool wrote = false;
  std::thread other([&] {
    server.waitForOpen(1, std::chrono::seconds(20));
    // Once the copies have reached the end of the part: the last chunk is the local file's.
    for (int i = 0; i < 2000; ++i) {
      std::error_code error;
      if (fs::file_size(part, error) == v2.size()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::fstream into(part, std::ios::in | std::ios::out | std::ios::binary);
    if (into) {
      into.seekp(static_cast<std::streamoff>(v2.size() - 1000));
      into.write(std::string(1000, 'x').data(), 1000);
      into.close();
      wrote = true;
    }
    server.release();
  });
  auto error = runPass();
  other.join();
  ASSERT_FALSE(error) << error->message;
  EXPECT_EQ(readFile("data.pak"), v2);
  if (wrote) {
    EXPECT_EQ(wholeRequests(), 1u);
  }
  EXPECT_FALSE(fs::exists(part));
}

// A file whose new version is made of chunks of another listed file that is current: only what
// neither holds is fetched, with that file's index. Another program that changes that file
// after the pass found it current spoils none of it: its chunks are checked as they are copied,
// and those that no longer match are fetched.
TEST_F(DeltaPass, ChunksOfAnotherCurrentFileAreUsed) {
  const std::string other = randomBytes(3 << 20, 11);
  const std::string next =
      v1.substr(0, 1 << 20) + other.substr(1 << 20, 2 << 20) + randomBytes(300 << 10, 12);
  const std::string otherIndex = engine::encodeChunkIndex(indexOf(other));
  const std::string otherDigest = sha256Of(otherIndex);
  for (bool changedMeanwhile : {false, true}) {
    SCOPED_TRACE(changedMeanwhile ? "changed meanwhile" : "as found");
    publish(next);
    server.put("/files/other", other);
    server.put("/objects/" + otherDigest, otherIndex);
    engine::FileList list{
        {{"other", server.url("/files/other"), "other.pak", sha256Of(other), other.size(),
          engine::ChunkIndexRef{server.url("/objects/" + otherDigest), otherDigest,
                                otherIndex.size()}},
         entry}};
    server.put(testListPath, engine::encodeFileList(list));
    writeFile("other.pak", other);
    writeFile("data.pak", v1);
    server.forget();
    meter = {};
    std::string spoiled = other;
    for (std::size_t at = 1 << 20; at < (3 << 20); at += 64 << 10) spoiled[at] ^= 1;
    status.onText = [&](const std::string& text) {
      if (changedMeanwhile && text == "İndiriliyor: data") writeFile("other.pak", spoiled);
    };

    auto error = runPass();
    status.onText = nullptr;
    ASSERT_FALSE(error) << error->message;
    EXPECT_EQ(readFile("data.pak"), next);
    Expected expected = toFetch(v1, next, indexBytes.size() + otherIndex.size(), {other});
    if (changedMeanwhile) {
      EXPECT_EQ(readFile("other.pak"), spoiled);  // the other program's, as it left it
      EXPECT_GT(meter.fetched, expected.bytes + (1 << 20));
    } else {
      EXPECT_EQ(meter.fetched, expected.bytes);
      EXPECT_LT(meter.fetched, next.size() / 4);
      for (const std::string& head : server.requests()) {
        EXPECT_NE(head.rfind("GET /files/other", 0), 0u) << head;
      }
    }
    EXPECT_FALSE(fs::exists(engine::stagingNamesFor("data.pak").part));
  }
}

// --- Files that share a content ---------------------------------------------------------------

namespace {

// Three entries of one content, each at its own URL, and one of another: s, o, c1, c2.
class SameContentPass : public DeltaDownload {
 protected:
  void SetUp() override {
    for (const char* name : {"s", "c1", "c2"}) server.put(std::string("/files/") + name, shared);
    server.put("/files/o", other);
    engine::FileList list{{
        {"s", server.url("/files/s"), "shared.pak", sha256Of(shared), shared.size()},
        {"o", server.url("/files/o"), "other.pak", sha256Of(other), other.size()},
        {"c1", server.url("/files/c1"), "copy1.pak", sha256Of(shared), shared.size()},
        {"c2", server.url("/files/c2"), "sub/copy2.pak", sha256Of(shared), shared.size()},
    }};
    server.put(testListPath, engine::encodeFileList(list));
  }

  // A pass with a status line, a progress indicator and a meter of its own.
  platform::MaybeError runPass(engine::LookAhead lookAhead, unsigned connections = 8) {
    status.emplace();
    progress.emplace();
    meter = {};
    status->onText = onText;
    engine::Downloads downloads;
    downloads.meter = &meter;
    downloads.connections = connections;
    return engine::updateFilesFrom({.list = server.url(testListPath),
                                    .status = *status,
                                    .progress = &*progress,
                                    .lookAhead = lookAhead,
                                    .downloads = downloads});
  }

  // The files asked for, in order, the list's requests left out.
  std::vector<std::string> filesAsked() const {
    std::vector<std::string> asked;
    for (const std::string& head : server.requests()) {
      std::string path = head.substr(4, head.find(' ', 4) - 4);
      if (path.rfind("/files/", 0) == 0) asked.push_back(path);
    }
    std::sort(asked.begin(), asked.end());
    return asked;
  }

  void expectFilesRight() {
    EXPECT_EQ(readFile("shared.pak"), shared);
    EXPECT_EQ(readFile("other.pak"), other);
    EXPECT_EQ(readFile("copy1.pak"), shared);
    EXPECT_EQ(readFile("sub/copy2.pak"), shared);
    for (const char* path : {"shared.pak", "other.pak", "copy1.pak", "sub/copy2.pak"}) {
      EXPECT_FALSE(fs::exists(engine::stagingNamesFor(path).part)) << path;
    }
  }

  const std::string shared = randomBytes(3 << 20, 5);
  const std::string other = randomBytes(200 << 10, 6);
  std::function<void(const std::string&)> onText;
  std::optional<ActingStatus> status;
  std::optional<RecordingProgress> progress;
  EndMeter meter;
};

using Asked = std::vector<std::string>;

}  // namespace

// One request for the shared content whichever way the pass downloads: with downloads ahead,
// which must not fetch the later copies ahead, one connection, one file at a time; and none when
// the first file of that content is current already. Texts and progress as if each were fetched.
TEST_F(SameContentPass, SharedContentIsFetchedOnceAndCopiedForTheOthers) {
  struct Case {
    const char* name;
    engine::LookAhead lookAhead;
    unsigned connections;
    bool firstCurrent;
    Asked asked;
  };
  const Case cases[] = {
      {"ahead", engine::LookAhead::otherCores(), 8, false, {"/files/o", "/files/s"}},
      {"one connection", engine::LookAhead::otherCores(), 1, false, {"/files/o", "/files/s"}},
      {"one at a time", engine::LookAhead::none(), 8, false, {"/files/o", "/files/s"}},
      {"first current, ahead", engine::LookAhead::otherCores(), 8, true, {"/files/o"}},
      {"first current, one at a time", engine::LookAhead::none(), 8, true, {"/files/o"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"shared.pak", "other.pak", "copy1.pak", "sub/copy2.pak"}) {
      fs::remove(path);
    }
    if (c.firstCurrent) writeFile("shared.pak", shared);
    server.forget();

    auto error = runPass(c.lookAhead, c.connections);
    ASSERT_FALSE(error) << error->message;
    expectFilesRight();
    EXPECT_EQ(filesAsked(), c.asked);
    const char* first = c.firstCurrent ? "Güncel: s" : "İndiriliyor: s";
    EXPECT_EQ(status->texts(), (Texts{"Kontrol ediliyor: s", first, "Kontrol ediliyor: o",
                                      "İndiriliyor: o", "Kontrol ediliyor: c1", "İndiriliyor: c1",
                                      "Kontrol ediliyor: c2", "İndiriliyor: c2"}));
    Values values = c.firstCurrent ? Values{0.0, 0.25, 0.5, 0.5, 0.75, 0.75, 1.0, 1.0}
                                   : Values{0.0, 0.25, 0.25, 0.5, 0.5, 0.75, 0.75, 1.0, 1.0};
    EXPECT_EQ(progress->values(), values);
    // The end line: fetched what was asked for, updated every file made.
    EXPECT_EQ(meter.fetched, (c.firstCurrent ? 0 : shared.size()) + other.size());
    EXPECT_EQ(meter.updated, (c.firstCurrent ? 2 : 3) * shared.size() + other.size());
  }
}

// Another program changes or removes the file a copy would come from, after the pass made it
// current and before the copy: that copy does not match, so the entry is fetched, and the next
// copy comes from a file that holds the content. Never an unverified file in place.
TEST_F(SameContentPass, CopyFromAFileChangedMeanwhileFallsBackToADownload) {
  for (bool removed : {false, true}) {
    for (engine::LookAhead lookAhead :
         {engine::LookAhead::otherCores(), engine::LookAhead::none()}) {
      SCOPED_TRACE(std::string(removed ? "removed" : "changed") + ", ahead " +
                   std::to_string(lookAhead.files));
      for (const char* path : {"shared.pak", "other.pak", "copy1.pak", "sub/copy2.pak"}) {
        fs::remove(path);
      }
      server.forget();
      std::string meanwhile = shared;
      meanwhile[1 << 20] ^= 1;  // same size, another content
      onText = [&](const std::string& text) {
        if (text != "İndiriliyor: c1") return;
        if (removed) {
          fs::remove("shared.pak");
        } else {
          writeFile("shared.pak", meanwhile);
        }
      };

      auto error = runPass(lookAhead);
      onText = nullptr;
      ASSERT_FALSE(error) << error->message;
      EXPECT_EQ(filesAsked(), (Asked{"/files/c1", "/files/o", "/files/s"}));
      EXPECT_EQ(readFile("copy1.pak"), shared);
      EXPECT_EQ(readFile("sub/copy2.pak"), shared);
      EXPECT_EQ(readFile("other.pak"), other);
      if (removed) {
        EXPECT_FALSE(fs::exists("shared.pak"));
      } else {
        EXPECT_EQ(readFile("shared.pak"), meanwhile);  // the other program's, as it left it
      }
      EXPECT_FALSE(fs::exists(engine::stagingNamesFor("copy1.pak").part));
      EXPECT_EQ(status->last(), "İndiriliyor: c2");
    }
  }
}
