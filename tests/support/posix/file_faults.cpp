#include "tests/support/file_faults.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testing_support {

// No system of this kind has sharing rules: nothing is held.
ExclusivelyOpenFile::ExclusivelyOpenFile(const std::filesystem::path&) {}
ExclusivelyOpenFile::~ExclusivelyOpenFile() {}

bool ExclusivelyOpenFile::supported() {
  return false;
}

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

}  // namespace testing_support
