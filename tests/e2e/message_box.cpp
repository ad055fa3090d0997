// Reads or answers a system message box on the desktop it runs on, for the end-to-end tests of
// the Windows build (run under Wine beside the launcher).
//
//   message_box read TITLE    waits up to 60 s for a message box with that title, then prints
//                             its title and each of its texts, one a line, in UTF-8
//   message_box press TITLE   presses its OK button
// Exit status 0 on success, 1 when no such box appeared, 2 on bad usage.

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string narrow(const std::wstring& wide) {
  int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                   0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length,
                      nullptr, nullptr);
  return text;
}

std::wstring widen(const char* text) {
  int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), length);
  wide.resize(wide.size() - 1);
  return wide;
}

std::wstring windowText(HWND window) {
  wchar_t text[1024];
  int length = GetWindowTextW(window, text, 1024);
  return std::wstring(text, static_cast<std::size_t>(length > 0 ? length : 0));
}

// A dialog's static texts, in the order of its children.
std::vector<std::wstring> staticTexts(HWND box) {
  std::vector<std::wstring> texts;
  EnumChildWindows(
      box,
      [](HWND child, LPARAM found) -> BOOL {
        wchar_t kind[64];
        GetClassNameW(child, kind, 64);
        std::wstring text = windowText(child);
        if (lstrcmpiW(kind, L"Static") == 0 && !text.empty()) {
          reinterpret_cast<std::vector<std::wstring>*>(found)->push_back(text);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&texts));
  return texts;
}

// "#32770" is the window class of dialogs, message boxes among them.
HWND awaitBox(const std::wstring& title) {
  for (int tries = 0; tries < 600; ++tries) {
    if (HWND box = FindWindowW(L"#32770", title.c_str())) return box;
    Sleep(100);
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: message_box read|press TITLE\n");
    return 2;
  }
  std::string action = argv[1];
  HWND box = awaitBox(widen(argv[2]));
  if (!box) {
    std::fprintf(stderr, "message_box: no message box titled \"%s\" appeared\n", argv[2]);
    return 1;
  }
  if (action == "read") {
    std::string lines = narrow(windowText(box)) + "\n";
    for (const std::wstring& text : staticTexts(box)) lines += narrow(text) + "\n";
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    return 0;
  }
  if (action == "press") {
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    return 0;
  }
  std::fprintf(stderr, "usage: message_box read|press TITLE\n");
  return 2;
}
