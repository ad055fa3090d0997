#pragma once
// A plain file's content mapped read-only into memory: the system pages it in as it is read
// and may drop those pages again under memory pressure, so a large file costs address space,
// not memory. The mapping is undone when the object goes away.
//
// What another program writes to the file while it is mapped may show through the mapping:
// callers check what they made from it, as they check any other read. Windows refuses to cut
// a mapped file shorter; on POSIX systems another program may, and a read of the mapping past
// the new end then ends this process (SIGBUS), so map only files that no other program is
// expected to truncate meanwhile (a game folder held under its lock).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/errors.h"

namespace platform {

class File;

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Opens the plain file at path for reading (as File::openForReading) and maps all of it.
  // Errors: the open's ("open <path>: ..."), "map <path>: <system message>". An empty file
  // maps as no bytes.
  static Result<MappedFile> open(const std::string& path);

  std::span<const std::byte> bytes() const { return {data_, size_}; }
  std::uint64_t size() const { return size_; }

 private:
  static Result<MappedFile> map(const File& file);
  void unmap();

  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace platform
