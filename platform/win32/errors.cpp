/*
 * Turns Windows error codes into text. lastSystemError reads the calling thread's latest code, so
 * it must run before another system call replaces it.
 */
#include <windows.h>

#include "platform/errors.h"
#include "platform/win32/wide.h"

namespace platform {

std::string systemMessage(int code) {
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t buffer[512];
  DWORD length = FormatMessageW(flags, nullptr, static_cast<DWORD>(code),
                                MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer, 512, nullptr);
  if (length == 0) {
    // No English text for this code: language 0 lets the system choose one it has.
    length = FormatMessageW(flags, nullptr, static_cast<DWORD>(code), 0, buffer, 512, nullptr);
  }
  // Unsigned, so -1 prints as 4294967295.
  if (length == 0) return "Windows error " + std::to_string(static_cast<unsigned long>(code));
  std::wstring text(buffer, length);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  return win32::narrow(text);
}

int lastSystemError() {
  return static_cast<int>(GetLastError());
}

}  // namespace platform
