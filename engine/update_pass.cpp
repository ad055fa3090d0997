#include "engine/update_pass.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "engine/delta_download.h"
#include "engine/digests_ahead.h"
#include "engine/download.h"
#include "engine/downloads_ahead.h"
#include "engine/file_digest.h"
#include "engine/list_fetch.h"
#include "engine/list_signature.h"
#include "engine/list_text.h"
#include "engine/path_rule.h"
#include "engine/staging.h"
#include "engine/texts.h"
#include "engine/utf8.h"
#include "platform/files.h"
#include "platform/http.h"

namespace engine {

namespace {

Error entryError(const FileEntry& entry, const std::string& cause) {
  return Error{oneLine(texts::entryFailed(entry.Name, cause))};
}

enum class Outcome { alreadyCurrent, downloaded };

// The digest text that the comparison sees: the empty text for a file that cannot be read.
std::string digestText(const FileDigest& digest) {
  return digest.sha256 ? digest.sha256.value() : std::string();
}

// The files of the folder that the pass has found or made current, by their content (digest and
// size): a later entry with the same content is made from one of them rather than fetched.
class SameContent {
 public:
  // The entry's file holds the entry's content now.
  void current(const FileEntry& entry) {
    auto was = contentAt_.find(entry.Path);
    if (was != contentAt_.end()) {
      auto held = holders_.find(was->second);
      if (held != holders_.end() && held->second == entry.Path) holders_.erase(held);
      contentAt_.erase(was);
    }
    if (!entry.Size || *entry.Size == 0) return;
    std::string key = keyOf(entry);
    contentAt_[entry.Path] = key;
    holders_[key] = entry.Path;
  }
  // The file that held the entry's content when the pass last made sure of it, if any.
  const std::string* holding(const FileEntry& entry) const {
    if (!entry.Size || *entry.Size == 0) return nullptr;
    auto held = holders_.find(keyOf(entry));
    return held == holders_.end() || held->second == entry.Path ? nullptr : &held->second;
  }

 private:
  static std::string keyOf(const FileEntry& entry) {
    return entry.SHA256 + " " + std::to_string(*entry.Size);
  }
  std::map<std::string, std::string> holders_;    // content → a file that holds it
  std::map<std::string, std::string> contentAt_;  // file → the content it holds
};

// What the pass knows of the files it looks at: the digests, which may have been taken ahead;
// the downloads, which may have been fetched ahead; with a `changed` monitor pass, which files
// still count as current without a digest; and where what it verifies is remembered.
struct LocalFiles {
  DigestsAhead& digests;
  DownloadsAhead* ahead;
  VerifiedFiles* remembered;              // the pass's verified or recordInto, if any
  const std::vector<char>& stillCurrent;  // by entry; filled as the digests are asked for
  StagedLeftovers& leftovers;             // for the downloads made without `ahead`
  // What the pass has fetched and updated, for its meter. Without downloads ahead, which count
  // their own, plans count here and a whole download counts its file's size.
  std::uint64_t fetched = 0;
  std::uint64_t updated = 0;
  SameContent sameContent = {};
  // The files found or made current with a chunk index listed, in list order: the chunk plans
  // of later entries may copy chunks from them.
  std::vector<FileEntry> currentIndexed = {};

