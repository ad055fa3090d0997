#include "engine/list_fetch.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "engine/kept_list.h"
#include "engine/list_text.h"
#include "engine/path_rule.h"
#include "engine/texts.h"
#include "engine/utf8.h"
#include "platform/http.h"

namespace engine {

using platform::Error;
using platform::MaybeError;
using platform::Result;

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

}  // namespace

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

}  // namespace engine
