#pragma once
// Decoding a picture file into straight RGBA pixels.

#include <string>
#include <variant>

#include "toolkit/geometry.h"

namespace toolkit::internal {

// The pixels, or why the file could not be read or decoded. path is UTF-8 on every system.
std::variant<Image, std::string> decodePictureFile(const std::string& path);

}  // namespace toolkit::internal
