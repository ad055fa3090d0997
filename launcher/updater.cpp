#include "launcher/updater.h"

#include <optional>

#include "launcher/digests_ahead.h"
#include "launcher/list_signature.h"
#include "launcher/list_text.h"
#include "launcher/path_rule.h"
#include "launcher/utf8.h"
#include "launcher/utils.h"
#include "platform/files.h"
#include "platform/http.h"

namespace launcher {

namespace {

// The file-list answer's body, whatever its status, up to the end of its first JSON value:
// what follows is never received. Past maxListBytes the transfer stops. A signed list is
// received whole, for its signature covers every byte of it, and each block goes to the check
// as it arrives.
class ListBody : public platform::HTTPReceiver {
 public:
  explicit ListBody(ListSignature* signature) : signature_(signature) {}
  std::string text;

  MaybeError onStatus(const platform::HTTPStatus&) override { return std::nullopt; }

  MaybeError onBody(std::span<const std::byte> block) override {
    if (signature_) {
      if (block.size() > maxListBytes - received_) return tooLarge();
      received_ += block.size();
      signature_->add(block);
    }
    if (valueEnd_.found()) return std::nullopt;
    std::string_view piece(reinterpret_cast<const char*>(block.data()), block.size());
    if (auto end = valueEnd_.after(piece)) piece = piece.substr(0, *end);
    if (piece.size() > maxListBytes - text.size()) return tooLarge();
    text.append(piece);
    return std::nullopt;
  }

  bool complete() const override { return !signature_ && valueEnd_.found(); }

 private:
  static Error tooLarge() {
    return Error{"the list is larger than " + std::to_string(maxListBytes >> 20) + " MiB"};
  }

  ListSignature* signature_;
  FirstValueEnd valueEnd_;
  std::size_t received_ = 0;
};

// With a public key, the signature first: no list is fetched without one.
Result<std::optional<ListSignature>> fetchSignature(const FileListSource& source) {
  if (source.publicKeys.empty()) return std::optional<ListSignature>();
  auto signature = ListSignature::fetch(source);
  if (!signature) return signature.error();
  return std::optional<ListSignature>(std::move(signature.value()));
}

Result<FileList> fetchFileList(const FileListSource& source) {
  auto signature = fetchSignature(source);
  if (!signature) return signature.error();
  ListBody answer(signature->has_value() ? &signature->value() : nullptr);
  auto failure = platform::httpGet(source.url, answer);
  if (failure && failure->stage != platform::HTTPFailure::Stage::body) {
    return Error{oneLine(platform::wrapError("filelist alınamadı", failure->error).message)};
  }
  if (signature->has_value()) {
    // A body cut off is no list to check: the read error says what happened.
    if (failure)
      return Error{oneLine(platform::wrapError("filelist JSON hatası", failure->error).message)};
    if (auto refused = signature->value().accept()) return *refused;
  }
  auto list = decodeFileList(answer.text);
  if (!list) {
    // A body cut off by the network: the read error says more than the reader's "unexpected EOF".
    const Error& cause = failure ? failure->error : list.error();
    return Error{oneLine(platform::wrapError("filelist JSON hatası", cause).message)};
  }
  return list;
}

Error entryError(const FileEntry& entry, const std::string& cause) {
  return Error{oneLine("indirme hatası (" + entry.Name + "): " + cause)};
}

enum class Outcome { alreadyCurrent, downloaded };

// The digest text that the comparison sees: the empty text for a file that cannot be read.
std::string digestText(const FileDigest& digest) {
  return digest.sha256 ? digest.sha256.value() : std::string();
}

// What the pass knows of the files it looks at: the digests, which may have been taken ahead,
// and with a `changed` monitor pass, which files still count as current without one.
struct LocalFiles {
  DigestsAhead& digests;
  VerifiedFiles* verified;
  const std::vector<char>& stillCurrent;  // by entry; filled as the digests are asked for
};

// The entry's file is current now: remembered, with the file time before it was read.
void noteVerified(const FileEntry& entry, const FileDigest& digest, std::int64_t timeBefore,
                  VerifiedFiles* verified) {
  if (verified) verified->verified(entry, digest.stamp, timeBefore);
}

// Compares one entry with its local file and downloads it when they differ. The local digest
// is the next one of `digests`, which may have been taken ahead.
Result<Outcome> bringUpToDate(std::size_t i, const FileEntry& entry, StatusLine& status,
                              LocalFiles& local) {
  status.setText(oneLine("Kontrol ediliyor: " + entry.Name));
  if (!isInsideGameFolder(entry.Path)) {
    return entryError(entry, "\"" + entry.Path + "\" yolu oyun klasörünün dışında");
  }
  std::int64_t timeBefore = platform::fileClockNow();
  FileDigest digest = local.digests.next();  // reads nothing for a file that is still current
  if (local.stillCurrent[i] || digestText(digest) == entry.SHA256) {
    if (!local.stillCurrent[i]) noteVerified(entry, digest, timeBefore, local.verified);
    status.setText(oneLine("Güncel: " + entry.Name));
    return Outcome::alreadyCurrent;
  }
  if (local.verified) local.verified->differs(entry);
  status.setText(oneLine("İndiriliyor: " + entry.Name));
  if (auto error = downloadFile(entry.URL, entry.Path, entry.Size)) {
    return entryError(entry, error->message);
  }
  // The verification reads the written file back, and tells which file was rewritten.
  timeBefore = platform::fileClockNow();
  FileDigest written = digestFileAt(entry.Path);
  local.digests.rewritten(written.file);
  if (digestText(written) != entry.SHA256) {
    platform::removeFile(entry.Path);  // its outcome changes nothing
    return entryError(entry, "yazılan dosyanın SHA-256 özeti listedekiyle uyuşmuyor");
  }
  noteVerified(entry, written, timeBefore, local.verified);
  return Outcome::downloaded;
}

MaybeError checkEntries(const std::vector<FileEntry>& files, ProgressIndicator* progress,
                        StatusLine& status, LookAhead lookAhead, VerifiedFiles* verified) {
  const std::size_t n = files.size();
  std::vector<char> stillCurrent(n, 0);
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
      verified ? LookAhead::none() : lookAhead);
  LocalFiles local{digests, verified, stillCurrent};
  for (std::size_t i = 0; i < n; ++i) {
    if (progress) progress->setValue(static_cast<double>(i) / static_cast<double>(n));
    auto outcome = bringUpToDate(i, files[i], status, local);
    if (!outcome) return outcome.error();
    // a matching entry leaves the indicator where it began; the next entry moves it on
    if (progress && *outcome == Outcome::downloaded) {
      progress->setValue(static_cast<double>(i + 1) / static_cast<double>(n));
    }
  }
  if (progress) progress->setValue(1.0);
  return std::nullopt;
}

}  // namespace

MaybeError updateFilesFrom(const FileListSource& source, ProgressIndicator* progress,
                           StatusLine& status, LookAhead lookAhead, VerifiedFiles* verified) {
  auto list = fetchFileList(source);
  if (!list) return list.error();
  if (verified) verified->beginPass(list->Files);
  auto outcome = checkEntries(list->Files, progress, status, lookAhead, verified);
  if (verified) verified->endPass();
  return outcome;
}

MaybeError updateFiles(ProgressIndicator* progress, StatusLine& status, LookAhead lookAhead) {
  return updateFilesFrom(builtInFileList(), progress, status, lookAhead);
}

}  // namespace launcher
