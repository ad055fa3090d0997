#pragma once
// What the GUI toolkit needs to know of the desktop it runs on.

#include <optional>
#include <string>

namespace platform {

// The user's preference for dark applications (on Windows the personalisation setting
// "AppsUseLightTheme"); false where the system has none.
bool prefersDarkTheme();

// The path of the system's UI font file, regular or bold, when the system has one.
std::optional<std::string> systemUIFont(bool bold);

}  // namespace platform
