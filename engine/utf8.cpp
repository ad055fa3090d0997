#include "engine/utf8.h"

namespace engine {

std::size_t characterLength(std::string_view text) {
  unsigned char c = static_cast<unsigned char>(text[0]);
  if (c < 0x80) return 1;
  std::size_t length = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) return 0;
  }
  unsigned char c1 = static_cast<unsigned char>(text[1]);
  if ((length == 2 && c < 0xC2) || (length == 3 && c == 0xE0 && c1 < 0xA0) ||
      (length == 3 && c == 0xED && c1 >= 0xA0) || (length == 4 && c == 0xF0 && c1 < 0x90) ||
      (length == 4 && (c > 0xF4 || (c == 0xF4 && c1 >= 0x90)))) {
    return 0;
  }
  return length;
}

bool isValidUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = characterLength(text.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string withValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;  // where the well-formed characters not yet copied begin
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = characterLength(text.substr(i));
    if (length > 0) {
      i += length;
      continue;
    }
    out.append(text.substr(run, i - run));
    out += "\xEF\xBF\xBD";
    run = ++i;
  }
  out.append(text.substr(run));
  return out;
}

std::string oneLine(std::string_view text) {
  const std::string valid = withValidUTF8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    std::string_view rest = std::string_view(valid).substr(i);
    unsigned char c = static_cast<unsigned char>(rest[0]);
    std::size_t length = 0;  // of a character that is not shown as it is
    if (c < 0x20 || c == 0x7F) {
      length = 1;
    } else if (c == 0xC2 && rest.size() > 1 &&
               (static_cast<unsigned char>(rest[1]) & 0xE0) == 0x80) {
      length = 2;
    } else if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
      length = 3;
    }
    if (length == 0) {
      out += rest[0];
    } else {
      out += "\xEF\xBF\xBD";
      i += length - 1;
    }
  }
  return out;
}

}  // namespace engine
