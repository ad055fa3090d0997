// The desktop on Linux and other POSIX systems: the light theme, and no system UI font file of
// our own choosing (the toolkit's embedded font serves).
#include "platform/desktop.h"

namespace platform {

bool prefersDarkTheme() {
  return false;
}

std::optional<std::string> systemUIFont(bool) {
  return std::nullopt;
}

void showErrorMessage(const std::string&, const std::string&) {}

void keepInputLibraryLoaded() {}

}  // namespace platform
