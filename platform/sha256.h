#pragma once
// SHA-256 through OpenSSL's EVP on every system, so that both builds run the same code, with
// the processor's SHA instructions where it has them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace platform {

using SHA256Digest = std::array<std::uint8_t, 32>;

class SHA256 {
 public:
  SHA256();
  ~SHA256();
  SHA256(const SHA256&) = delete;
  SHA256& operator=(const SHA256&) = delete;

  void update(std::span<const std::byte> data);
  // The digest of everything fed so far; the object is then spent.
  SHA256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// 64 lowercase hexadecimal digits, high half of each byte first.
std::string hexDigest(const SHA256Digest& digest);

}  // namespace platform
