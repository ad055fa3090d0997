#include <windows.h>
// after windows.h, which they need
#include <io.h>
#include <shellapi.h>

#include "platform/console.h"
#include "platform/win32/wide.h"

namespace platform {

std::vector<std::string> commandLineArguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(win32::narrow(wide[i]));
  LocalFree(wide);
  return arguments;
}

bool isTerminal(std::FILE* stream) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

void useUTF8Console() {
  SetConsoleOutputCP(CP_UTF8);
}

}  // namespace platform
