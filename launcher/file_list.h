#pragma once
// The file list: what the patch server publishes, and how its JSON is read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace launcher {

// Stand-in for the list keys of the chunk index and the patches, until they are merged.
struct ChunkIndexRef {
  std::string URL;
  std::string SHA256;
  std::uint64_t Size = 0;
};
struct PatchRef {
  std::string From;
  std::string URL;
  std::string SHA256;
  std::uint64_t Size = 0;
};

struct FileEntry {
  std::string Name;    // shown in the status texts, nothing else
  std::string URL;     // where the content comes from (any host, http or https)
  std::string Path;    // relative to the game folder; "/" and "\" both separate folders
  std::string SHA256;  // 64 lowercase hexadecimal digits
  // The content's length in bytes, when the list gives it ("size"): a download never writes
  // more. Lists without it stay valid; launchers that predate it ignore it.
  std::optional<std::uint64_t> Size = std::nullopt;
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
platform::Result<FileList> decodeFileList(std::string_view body);

// The list as JSON: {"files": [...]}, each entry's "name", "url", "path", "sha256" and, when it
// has one, "size" in that order, two blanks of indent, a line break at the end. Ill-formed UTF-8
// becomes U+FFFD. What kestrel-publish writes and the tests' patch servers serve.
std::string encodeFileList(const FileList& list);

// A relative path as it goes into a URL: every byte outside RFC 3986's unreserved set is
// escaped, except "/", which still separates folders.
std::string percentEncodedPath(std::string_view path);

// baseURL joined with the percent-encoded path, with one "/" between them.
std::string fileURL(std::string_view baseURL, std::string_view path);

}  // namespace launcher
