/*
 * Turns a digest into text by table lookup, one digit per four bits: 0xa7 becomes "a7".
 */
#include "platform/sha256.h"

namespace platform {

std::string hexDigest(const SHA256Digest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0f];
  }
  return text;
}

}  // namespace platform
