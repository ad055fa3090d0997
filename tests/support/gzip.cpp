/*
 * Wraps data in a gzip member without compressing it: a fixed header, stored blocks holding the
 * bytes as they are, then the CRC-32 and the length of the whole input, low byte first.
 */
#include "tests/support/gzip.h"

#include <array>
#include <cstdint>

namespace testing_support {

namespace {

std::uint32_t crc32(const std::string& data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char byte : data) crc = table[(crc ^ static_cast<unsigned char>(byte)) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void putLittleEndian(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::string gzipStored(const std::string& data) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::size_t offset = 0;
  // A block's length field has 16 bits, hence the cap of 65535. The body runs at least once, so
  // empty data still gets a final block of length 0; 70000 bytes become blocks of 65535 and 4465,
  // the second marked last.
  do {
    std::size_t length = std::min<std::size_t>(data.size() - offset, 65535);
    bool last = offset + length == data.size();
    out += static_cast<char>(last ? 1 : 0);
    putLittleEndian(out, static_cast<std::uint32_t>(length), 2);
    putLittleEndian(out, static_cast<std::uint32_t>(~length & 0xFFFF), 2);
    out.append(data, offset, length);
    offset += length;
  } while (offset < data.size());
  putLittleEndian(out, crc32(data), 4);
  putLittleEndian(out, static_cast<std::uint32_t>(data.size()), 4);
  return out;
}

}  // namespace testing_support
