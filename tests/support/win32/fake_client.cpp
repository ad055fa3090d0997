#include "tests/support/fake_client.h"

#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

namespace fake_client {

namespace fs = std::filesystem;

long processId() {
  return static_cast<long>(::GetCurrentProcessId());
}

fs::path programFile() {
  std::wstring name(32768, L'\0');
  name.resize(::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size())));
  return fs::path(name);
}

std::string rawCommandLine() {
  return utf8(fs::path(::GetCommandLineW()));
}

std::vector<std::string> arguments(int, char**) {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> result;
  for (int i = 0; i < count; ++i) result.push_back(utf8(fs::path(words[i])));
  ::LocalFree(words);
  return result;
}

bool isNullDevice(DWORD which) {
  HANDLE stream = ::GetStdHandle(which);
  DWORD mode = 0;
  return stream && stream != INVALID_HANDLE_VALUE && ::GetFileType(stream) == FILE_TYPE_CHAR &&
         !::GetConsoleMode(stream, &mode);
}

std::string streamState(int fd) {
  DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  return isNullDevice(which[fd]) ? "null" : "other";
}

// Handle values are reused freely: only a file counts as the parent's file, since this program
// opens none before the probe.
bool handleIsOpen(long value) {
  HANDLE handle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(value));
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags) && ::GetFileType(handle) == FILE_TYPE_DISK;
}

}  // namespace fake_client
