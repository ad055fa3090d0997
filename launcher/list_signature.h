#pragma once
// Signed file lists. The file list names every file the launcher writes, Kestrel.exe among them,
// and comes over plain HTTP. With a public key built in (or given to kestrel-sync), a pass first
// fetches the list's minisign signature, "<list URL>.minisig", and uses the list only when that
// key signed its exact bytes and the signature's trusted timestamp is no older than the newest
// this machine has accepted for that list (and, with a maximum age, not older than that).
// Anything else fails the pass before a game file is read or written.

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "launcher/minisign.h"
#include "platform/errors.h"

namespace launcher {

// Where the file list comes from, and whose signature it must carry.
struct FileListSource {
  // A list taken as it comes, without a signature.
  FileListSource(std::string listURL) : url(std::move(listURL)) {}
  FileListSource(std::string listURL, std::string keys, int maxAge)
      : url(std::move(listURL)), publicKeys(std::move(keys)), maxAgeDays(maxAge) {}

  std::string url;
  // minisign public keys ("RW…"), separated by blanks: a list signed by any one of them is
  // taken (while a publisher moves from one key to the next). Empty: no signature is asked for.
  std::string publicKeys;
  int maxAgeDays = 0;  // with a key: a list signed longer ago is refused; 0: any age
};

// The file list, public key and maximum age the program was built with.
FileListSource builtInFileList();

// Where a list's signature is: its URL with ".minisig" after the path (before any query).
std::string signatureURL(const std::string& listURL);

// One pass's check of its list: the signature is fetched first, then the list's body is fed
// through as it arrives, and accept() decides.
class ListSignature {
 public:
  // Fetches and reads the signature of source's list, whose keys must be valid. The errors are
  // the pass's: "filelist imzası alınamadı: ..." or "filelist imzası geçersiz: ...".
  static platform::Result<ListSignature> fetch(const FileListSource& source);

  // The next block of the list's body.
  void add(std::span<const std::byte> block) { content_.add(block); }

  // After the whole body: an error ("filelist imzası geçersiz: ...", "filelist reddedildi:
  // ...") unless one of the keys signed exactly these bytes with a timestamp no older than the
  // newest accepted; the list's timestamp is then the newest accepted.
  platform::MaybeError accept();

 private:
  ListSignature(const FileListSource& source, std::vector<MinisignPublicKey> keys,
                MinisignSignature signature);

  std::string listURL_;
  int maxAgeDays_;
  std::vector<MinisignPublicKey> keys_;
  MinisignSignature signature_;
  SignedContent content_;
};

}  // namespace launcher
