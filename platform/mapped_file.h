#pragma once
// A plain file's content mapped read-only into memory: the system pages it in as it is read
// and may drop those pages again under memory pressure, so a large file costs address space,
// not memory. The mapping is undone when the object goes away.
//
// What another program writes to the file while it is mapped may show through the mapping:
// callers check what they made from it, as they check any other read. Windows refuses to cut
// a mapped file shorter. On POSIX systems another program may, and a read of the mapping past
// the new end would end this process (SIGBUS); here such a read sees zeros instead, from the
// faulting page to the mapping's end, and the mapping is then cut short (cutShort()). That
// takes a process-wide SIGBUS handler, installed at the first mapping, which passes faults
// outside every mapping on to the handler it found.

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
  // Errors: the open's ("open <path>: ..."), "map <path>: <system message>", "map <path>: too
  // many files mapped at once" (POSIX, past 256 live mappings). An empty file maps as no bytes.
  static Result<MappedFile> open(const std::string& path);

  std::span<const std::byte> bytes() const { return {data_, size_}; }
  std::uint64_t size() const { return size_; }

  // Whether a read of the mapping found the file cut shorter since it was mapped, and so saw
  // zeros where the file's bytes were. Bytes past the new end in the page that holds it read as
  // zeros without a fault and are not seen here: callers still check what they made. Always
  // false on Windows.
  bool cutShort() const;

 private:
  static Result<MappedFile> map(const File& file);
  void unmap();

  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  int guard_ = -1;  // the mapping's slot in the POSIX fault handler's table, -1 for none
};

}  // namespace platform
