#pragma once
// Texts from the patch server are UTF-8 by agreement, not by guarantee: these make them safe to
// keep and to show.

#include <cstddef>
#include <string>
#include <string_view>

namespace engine {

// The length of the well-formed UTF-8 character that text starts with; 0 when it starts with
// none (a stray continuation byte, a cut-off sequence, an overlong form, a surrogate or a code
// point past U+10FFFF).
std::size_t characterLength(std::string_view text);

bool isValidUTF8(std::string_view text);

// Invalid UTF-8 inside a text becomes U+FFFD, as it would in any tolerant reader.
std::string withValidUTF8(std::string_view text);

// A text for the status line, which is one line: well-formed UTF-8 with every control
// character and line break (C0, DEL, C1, U+2028, U+2029) shown as U+FFFD. Names, reason
// phrases, URLs and paths come from the server; only what is shown is changed, never a path
// or URL that is used.
std::string oneLine(std::string_view text);

}  // namespace engine
