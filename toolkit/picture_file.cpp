/*
 * Decodes a picture file into an Image of RGBA pixels, or returns the reason as text when the file
 * cannot be opened or decoded.
 */
#include "toolkit/internal/picture_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// UTF-8 paths on Windows too, and messages fit for a diagnostic.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_WINDOWS_UTF8
#define STBI_FAILURE_USERMSG
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace toolkit::internal {

std::variant<Image, std::string> decodePictureFile(const std::string& path) {
  // stb's own fopen takes UTF-8 on Windows.
  std::FILE* file = stbi__fopen(path.c_str(), "rb");
  if (!file) return std::string(std::strerror(errno));
  int width = 0;
  int height = 0;
  int channels = 0;
  // Asking for 4 channels makes stb convert its result to RGBA whatever the file holds; channels
  // only reports the file's own count.
  stbi_uc* pixels = stbi_load_from_file(file, &width, &height, &channels, 4);
  std::fclose(file);
  if (!pixels) return std::string("cannot decode it: ") + stbi_failure_reason();
  Image image;
  image.width = width;
  image.height = height;
  // The pixels are copied because stb's buffer must go back through stbi_image_free: 2 × 3 pixels
  // make 24 bytes.
  image.rgba.assign(
      pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  stbi_image_free(pixels);
  return image;
}

}  // namespace toolkit::internal
