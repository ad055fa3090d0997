#pragma once
// Signed file lists. The file list names every file the launcher writes, Kestrel.exe among them,
// and comes over plain HTTP. With a public key built in (or given to kestrel-sync), a pass first
// fetches the list's minisign signature, "<list URL>.minisig", and uses the list only when that
// key signed its exact bytes (minisign's prehashed form), for the very path the list was asked
// at ("list:" in the trusted comment: a list signed for a beta channel is no list for the live
// one), at a time that is not ahead of this machine's clock and no older than the newest this
// machine has accepted for that list (nor, with a maximum age, older than that). Anything else
// fails the pass before a game file is read or written.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/minisign.h"
#include "platform/errors.h"

namespace engine {

// Where the file list comes from, and whose signature it must carry.
struct FileListSource {
  // A list taken as it comes, without a signature.
  FileListSource(std::string listURL) : url(std::move(listURL)) {}
  // A signed list, whose newest accepted signature is kept in stateFile (see accepted_lists.h).
  FileListSource(std::string listURL, std::string keys, int maxAge,
                 std::optional<std::string> stateFile)
      : url(std::move(listURL)),
        publicKeys(std::move(keys)),
        maxAgeDays(maxAge),
        acceptedLists(std::move(stateFile)) {}

  std::string url;
  // minisign public keys ("RW…"), separated by blanks: a list signed by any one of them is
  // taken (while a publisher moves from one key to the next). Empty: no signature is asked for.
  std::string publicKeys;
  int maxAgeDays = 0;  // with a key: a list signed longer ago is refused; 0: any age
  // With a key: the state file of accepted signatures, acceptedListsFile() in the product;
  // nothing when the system gives no folder for it (this process alone then remembers them).
  std::optional<std::string> acceptedLists;
};

// Where a list's signature is: its URL with ".minisig" after the path (before any query).
std::string signatureURL(const std::string& listURL);

// The path of url as it is written there: what follows "scheme://authority", up to "?" or "#";
// "/" when that is empty. What "list:" in a list's trusted comment must equal, byte for byte.
std::string urlPath(std::string_view url);

// How far ahead of this machine's clock a signature may be dated: clocks that are a little off,
// and time zones set wrong, are common; a list from further ahead would be held over every
// correctly dated list that follows it.
constexpr std::uint64_t signedAheadLimit = 86400;

// One pass's check of its list: the signature is fetched first, then the list's body is fed
// through as it arrives, and check() decides. Only once the pass has made sure of the list
// (decoded, and every entry one it may write) does record() make its timestamp the newest
// accepted, so that a list the pass cannot use never holds back the lists after it.
class ListSignature {
 public:
  // Fetches and reads the signature of source's list, whose keys must be valid. The errors are
  // the pass's: "filelist imzası alınamadı: ..." or "filelist imzası geçersiz: ...".
  static platform::Result<ListSignature> fetch(const FileListSource& source);

  // The next block of the list's body.
  void add(std::span<const std::byte> block) { content_.add(block); }

  // After the whole body: an error ("filelist imzası geçersiz: ...", "filelist reddedildi:
  // ...") unless one of the keys signed exactly these bytes for this list's path, at a time
  // neither too far ahead of the clock nor older than the newest accepted (nor than the
  // maximum age). Records nothing.
  platform::MaybeError check();

  // After a successful check(): the signature's timestamp becomes the newest accepted for the
  // list. Error: why the state file was not written; this process remembers it all the same.
  platform::MaybeError record() const;

 private:
  ListSignature(const FileListSource& source, std::vector<MinisignPublicKey> keys,
                MinisignSignature signature);

  std::string listURL_;
  std::optional<std::string> stateFile_;
  int maxAgeDays_;
  std::vector<MinisignPublicKey> keys_;
  MinisignSignature signature_;
  SignedContent content_;
  std::optional<std::uint64_t> checked_;  // the timestamp, once check() has passed
};

}  // namespace engine
