/*
 * Fetches the program's arguments and deals with the console, converting between Windows' wide
 * strings and narrow ones. Secret input opens the console itself, so redirected standard streams
 * do not affect it. Its order matters: the mode is saved before echo goes off and restored after
 * the read.
 */
#include <windows.h>
// after windows.h, which they need
#include <io.h>
#include <shellapi.h>

#include "platform/console.h"
#include "platform/win32/wide.h"

namespace platform {

// The parameters go unused: the wide command line keeps characters that the ANSI code page would
// lose.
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

std::optional<std::string> readSecretLine(const std::string& prompt) {
  HANDLE input =
      CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) return std::nullopt;
  HANDLE output =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  if (!GetConsoleMode(input, &mode)) {
    CloseHandle(input);
    if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
    return std::nullopt;
  }
  std::wstring widePrompt = win32::widen(prompt);
  DWORD count = 0;
  if (output != INVALID_HANDLE_VALUE) {
    WriteConsoleW(output, widePrompt.data(), static_cast<DWORD>(widePrompt.size()), &count,
                  nullptr);
  }
  // With line input on, Backspace edits the line before Enter delivers it.
  SetConsoleMode(input, (mode | ENABLE_LINE_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  std::wstring line;
  wchar_t c;
  // Enter arrives as a carriage return, dropped, and a line feed, which ends the loop. A failed
  // read ends it too, and what came before is returned.
  while (ReadConsoleW(input, &c, 1, &count, nullptr) && count == 1 && c != L'\n') {
    if (c != L'\r') line += c;
  }
  SetConsoleMode(input, mode);
  if (output != INVALID_HANDLE_VALUE) {
    WriteConsoleW(output, L"\r\n", 2, &count, nullptr);
    CloseHandle(output);
  }
  CloseHandle(input);
  return win32::narrow(line);
}

}  // namespace platform
