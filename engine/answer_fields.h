#pragma once
// Small readings of what a server answered, shared by the whole-file download, the delta plans
// and the resume notes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace engine {

// ASCII letters in lower case; other bytes as they are.
std::string lowerCase(std::string text);

// A whole decimal number written as nothing else (no sign, blank or fraction) that fits in 64
// bits; nothing otherwise.
std::optional<std::uint64_t> wholeNumber(std::string_view text);

// Whether the answer's body is the resource's bytes as stored, so that byte offsets in it are
// offsets in the file: no Content-Encoding, or "identity".
bool isTheFileItself(const platform::HTTPStatus& status);

}  // namespace engine
