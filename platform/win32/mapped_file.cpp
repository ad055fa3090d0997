#include <windows.h>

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

// While a view of the file exists, the system refuses to set its end below the view
// (ERROR_USER_MAPPED_FILE), whoever asks: the mapped bytes never vanish under a read, so no
// fault needs catching here.
bool MappedFile::cutShort() const {
  return false;
}

void MappedFile::unmap() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
  data_ = nullptr;
  size_ = 0;
}

Result<MappedFile> MappedFile::open(const std::string& path) {
  auto file = File::openForReading(path);
  if (!file) return file.error();
  return map(*file);
}

// The view holds the file open until it is unmapped; the section and the caller's handle can
// go at once. The file was opened sharing reading, writing and deletion, as every read-only
// open here is.
Result<MappedFile> MappedFile::map(const File& file) {
  auto fail = [&](DWORD code) {
    return Error{"map " + file.path() + ": " + systemMessage(static_cast<int>(code))};
  };
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.handle_, &size)) return fail(GetLastError());
  MappedFile mapped;
  if (size.QuadPart == 0) return mapped;
  HANDLE section = CreateFileMappingW(file.handle_, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (section == nullptr) return fail(GetLastError());
  void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
  DWORD code = GetLastError();
  CloseHandle(section);
  if (view == nullptr) return fail(code);
  mapped.data_ = static_cast<const std::byte*>(view);
  mapped.size_ = static_cast<std::size_t>(size.QuadPart);
  return mapped;
}

}  // namespace platform
