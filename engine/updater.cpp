#include "engine/updater.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "engine/delta_download.h"
#include "engine/digests_ahead.h"
#include "engine/downloads_ahead.h"
#include "engine/list_signature.h"
#include "engine/list_text.h"
#include "engine/path_rule.h"
#include "engine/staging.h"
#include "engine/texts.h"
#include "engine/utf8.h"
#include "engine/utils.h"
#include "platform/files.h"
#include "platform/http.h"

namespace engine {

namespace {

// The file-list answer's body, whatever its status, up to the end of its first JSON value:
// what follows is never received. Past maxListBytes the transfer stops. A signed list is
// received whole, for its signature covers every byte of it, and each block goes to the check
// as it arrives. A 304 to a conditional request says that the kept list is still current: its
// body, if any, is neither read nor checked.
class ListBody : public platform::HTTPReceiver {
 public:
  ListBody(ListSignature* signature, bool conditional)
      : signature_(signature), conditional_(conditional) {}

  std::string text;
  std::string signedBytes;  // a signed list's whole body, for the kept list
  platform::HTTPStatus status;

  bool notModified() const { return conditional_ && status.code == 304; }

  MaybeError onStatus(const platform::HTTPStatus& answer) override {
    status = answer;
    return std::nullopt;
  }

  MaybeError onBody(std::span<const std::byte> block) override {
    if (notModified()) return std::nullopt;
    if (signature_) {
      if (block.size() > maxListBytes - signedBytes.size()) return tooLarge();
      signedBytes.append(reinterpret_cast<const char*>(block.data()), block.size());
      signature_->add(block);
    }
    if (valueEnd_.found()) return std::nullopt;
    std::string_view piece(reinterpret_cast<const char*>(block.data()), block.size());
    if (auto end = valueEnd_.after(piece)) piece = piece.substr(0, *end);
    if (piece.size() > maxListBytes - text.size()) return tooLarge();
    text.append(piece);
    return std::nullopt;
  }

  bool complete() const override { return notModified() || (!signature_ && valueEnd_.found()); }

 private:
  static Error tooLarge() {
    return Error{"the list is larger than " + std::to_string(maxListBytes >> 20) + " MiB"};
  }

  ListSignature* signature_;
  bool conditional_;
  FirstValueEnd valueEnd_;
};

// With a public key, the signature first: no list is fetched without one.
Result<std::optional<ListSignature>> fetchSignature(const FileListSource& source) {
  if (source.publicKeys.empty()) return std::optional<ListSignature>();
  auto signature = ListSignature::fetch(source);
  if (!signature) return signature.error();
  return std::optional<ListSignature>(std::move(signature.value()));
}

// The kept list that may answer for source's: one taken from the same URL, and for a signed
// list one whose signed bytes were kept, since the signature fetched now is checked against
// them.
std::optional<KeptList::Copy> keptFor(const FileListSource& source, KeptList* keptList) {
  auto kept = keptList ? keptList->of(source.url) : std::nullopt;
  if (kept && !source.publicKeys.empty() && !kept->signedBytes) return std::nullopt;
  return kept;
}

// What a signed list must hold before the pass uses it, and then its timestamp recorded. The
// signature vouches for the publisher's bytes, not for what they make the pass do: an entry
// without a size would let its server send without end, so such a list is refused before
// anything is read or written. A list that the pass will fail on (an entry outside the game
// folder) is used as any other, but its timestamp is not recorded: it must not hold back the
// publisher's next list.
MaybeError takeSigned(ListSignature& signature, const FileList& list, const PassInputs& pass) {
  for (const FileEntry& entry : list.Files) {
    if (!entry.Size) {
      return Error{oneLine(texts::entryWithoutSize(entry.Name))};
    }
  }
  bool usable = std::all_of(list.Files.begin(), list.Files.end(),
                            [](const FileEntry& entry) { return isInsideGameFolder(entry.Path); });
  if (!usable) return std::nullopt;
  if (auto unsaved = signature.record(); unsaved && pass.stateNotSaved)
    pass.stateNotSaved(*unsaved);
  return std::nullopt;
}

// The list the pass checks against: fresh from a 200 answer, or the kept one on a 304 to a
// conditional request. A signed list's signature is fetched and checked either way, the kept
// list's against the bytes it came in, so that a 304 takes nothing the signature does not.
Result<std::shared_ptr<const FileList>> fetchFileList(const PassInputs& pass) {
  const FileListSource& source = pass.list;
  KeptList* keptList = pass.keptList;
  auto signature = fetchSignature(source);
  if (!signature) return signature.error();
  ListSignature* check = signature->has_value() ? &signature->value() : nullptr;
  auto kept = keptFor(source, keptList);
  ListBody answer(check, kept.has_value());
  auto failure =
      platform::httpGet(source.url, answer, kept ? kept->validators : platform::HTTPValidators{});
  if (failure && failure->stage != platform::HTTPFailure::Stage::body) {
    return Error{oneLine(platform::wrapError(texts::listNotFetched, failure->error).message)};
  }
  if (answer.notModified()) {
    if (check) {
      check->add(std::as_bytes(std::span(kept->signedBytes->data(), kept->signedBytes->size())));
      if (auto refused = check->check()) return *refused;
      if (auto refused = takeSigned(*check, *kept->list, pass)) return *refused;
    }
    keptList->confirm(source.url, answer.status.validators);
    return kept->list;
  }
  if (check) {
    // A body cut off is no list to check: the read error says what happened.
    if (failure)
      return Error{oneLine(platform::wrapError(texts::listJSONError, failure->error).message)};
    if (auto refused = check->check()) return *refused;
  }
  auto list = decodeFileList(answer.text);
  if (!list) {
    // A body cut off by the network: the read error says more than the reader's "unexpected EOF".
    const Error& cause = failure ? failure->error : list.error();
    return Error{oneLine(platform::wrapError(texts::listJSONError, cause).message)};
  }
  if (check) {
    if (auto refused = takeSigned(*check, list.value(), pass)) return *refused;
  }
  auto taken = std::make_shared<const FileList>(std::move(list.value()));
  if (keptList && !failure && answer.status.code == 200) {
    keptList->keep(source.url, check ? std::move(answer.signedBytes) : std::string(), taken,
                   answer.status.validators);
  }
  return taken;
}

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
  return deltaDownload(entry, plan, digestText(digest), hooks);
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
    local.sameContent.current(entry);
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
  local.sameContent.current(entry);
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
