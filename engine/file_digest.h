#pragma once
// The digest of a local file: its SHA-256, which file it was and its stamp before the read.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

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
