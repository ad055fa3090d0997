#pragma once
// The file list: what the patch server publishes, and how its JSON is read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace engine {

// Where a file's chunk index is (an object like the files, named by its own digest) and what it
// must be: its SHA-256 (64 lowercase hexadecimal digits) and its length in bytes.
struct ChunkIndexRef {
  std::string URL;
  std::string SHA256;
  std::uint64_t Size = 0;
  bool operator==(const ChunkIndexRef&) const = default;
};

// A patch that rebuilds the entry's content from an earlier version of the file, the one whose
// SHA-256 is From; URL, SHA256 and Size say where the patch is and what it must be.
struct PatchRef {
  std::string From;
  std::string URL;
  std::string SHA256;
  std::uint64_t Size = 0;
  bool operator==(const PatchRef&) const = default;
};

// At most this many patches are kept for an entry; a list's later ones are skipped.
constexpr std::size_t maxPatchesPerEntry = 8;

struct FileEntry {
  std::string Name;    // shown in the status texts, nothing else
  std::string URL;     // where the content comes from (any host, http or https)
  std::string Path;    // relative to the game folder; "/" and "\" both separate folders
  std::string SHA256;  // 64 lowercase hexadecimal digits
  // The content's length in bytes, when the list gives it ("size"): a download never writes
  // more. Lists without it stay valid; launchers that predate it ignore it.
  std::optional<std::uint64_t> Size = std::nullopt;
  // What a launcher may fetch instead of the whole content, when the list gives it ("chunks",
  // "patches"): an index of the content's chunks, and patches from earlier versions. Launchers
  // that predate them ignore them and download whole files.
  std::optional<ChunkIndexRef> Chunks = std::nullopt;
  std::vector<PatchRef> Patches = {};
};

struct FileList {
  std::vector<FileEntry> Files;
};

// Bounds that no real list comes near (one of 100,000 entries is about 20 MB), so that a broken
// or hostile server cannot make a pass hold memory without end: the bytes of the list's answer
// up to the end of its first value, and its entries (an entry costs far more than the three
// bytes of "{},").
constexpr std::size_t maxListBytes = std::size_t{64} << 20;
constexpr std::size_t maxListEntries = 1'000'000;

// Decodes the first JSON value of body as a file list; whatever follows it is ignored.
// The error is the reader's own message ("EOF", "unexpected EOF", a syntax or type message),
// or says that the list has more than maxListEntries entries. Keys that match no member are
// skipped whatever their value, a number too large for a double included, and an escaped
// surrogate without its partner becomes U+FFFD. An entry's "size" is a whole number from 0 to
// 2^64-1 written as one (no fraction, exponent or sign) or null; anything else fails the list,
// as a wrong type does.
// An entry's "chunks" is an object of "url" and "sha256" (texts) and "size" (a size as above);
// its "patches" an array of such objects that also have "from" (a text). Their keys are matched
// as the entry's are, and a wrong type in them fails the list; an object that lacks one of its
// members (absent or null) is dropped, and a null "chunks" or "patches" means none. Past
// maxPatchesPerEntry kept patches, the array's further elements are skipped unread, as ignored
// keys are.
platform::Result<FileList> decodeFileList(std::string_view body);

// The list as JSON: {"files": [...]}, each entry's "name", "url", "path", "sha256" and, when it
// has them, "size", "chunks" and "patches" in that order, two blanks of indent, a line break at
// the end. Ill-formed UTF-8 becomes U+FFFD. What kestrel-publish writes and the tests' patch
// servers serve.
std::string encodeFileList(const FileList& list);

// A relative path as it goes into a URL: every byte outside RFC 3986's unreserved set is
// escaped, except "/", which still separates folders.
std::string percentEncodedPath(std::string_view path);

// baseURL joined with the percent-encoded path, with one "/" between them.
std::string fileURL(std::string_view baseURL, std::string_view path);

}  // namespace engine
