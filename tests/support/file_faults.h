#pragma once
// Local faults for the engine's tests: a file that another program holds open without sharing
// write access, and permission bits that count even when the tests run as root.

#include <filesystem>

namespace testing_support {

// Holds the file open for reading and writing with no sharing at all, as a running game may
// hold its files. Windows only: elsewhere nothing is held and held() is false.
class ExclusivelyOpenFile {
 public:
  explicit ExclusivelyOpenFile(const std::filesystem::path& path);
  ~ExclusivelyOpenFile();
  ExclusivelyOpenFile(const ExclusivelyOpenFile&) = delete;
  ExclusivelyOpenFile& operator=(const ExclusivelyOpenFile&) = delete;
  bool held() const { return handle_ != nullptr; }
  // Whether this system has such sharing rules (Windows).
  static bool supported();

 private:
  void* handle_ = nullptr;
};

// While it lives, file permission bits apply to the calling thread even for root (which
// otherwise writes read-only files at will): on Linux it takes CAP_DAC_OVERRIDE out of the
// thread's effective capabilities and puts it back at the end. Nothing to do elsewhere.
class PermissionBitsApply {
 public:
  PermissionBitsApply();
  ~PermissionBitsApply();
  PermissionBitsApply(const PermissionBitsApply&) = delete;
  PermissionBitsApply& operator=(const PermissionBitsApply&) = delete;

 private:
  bool dropped_ = false;
};

}  // namespace testing_support