  void current(const FileEntry& entry) {
    sameContent.current(entry);
    std::erase_if(currentIndexed, [&](const FileEntry& e) { return e.Path == entry.Path; });
    if (entry.Chunks && entry.Size) currentIndexed.push_back(entry);
  }
};

// The entry's content copied from a file of the folder that holds it, when there is one and it
// still does: the staged file, or nothing when the entry is to be fetched after all.
Result<std::optional<StagedFile>> madeLocally(std::size_t i, const FileEntry& entry,
                                              LocalFiles& local) {
  const std::string* source = local.sameContent.holding(entry);
  if (!source) return std::optional<StagedFile>();
  if (local.ahead) local.ahead->inTurn(i);
  return copyOfSameContent(entry, *source);
}

// A patch or chunk plan for the entry, when it takes one: the staged file, or nothing when the
// entry is to be downloaded whole after all.
Result<std::optional<StagedFile>> planned(std::size_t i, const FileEntry& entry,
                                          const FileDigest& digest, LocalFiles& local) {
  DeltaPlan plan = deltaPlanFor(entry, digestText(digest));
  if (plan == DeltaPlan::wholeFile) return std::optional<StagedFile>();
  Download::Hooks hooks;
  if (local.ahead) {
    local.ahead->inTurn(i);
    hooks = local.ahead->hooks();
  } else {
    hooks.received = [&local](std::size_t bytes) { local.fetched += bytes; };
  }
  PlanHelp help{&local.currentIndexed, local.ahead};
  return deltaDownload(entry, plan, digestText(digest), hooks, help);
}

// The entry's file is current now: remembered, with the file time before its own read began.
void noteVerified(const FileEntry& entry, const FileDigest& digest, VerifiedFiles* remembered) {
  if (remembered) {
    remembered->verified(entry, digest.stamp, digest.fileTimeBefore, digest.readBegan);
  }
}

// Puts a verified download in its file's place. One that cannot take it stays staged, whole,
// for a later pass. One that is no longer what was verified (another program wrote to the part
// or put another file under its name) fails as a download that does not match the list would,
// and what that program made stays. The digests taken ahead learn of both files: the one that
// went and the one that came.
MaybeError install(const FileEntry& entry, StagedFile& staged, const FileDigest& local,
                   DigestsAhead& digests, StagedLeftovers& leftovers) {
  if (auto failure = staged.install()) {
    if (failure->step == platform::PlacementFailure::Step::changed) {
      return entryError(entry, texts::notTheListedFile);
    }
    staged.keep();
    bool opening = failure->step == platform::PlacementFailure::Step::open;
    return entryError(
        entry,
        platform::wrapError(opening ? texts::fileNotCreated : texts::writeError, failure->error)
            .message);
  }
  auto at = leftovers.soleName(entry.Path);
  if (local.file) digests.rewritten(local.file, at);
  digests.rewritten(staged.placedFile(), at);
  return std::nullopt;
}

// Compares one entry with its local file and downloads it when they differ. The local digest
// is the next one of `digests`, which may have been taken ahead; the download may have been
// fetched ahead too.
Result<Outcome> bringUpToDate(std::size_t i, const FileEntry& entry, StatusLine& status,
                              LocalFiles& local) {
  status.setText(oneLine(texts::checking(entry.Name)));
  if (!isInsideGameFolder(entry.Path)) {
    return entryError(entry, texts::outsideGameFolder(entry.Path));
  }
  FileDigest digest = local.digests.next();  // reads nothing for a file that is still current
  if (local.stillCurrent[i] || digestText(digest) == entry.SHA256) {
    if (!local.stillCurrent[i]) noteVerified(entry, digest, local.remembered);
    if (local.ahead) local.ahead->current(i);
    local.current(entry);
    status.setText(oneLine(texts::current(entry.Name)));
    return Outcome::alreadyCurrent;
  }
  if (local.remembered) local.remembered->differs(entry);
  status.setText(oneLine(texts::downloading(entry.Name)));
  // A copy of a file with the same content, else a patch or the chunks the folder holds when the
  // list gives them; else the whole file.
  auto plan = madeLocally(i, entry, local);
  if (plan && !plan->has_value()) plan = planned(i, entry, digest, local);
  if (!plan) return entryError(entry, plan.error().message);
  auto staged = plan->has_value() ? Result<StagedFile>(std::move(**plan))
                : local.ahead     ? local.ahead->take(i)
                                  : downloadFile(entry.URL, entry.Path, entry.SHA256, entry.Size,
                                                 &local.leftovers);
  if (!staged) return entryError(entry, staged.error().message);
  if (!local.ahead && !plan->has_value()) local.fetched += staged->size();
  if (staged->size() == 0) {
    // An empty body: it becomes the file only when the list says the file is empty.
    if (staged->sha256() != entry.SHA256) {
      staged->discard();
    } else if (auto error = install(entry, *staged, digest, local.digests, local.leftovers)) {
      return *error;
    }
    return entryError(entry, texts::nothingDownloaded);
  }
  // The verification: the digest of what was written to the part, taken as it was written.
  if (staged->sha256() != entry.SHA256) {
    staged->discard();  // the file stays as it was
    return entryError(entry, texts::notTheListedFile);
  }
  // A file just put in place is not remembered as verified: its times are too recent to tell a
  // later change from this one (another program's write of the same size within the same tick
  // of the file system's clock, 2 s on FAT, would leave the stamp the pass saw), so the next
  // `changed` pass digests it.
  if (auto error = install(entry, *staged, digest, local.digests, local.leftovers)) return *error;
  local.current(entry);
  local.updated += staged->size();
  return Outcome::downloaded;
}

// Stops the downloads ahead before the digests ahead go: a digest thread may be reading an
// earlier pass's part for them.
struct StopFirst {
  DownloadsAhead* ahead;
  ~StopFirst() {
    if (ahead) ahead->stop();
  }
};

MaybeError bringAllUpToDate(const std::vector<FileEntry>& files, const PassInputs& pass) {
  const std::size_t n = files.size();
  ProgressIndicator* progress = pass.progress;
  VerifiedFiles* verified = pass.verified;
  const Downloads& downloads = pass.downloads;
  LookAhead lookAhead = pass.lookAhead;
  std::vector<char> stillCurrent(n, 0);
  // A pass with verified files reads one file at a time, on its own thread.
  if (verified) lookAhead = LookAhead::none();
  // Downloads ahead go with digests ahead, which tell which later files differ. A thread for
  // those is worth it even on one core: it mostly waits for the disk.
  std::optional<DownloadsAhead> ahead;
  // What earlier passes left staged, and which paths only a rewrite of their own can make.
  StagedLeftovers ownLeftovers;
  StagedLeftovers* leftovers = &ownLeftovers;
  if (lookAhead.files > 0) {
    ahead.emplace(files, downloads, lookAhead.files);
    leftovers = &ahead->leftovers();
    if (downloads.connections > 1) lookAhead.threads = std::max(lookAhead.threads, 1u);
  }
  // Only what the pass itself would read is read ahead: never a path outside the game folder.
  // A file that still counts as current is not read at all; that is decided when its turn
  // comes, on the pass's own thread, as a pass with verified files reads nothing ahead.
  DigestsAhead digests(
      n,
      [&files, verified, &stillCurrent](std::size_t i) -> std::optional<std::string> {
        if (!isInsideGameFolder(files[i].Path)) return std::nullopt;
        if (verified && verified->stillCurrent(files[i])) {
          stillCurrent[i] = 1;
          return std::nullopt;
        }
        return files[i].Path;
      },
      lookAhead,
      // An entry that takes a patch or chunk plan is fetched in its turn, from what its file
      // holds then.
      [&files, &ahead](std::size_t i, const FileDigest& digest) {
        if (ahead && digestText(digest) != files[i].SHA256 &&
            deltaPlanFor(files[i], digestText(digest)) == DeltaPlan::wholeFile) {
          ahead->differs(i);
        }
      },
      [&files, leftovers](std::size_t i) { return leftovers->soleName(files[i].Path); });
  StopFirst stopFirst{ahead ? &*ahead : nullptr};
  LocalFiles local{digests, ahead ? &*ahead : nullptr, verified ? verified : pass.recordInto,
                   stillCurrent, *leftovers};
  auto ended = [&] {
    if (downloads.meter) {
      downloads.meter->passEnded(ahead ? ahead->bytesReceived() : local.fetched, local.updated);
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (progress) progress->setValue(static_cast<double>(i) / static_cast<double>(n));
    auto outcome = bringUpToDate(i, files[i], pass.status, local);
    if (!outcome) {
      ended();
      return outcome.error();
    }
    // a matching entry leaves the indicator where it began; the next entry moves it on
    if (progress && *outcome == Outcome::downloaded) {
      progress->setValue(static_cast<double>(i + 1) / static_cast<double>(n));
    }
  }
  ended();
  return std::nullopt;
}

}  // namespace

MaybeError updateFilesFrom(const PassInputs& pass) {
  // The whole pass, from the list on: another pass's list may differ from this one's, and the
  // files of one pass are never written by the other meanwhile.
  std::optional<GameFolderLock> ownLock;
  if (!pass.folderLock) ownLock = GameFolderLock::take();
  // Nothing is read, written or fetched ahead before the list (and its signature) is accepted.
  auto list = fetchFileList(pass);
  if (!list) return list.error();
  const std::vector<FileEntry>& files = list.value()->Files;
  VerifiedFiles* verified = pass.verified;
  VerifiedFiles* remembered = verified ? verified : pass.recordInto;
  if (remembered) remembered->beginPass(files);
  auto error = bringAllUpToDate(files, pass);
  if (remembered) remembered->endPass();
  if (error) return error;
  // Every entry is current: what is left staged beside the files is of no use.
  if (!verified || verified->sweepDue()) {
    bool clean = sweepStaging(files);
    if (remembered) remembered->swept(clean);
  }
  if (pass.progress) pass.progress->setValue(1.0);
  return std::nullopt;
}

}  // namespace engine
