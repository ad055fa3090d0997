#pragma once
// What the GUI toolkit needs to know of the desktop it runs on.

#include <optional>
#include <string>

namespace platform {

// The user's preference for dark applications: on Windows the personalisation setting
// "AppsUseLightTheme" set to 0; false where the system has no such preference.
bool prefersDarkTheme();

// The path (UTF-8) of the system's UI font file, regular or bold, when the system has one and
// the file is there: Segoe UI on Windows, none elsewhere.
std::optional<std::string> systemUIFont(bool bold);

// Tells the player of a failure when the program has no window to show it in: on Windows a
// system message box with an error icon and an OK button, which returns once the player has
// closed it; nothing elsewhere, where standard error serves.
void showErrorMessage(const std::string& title, const std::string& text);

// Keeps the game-controller library that the windowing library has loaded (XInput on Windows)
// in memory until the process ends, whoever frees it. Its own thread may still be running when
// the windowing library frees it at the end, and then runs into code that is gone: under Wine
// the process crashed at quit that way. Call it after the windowing library has started.
// Nothing to do elsewhere.
void keepInputLibraryLoaded();

}  // namespace platform
