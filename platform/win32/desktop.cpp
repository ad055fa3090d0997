// Placeholder until the toolkit's desktop queries are implemented.
#include "platform/desktop.h"

namespace platform {

bool prefersDarkTheme() { return false; }

std::optional<std::string> systemUIFont(bool) { return std::nullopt; }

}  // namespace platform
