#pragma once
// Texts written into JSON by hand, for lists that carry what an encoder would never make.

#include <string>
#include <string_view>

namespace testing_support {

// The inside of a JSON string for any bytes: quotes, backslashes and control characters
// escaped, everything else as it is (ill-formed UTF-8 included, as a careless or hostile server
// would send it).
inline std::string jsonEscaped(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += hex[u >> 4];
      out += hex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// The same text as a whole JSON string, quotes included.
inline std::string jsonString(std::string_view text) {
  return "\"" + jsonEscaped(text) + "\"";
}

}  // namespace testing_support
