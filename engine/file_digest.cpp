#include "engine/file_digest.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/files.h"
#include "platform/sha256.h"

namespace engine {

using platform::Error;
using platform::File;
using platform::MaybeError;

namespace {

// Reads the open file from where it stands to its end into SHA-256, block by block, counting the
// bytes. With stop, gives up between two blocks once it turns true.
platform::Result<std::string> digestOpenFile(File& file, bool regular, std::span<std::byte> buffer,
                                             const std::atomic<bool>* stop, std::uint64_t& bytes) {
  platform::SHA256 digest;
  for (;;) {
    if (stop && stop->load(std::memory_order_relaxed)) return Error{"abandoned"};
    auto got = file.read(buffer);
    if (!got) return got.error();
    if (*got == 0) break;
    digest.update(buffer.first(*got));
    bytes += *got;
    // A plain file that gave less than asked for is at its end: no read just to hear it again
    // (with thousands of small files, that read is a fifth of the system calls).
    if (regular && *got < buffer.size()) break;
  }
  return platform::hexDigest(digest.finish());
}

}  // namespace

// Big enough that a read costs little beside hashing what it brought (64 KiB to 1 MiB blocks
// measure the same on a warm 1 GiB file); small enough that a buffer for each thread ahead is
// nothing beside the rest of the process.
std::unique_ptr<std::byte[]> newDigestBuffer() {
  return std::make_unique_for_overwrite<std::byte[]>(digestBlockBytes);
}

FileDigest digestFileAt(const std::string& path, std::span<std::byte> buffer) {
  const auto began = std::chrono::steady_clock::now();
  const std::int64_t timeBefore = platform::fileClockNow();
  auto file = File::openForReading(path);
  if (!file) return FileDigest{file.error(), std::nullopt, std::nullopt, 0, timeBefore, began};
  platform::OpenFileInfo info = file->info();
  std::uint64_t bytes = 0;
  auto sha256 = digestOpenFile(*file, info.regular, buffer, nullptr, bytes);
  return FileDigest{std::move(sha256), info.identity, info.stamp, bytes, timeBefore, began};
}

std::optional<FileDigest> digestPlainFileNoWait(const std::string& path,
                                                std::span<std::byte> buffer,
                                                const std::atomic<bool>& stop) {
  const auto began = std::chrono::steady_clock::now();
  const std::int64_t timeBefore = platform::fileClockNow();
  auto file = File::openForReadingNoWait(path);
  if (!file) return FileDigest{file.error(), std::nullopt, std::nullopt, 0, timeBefore, began};
  platform::OpenFileInfo info = file->info();
  if (!info.regular) return std::nullopt;
  std::uint64_t bytes = 0;
  auto sha256 = digestOpenFile(*file, true, buffer, &stop, bytes);
  return FileDigest{std::move(sha256), info.identity, info.stamp, bytes, timeBefore, began};
}

platform::Result<std::string> digestFile(const std::string& path) {
  auto buffer = newDigestBuffer();
  return std::move(digestFileAt(path, {buffer.get(), digestBlockBytes}).sha256);
}

FileDigest digestFileAt(const std::string& path) {
  auto buffer = newDigestBuffer();
  return digestFileAt(path, {buffer.get(), digestBlockBytes});
}

std::string computeFileHash(const std::string& path) {
  auto digest = digestFile(path);
  return digest ? std::move(digest.value()) : std::string();
}

}  // namespace engine
