#include "tests/support/file_faults.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace testing_support {

#ifdef _WIN32

ExclusivelyOpenFile::ExclusivelyOpenFile(const std::filesystem::path& path) {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE) handle_ = handle;
}

ExclusivelyOpenFile::~ExclusivelyOpenFile() {
  if (handle_) CloseHandle(handle_);
}

PermissionBitsApply::PermissionBitsApply() {}
PermissionBitsApply::~PermissionBitsApply() {}

#else

ExclusivelyOpenFile::ExclusivelyOpenFile(const std::filesystem::path&) {}
ExclusivelyOpenFile::~ExclusivelyOpenFile() {}

namespace {

// The raw calls: capabilities are per thread, and only the calling thread is meant.
bool changeOverride(bool keep, bool* wasSet) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  constexpr unsigned bit = 1u << CAP_DAC_OVERRIDE;
  if (wasSet) *wasSet = (data[0].effective & bit) != 0;
  data[0].effective = keep ? (data[0].effective | bit) : (data[0].effective & ~bit);
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

PermissionBitsApply::PermissionBitsApply() {
  bool wasSet = false;
  if (changeOverride(false, &wasSet)) dropped_ = wasSet;
}

PermissionBitsApply::~PermissionBitsApply() {
  if (dropped_) changeOverride(true, nullptr);
}

#endif

bool ExclusivelyOpenFile::held() const {
  return handle_ != nullptr;
}

bool ExclusivelyOpenFile::supported() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

}  // namespace testing_support
