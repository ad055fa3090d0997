/*
 * Strict readings of HTTP answer fields; lowerCase makes the Content-Encoding comparison blind to
 * case.
 */
#include "engine/answer_fields.h"

#include <cctype>
#include <charconv>
#include <system_error>

namespace engine {

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::optional<std::uint64_t> wholeNumber(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so "12a" yields 12 but leaves end
  // short of the text; overflow sets error.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool isTheFileItself(const platform::HTTPStatus& status) {
  auto coding = status.header("Content-Encoding");
  return !coding || coding->empty() || lowerCase(*coding) == "identity";
}

}  // namespace engine
