#pragma once
// Writing pictures for the tests: fixtures for the picture widget and screenshots to look at.

#include <string>

#include "toolkit/geometry.h"

namespace toolkit_test {

// An uncompressed RGBA PNG. False when the file cannot be written.
bool writePNG(const std::string& path, const toolkit::Image& image);

// A picture of one colour.
toolkit::Image solidImage(int width, int height, toolkit::Color color);

}  // namespace toolkit_test
