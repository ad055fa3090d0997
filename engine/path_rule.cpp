#include "engine/path_rule.h"

#include <cctype>
#include <string>

namespace engine {

namespace {

bool isParentStep(std::string_view name) {
  // Windows drops trailing dots and blanks from a name, so ".. " and "..." may climb too.
  std::size_t dots = 0;
  for (char c : name) {
    if (c == '.')
      ++dots;
    else if (c != ' ')
      return false;
  }
  return dots >= 2;
}

bool isCurrentStep(std::string_view name) {
  return name.empty() || name.find_first_not_of(". ") == std::string_view::npos;
}

// Windows' reserved device names name no file in any folder ("NUL", "com1.txt", "CONOUT$"):
// matched without extension, stream and trailing blanks, in any letter case.
bool isDeviceName(std::string_view name) {
  std::string base(name.substr(0, name.find_first_of(".:")));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
      base == "CONOUT$") {
    return true;
  }
  if (base.size() < 4 || (base.compare(0, 3, "COM") != 0 && base.compare(0, 3, "LPT") != 0))
    return false;
  std::string_view number = std::string_view(base).substr(3);
  return (number.size() == 1 && std::isdigit(static_cast<unsigned char>(number[0]))) ||
         number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";  // ¹ ² ³
}

}  // namespace

bool isInsideGameFolder(std::string_view path) {
  // The system reads a path up to its first NUL, where "..\0x" is "..".
  if (path.find('\0') != std::string_view::npos) return false;
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return false;  // rooted, UNC
  // Windows takes any one character before a colon for a drive: "C:\x" and "C:x", but "1:x",
  // " :x" and "\u20AC:x" too. A colon has no other use in a first name.
  if (path.substr(0, path.find_first_of("/\\")).find(':') != std::string_view::npos) return false;
  int depth = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(start, end - start);
    if (isDeviceName(name)) return false;
    if (isParentStep(name)) {
      if (--depth < 0) return false;
    } else if (!isCurrentStep(name)) {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace engine
