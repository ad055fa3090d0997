/*
 * Scans JSON text character by character without parsing it, for two separate uses. FirstValueEnd
 * keeps its state between pieces, so a caller feeds it blocks in arrival order and can stop at the
 * first result. The rewriting half walks a complete text: forEachUnreadablePart tracks whether it
 * is inside a string, judges numbers with numberAt and escapes with hexQuad, and hands what it
 * finds to a callback. rewriteUnreadableParts overwrites there and hasUnreadableParts stops there,
 * so both follow the same rules.
 */
#include "engine/list_text.h"

#include <algorithm>

namespace engine {

// With the pieces {"a":[ and 1]}xx, depth_ is 2 after the first; in the second, ] brings it to 1
// and } to 0 at index 2, so the result is 3 and xx is left out.
std::optional<std::size_t> FirstValueEnd::after(std::string_view piece) {
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    switch (state_) {
      case State::before:
        if (c == '{' || c == '[') {
          state_ = State::structure;
          depth_ = 1;
        } else if (c == '"') {
          state_ = State::text;
        } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
          state_ = State::scalar;
        }
        break;
      // Brackets are counted, not matched by kind. depth_ is at least 1 in this state, so the
      // decrement below cannot wrap.
      case State::structure:
        if (c == '"') {
          state_ = State::text;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
          state_ = State::done;
          return i + 1;
        }
        break;
      case State::text:
        if (c == '\\') {
          state_ = State::escape;
        } else if (c == '"') {
          // depth_ is 0 here only for a string at the top, whose closing quote ends the value.
          state_ = depth_ == 0 ? State::done : State::structure;
          if (state_ == State::done) return i + 1;
        }
        break;
      case State::escape: state_ = State::text; break;
      case State::scalar:
      case State::done: return std::nullopt;
    }
  }
  return std::nullopt;
}

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A JSON number at the start of text: its length (0 when there is none) and whether its
// magnitude is 1e308 or more, the only numbers that can be past the largest double.
struct NumberToken {
  std::size_t length = 0;
  bool huge = false;
};

NumberToken numberAt(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    return text.substr(start, i - start);
  };
  if (i < text.size() && text[i] == '-') ++i;
  const std::string_view whole = digits();
  // JSON allows no leading zero: 01 is no number here, while 0 and 0.5 are.
  if (whole.empty() || (whole.size() > 1 && whole[0] == '0')) return {};
  std::string_view fraction;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fraction = digits();
    if (fraction.empty()) return {};
  }
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::string_view written = digits();
    if (written.empty()) return {};
    // The cap keeps a long exponent from overflowing: before min, the value is at most
    // 10,000,000,009.
    for (char d : written) exponent = std::min(exponent * 10 + (d - '0'), 1'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  // The value is 0.d... times 10 to the power `magnitude`, d its first significant digit.
  long long magnitude = 0;
  if (std::size_t lead = whole.find_first_not_of('0'); lead != std::string_view::npos) {
    magnitude = static_cast<long long>(whole.size() - lead) + exponent;
  } else if (lead = fraction.find_first_not_of('0'); lead != std::string_view::npos) {
    magnitude = exponent - static_cast<long long>(lead);
  } else {
    return {i, false};  // zero
  }
  // 1e308 gives 1 + 308 = 309, and 0.001e311 gives 311 - 2 = 309. 1.7e308 reaches the limit too,
  // although it would still fit a double.
  return {i, magnitude >= 309};
}

// Four hexadecimal digits at the start of text, as a number.
std::optional<unsigned> hexQuad(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  unsigned value = 0;
  for (char c : text.substr(0, 4)) {
    int digit = isDigit(c)               ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : 16;
    if (digit == 16) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

bool isHighSurrogate(std::optional<unsigned> unit) {
  return unit && *unit >= 0xD800 && *unit <= 0xDBFF;
}

bool isLowSurrogate(std::optional<unsigned> unit) {
  return unit && *unit >= 0xDC00 && *unit <= 0xDFFF;
}

// Calls fix(offset, replacement) for each part that rewriteUnreadableParts rewrites, in text
// order, until fix returns false.
template <class Fix>
void forEachUnreadablePart(std::string_view text, Fix&& fix) {
  bool inString = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (inString) {
      if (c == '"') inString = false;
      if (c != '\\') {
        ++i;
        continue;
      }
      if (i + 1 >= text.size() || text[i + 1] != 'u') {
        // Passes the escaped character as well, so that \" does not end the string. i may go past
        // the end, which the loop condition catches.
        i += 2;
        continue;
      }
      std::optional<unsigned> unit = hexQuad(text.substr(i + 2));
      if (!unit) {
        i += 2;  // not an escape the reader takes: it says so
        continue;
      }
      const bool paired = isHighSurrogate(unit) && text.substr(i + 6, 2) == "\\u" &&
                          isLowSurrogate(hexQuad(text.substr(i + 8)));
      if (paired) {
        i += 12;
        continue;
      }
      if ((isHighSurrogate(unit) || isLowSurrogate(unit)) && !fix(i + 2, "fffd")) return;
      i += 6;
    } else if (c == '"') {
      inString = true;
      ++i;
    } else if (c == '-' || isDigit(c)) {
      NumberToken number = numberAt(text.substr(i));
      if (number.huge) {
        std::string replacement = c == '-' ? "-1e308" : "1e308";
        // This only ever pads: the shortest huge number, such as 1e308, already has five
        // characters, and a minus sign adds one to both. 1e99999 becomes 1e308 and two blanks.
        replacement.resize(number.length, ' ');
        if (!fix(i, replacement)) return;
      }
      // A lone minus or a malformed number has length 0; without the minimum of 1 the loop would
      // never end.
      i += std::max<std::size_t>(number.length, 1);
    } else {
      ++i;
    }
  }
}

}  // namespace

bool rewriteUnreadableParts(std::string& text) {
  bool rewritten = false;
  forEachUnreadablePart(text, [&](std::size_t offset, std::string_view replacement) {
    // The scan still reads this string through a view. Replacing with the same length moves
    // nothing, so the view and its offsets stay valid.
    text.replace(offset, replacement.size(), replacement);
    rewritten = true;
    return true;
  });
  return rewritten;
}

bool hasUnreadableParts(std::string_view text) {
  bool found = false;
  forEachUnreadablePart(text, [&](std::size_t, std::string_view) {
    found = true;
    return false;
  });
  return found;
}

}  // namespace engine
