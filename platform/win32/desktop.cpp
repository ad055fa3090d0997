// The desktop on Windows: the personalisation setting for apps, and Segoe UI from the Windows
// fonts folder.
#include "platform/desktop.h"

#include <windows.h>

#include <string>

#include "platform/win32/wide.h"

namespace platform {

bool prefersDarkTheme() {
  DWORD light = 1;
  DWORD size = sizeof(light);
  LONG status = RegGetValueW(HKEY_CURRENT_USER,
                             L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                             L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
  // Systems before Windows 10 have no such value: they are light.
  return status == ERROR_SUCCESS && light == 0;
}

std::optional<std::string> systemUIFont(bool bold) {
  wchar_t windows[MAX_PATH];
  UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::nullopt;
  std::wstring path(windows, length);
  path += bold ? L"\\Fonts\\segoeuib.ttf" : L"\\Fonts\\segoeui.ttf";
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return std::nullopt;
  }
  return win32::narrow(path);
}

void showErrorMessage(const std::string& title, const std::string& text) {
  // Without an owner window: brought to the front so that it is not lost behind others.
  MessageBoxW(nullptr, win32::widen(text).c_str(), win32::widen(title).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

void keepInputLibraryLoaded() {
  // The names GLFW tries, in its order; it keeps the first one that loads.
  for (const wchar_t* name : {L"xinput1_4.dll", L"xinput1_3.dll", L"xinput9_1_0.dll",
                              L"xinput1_2.dll", L"xinput1_1.dll"}) {
    HMODULE module = nullptr;
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, name, &module)) return;
  }
}

}  // namespace platform
