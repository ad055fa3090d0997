#pragma once
// The two file operations of the update pass: the digest of a local file and a download.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/download.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace engine {

// The SHA-256 digest of the file's content as 64 lowercase hexadecimal digits, or the empty
// text when the file cannot be opened or read to its end.
std::string computeFileHash(const std::string& path);

// The same digest, or why the file could not be read.
platform::Result<std::string> digestFile(const std::string& path);

// A digest together with the file it was taken from.
struct FileDigest {
  platform::Result<std::string> sha256 = std::string();  // or why the file could not be read
  std::optional<platform::FileIdentity> file;            // nothing when it could not be opened
  std::optional<platform::FileStamp> stamp;              // the file's stamp before it was read
  std::uint64_t bytes = 0;                               // how many were read into the digest
  // The file clock (platform::fileClockNow) before the file was opened: whether its stamp is
  // too recent to prove anything is judged against when its own read began, which for a digest
  // taken ahead is well before the pass reaches its entry.
  std::int64_t fileTimeBefore = 0;
  // The same moment on the steady clock, for when the content was last digested.
  std::chrono::steady_clock::time_point readBegan{};
};

// The digest of the file at path, and which file that was.
FileDigest digestFileAt(const std::string& path);

// Fetches url into the staged part beside path (engine/staging.h), creating missing folders,
// and digests it as it arrives; going on from a part that an earlier pass left for the same
// digest when the server still has the same file. The file at path is not touched: the caller
// compares the staged file's digest and installs or discards it. The error is in the download's
// own words ("sunucu hatası: 404 Not Found", "yazma hatası: ..."); a part cut short stays only
// when a later pass can go on with it. With a size, a body that goes past it stops there and
// fails ("yazma hatası: ..."): no part ever holds more than the list says the file should.
// With leftovers, what the pass's listings found staged (engine/staging.h) spares looking for
// each staged name.
platform::Result<StagedFile> downloadFile(const std::string& url, const std::string& path,
                                          const std::string& sha256,
                                          std::optional<std::uint64_t> size = std::nullopt,
                                          StagedLeftovers* leftovers = nullptr);

// Digests for readers that take many in turn with a buffer of their own (digests taken ahead).
constexpr std::size_t digestBlockBytes = 256 << 10;
std::unique_ptr<std::byte[]> newDigestBuffer();  // digestBlockBytes long

// The digest of the file at path, read through buffer; opening waits as any reader's would.
FileDigest digestFileAt(const std::string& path, std::span<std::byte> buffer);

// The digest of a plain file, taken by a reader that must never wait: nothing for a FIFO, a
// device or a folder. Gives up between two blocks (an error) once stop turns true.
std::optional<FileDigest> digestPlainFileNoWait(const std::string& path,
                                                std::span<std::byte> buffer,
                                                const std::atomic<bool>& stop);

}  // namespace engine
