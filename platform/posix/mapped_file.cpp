#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "platform/files.h"
#include "platform/mapped_file.h"

namespace platform {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  unmap();
}

void MappedFile::unmap() {
  if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

Result<MappedFile> MappedFile::open(const std::string& path) {
  auto file = File::openForReading(path);
  if (!file) return file.error();
  return map(*file);
}

// The mapping outlives the descriptor, which is closed when the caller's File goes.
Result<MappedFile> MappedFile::map(const File& file) {
  struct stat status;
  if (::fstat(file.fd_, &status) != 0) {
    return Error{"map " + file.path() + ": " + systemMessage(errno)};
  }
  MappedFile mapped;
  if (status.st_size == 0) return mapped;
  auto size = static_cast<std::size_t>(status.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd_, 0);
  if (data == MAP_FAILED) return Error{"map " + file.path() + ": " + systemMessage(errno)};
  mapped.data_ = static_cast<const std::byte*>(data);
  mapped.size_ = size;
  return mapped;
}

}  // namespace platform
