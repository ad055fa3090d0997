/*
 * Holds an existing file open with no sharing, so that other opens to read, write or delete it
 * fail until the object goes.
 */
#include "tests/support/file_faults.h"

#include <windows.h>

namespace testing_support {

ExclusivelyOpenFile::ExclusivelyOpenFile(const std::filesystem::path& path) {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  // INVALID_HANDLE_VALUE is not null, so storing it would make the destructor close a handle that
  // was never opened.
  if (handle != INVALID_HANDLE_VALUE) handle_ = handle;
}

ExclusivelyOpenFile::~ExclusivelyOpenFile() {
  if (handle_) CloseHandle(handle_);
}

bool ExclusivelyOpenFile::supported() {
  return true;
}

// The permission bits already apply to every user here.
PermissionBitsApply::PermissionBitsApply() {}
PermissionBitsApply::~PermissionBitsApply() {}

}  // namespace testing_support
