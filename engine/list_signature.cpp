#include "engine/list_signature.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "engine/accepted_lists.h"
#include "engine/texts.h"
#include "engine/utf8.h"
#include "platform/http.h"

namespace engine {

using platform::Error;
using platform::MaybeError;
using platform::Result;

namespace {

// minisign's own files are a few hundred bytes; anything this long is not one.
constexpr std::size_t signatureFileLimit = 16 << 10;

class SignatureFile : public platform::HTTPReceiver {
 public:
  std::string text;
  bool tooLong = false;

  MaybeError onStatus(const platform::HTTPStatus& status) override {
    if (status.code != 200) return Error{texts::serverError(status.text)};
    return std::nullopt;
  }
  MaybeError onBody(std::span<const std::byte> block) override {
    if (text.size() + block.size() > signatureFileLimit) {
      tooLong = true;
      return Error{"too long"};
    }
    text.append(reinterpret_cast<const char*>(block.data()), block.size());
    return std::nullopt;
  }
};

Error notFetched(const Error& cause) {
  return Error{oneLine(platform::wrapError(texts::signatureNotFetched, cause).message)};
}

Error invalid(const std::string& cause) {
  return Error{oneLine(texts::signatureInvalid(cause))};
}

Error refused(const std::string& cause) {
  return Error{texts::listRefused(cause)};
}

// "2026-03-01 14:05:09 UTC"; years past 9999 as the bare number of seconds.
std::string signedAt(std::uint64_t timestamp) {
  using namespace std::chrono;
  constexpr std::uint64_t year10000 = 253402300800;
  if (timestamp >= year10000) return std::to_string(timestamp);
  sys_seconds at{seconds{static_cast<std::int64_t>(timestamp)}};
  auto day = floor<days>(at);
  year_month_day date{day};
  hh_mm_ss time{at - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d UTC",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return text;
}

std::uint64_t secondsSinceEpoch() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

std::string signatureURL(const std::string& listURL) {
  std::size_t pathEnd = listURL.find_first_of("?#");
  if (pathEnd == std::string::npos) return listURL + ".minisig";
  return listURL.substr(0, pathEnd) + ".minisig" + listURL.substr(pathEnd);
}

std::string urlPath(std::string_view url) {
  std::size_t scheme = url.find("://");
  std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t start = url.find_first_of("/?#", authority);
  if (start == std::string_view::npos || url[start] != '/') return "/";
  std::string_view path = url.substr(start, url.find_first_of("?#", start) - start);
  return std::string(path);
}

ListSignature::ListSignature(const FileListSource& source, std::vector<MinisignPublicKey> keys,
                             MinisignSignature signature)
    : listURL_(source.url),
      stateFile_(source.acceptedLists),
      maxAgeDays_(source.maxAgeDays),
      keys_(std::move(keys)),
      signature_(std::move(signature)),
      content_(true) {}

Result<ListSignature> ListSignature::fetch(const FileListSource& source) {
  auto keys = decodePublicKeys(source.publicKeys);
  if (!keys) return invalid(texts::publicKeyUnreadable(keys.error().message));
  SignatureFile file;
  if (auto failure = platform::httpGet(signatureURL(source.url), file)) {
    if (!file.tooLong) return notFetched(failure->error);
  }
  auto signature = decodeSignature(file.tooLong ? std::string_view() : file.text);
  if (!signature) return invalid(signature.error().message);
  // The legacy form signs the content itself, and its algorithm bytes are signed by nothing:
  // "ED" turned into "Ed" makes a prehashed signature one over the 64 bytes of the list's
  // BLAKE2b digest, which anyone can serve as the list. What kestrel-publish and minisign make
  // by default is the one form taken.
  if (!signature->prehashed) return invalid(texts::legacySignature);
  return ListSignature(source, std::move(keys.value()), std::move(signature.value()));
}

MaybeError ListSignature::check() {
  // The signature names its key; a key id of ours that did not make it fails its check.
  auto key = std::find_if(keys_.begin(), keys_.end(),
                          [this](const MinisignPublicKey& k) { return k.id == signature_.keyID; });
  if (key == keys_.end()) {
    std::string expected;
    for (const MinisignPublicKey& k : keys_) {
      expected += (expected.empty() ? "" : texts::keyAlternative) + keyIDText(k.id);
    }
    return invalid(texts::signedByOtherKey(keyIDText(signature_.keyID), expected));
  }
  switch (checkSignature(*key, signature_, content_.finish())) {
    case SignatureCheck::valid: break;
    case SignatureCheck::otherKey:  // cannot be: the key was chosen by its id
    case SignatureCheck::contentChanged: return invalid(texts::signatureMismatch);
    case SignatureCheck::commentChanged: return invalid(texts::trustedCommentChanged);
  }
  auto timestamp = signedTimestamp(signature_.trustedComment);
  if (!timestamp) return invalid(texts::noTimestamp);
  // One key signs every channel's list: the path binds the signature to the one it was made
  // for. The path asked for, before any redirect: where the list was moved to is the server's
  // business, where it was asked for is ours.
  auto signedPath = signedListPath(signature_.trustedComment);
  if (!signedPath) return invalid(texts::noListPath);
  std::string askedPath = urlPath(listURL_);
  if (*signedPath != askedPath) {
    return refused(oneLine(texts::signedForOtherList(*signedPath, askedPath)));
  }
  // All in unsigned arithmetic, each difference taken the way round that cannot wrap.
  std::uint64_t now = secondsSinceEpoch();
  if (*timestamp > now && *timestamp - now > signedAheadLimit) {
    return refused(texts::signedAheadOfClock(signedAt(*timestamp), signedAt(now)));
  }
  std::uint64_t newest = newestAcceptedTimestamp(stateFile_, listURL_);
  if (*timestamp < newest) {
    return refused(texts::olderThanAccepted(signedAt(*timestamp), signedAt(newest)));
  }
  // Either way round; ahead, the limit above is the tighter one, since a maximum age is a day
  // at least.
  std::uint64_t age = now > *timestamp ? now - *timestamp : *timestamp - now;
  if (maxAgeDays_ > 0 && age > static_cast<std::uint64_t>(maxAgeDays_) * 86400) {
    return refused(texts::signatureTooOld(maxAgeDays_, signedAt(*timestamp)));
  }
  checked_ = *timestamp;
  return std::nullopt;
}

MaybeError ListSignature::record() const {
  if (!checked_) return std::nullopt;
  return recordAcceptedTimestamp(stateFile_, listURL_, *checked_);
}

}  // namespace engine
