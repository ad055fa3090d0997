#pragma once
// The primitives behind signed file lists, from libsodium: Ed25519 signatures, BLAKE2b, scrypt
// (for password-protected secret keys), strict base64, and wiping secrets from memory. Nothing
// here knows a file format; engine/minisign reads and writes minisign's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
// libsodium's layout: the 32-byte seed, then the public key.
using Ed25519SecretKey = std::array<std::uint8_t, 64>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// Whether signature is key's over message. Non-canonical signatures and small-order keys fail.
bool verifyEd25519(const Ed25519Signature& signature, std::span<const std::byte> message,
                   const Ed25519PublicKey& key);

Ed25519Signature signEd25519(std::span<const std::byte> message, const Ed25519SecretKey& key);

// The public half of a secret key.
Ed25519PublicKey publicKeyOf(const Ed25519SecretKey& key);

// Unkeyed BLAKE2b with a digest of 16 to 64 bytes, fed block by block.
class BLAKE2b {
 public:
  explicit BLAKE2b(std::size_t digestBytes);
  ~BLAKE2b();
  BLAKE2b(BLAKE2b&&) noexcept;
  BLAKE2b& operator=(BLAKE2b&&) noexcept;

  void update(std::span<const std::byte> data);
  // The digest of everything fed so far; the object is then spent.
  std::vector<std::uint8_t> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::size_t digestBytes_;
};

// Fills out with scrypt (libsodium's crypto_pwhash_scryptsalsa208sha256) of password and salt
// under the given limits. False when the limits are out of range or the memory cannot be had.
bool deriveScryptKey(std::span<std::uint8_t> out, std::string_view password,
                     std::span<const std::uint8_t, 32> salt, std::uint64_t opsLimit,
                     std::uint64_t memLimit);

// Standard base64 with its padding, nothing else allowed (no blanks, no line breaks).
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text);
std::string encodeBase64(std::span<const std::uint8_t> bytes);

// Overwrites a secret in a way the compiler cannot leave out.
void wipe(std::span<std::uint8_t> secret);

}  // namespace platform
