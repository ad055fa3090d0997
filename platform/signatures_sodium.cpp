// The signature primitives on libsodium, the same on every system.

#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "platform/signatures.h"

namespace platform {

namespace {

// sodium_init picks the fastest implementations for this processor and seeds the random
// source; it must run before any other call, and only its first run does anything.
void initialiseSodium() {
  // process-wide state: listed in docs/architecture.md ("Process-wide state").
  static std::once_flag once;
  // Threads that arrive during the first run wait here until it has finished.
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no working random source: nothing can be trusted
  });
}

const unsigned char* bytes(std::span<const std::byte> data) {
  return reinterpret_cast<const unsigned char*>(data.data());
}

}  // namespace

bool verifyEd25519(const Ed25519Signature& signature, std::span<const std::byte> message,
                   const Ed25519PublicKey& key) {
  initialiseSodium();
  return crypto_sign_verify_detached(signature.data(), bytes(message), message.size(),
                                     key.data()) == 0;
}

Ed25519Signature signEd25519(std::span<const std::byte> message, const Ed25519SecretKey& key) {
  initialiseSodium();
  Ed25519Signature signature{};
  // The null pointer declines the signature's length, which is always 64 bytes.
  crypto_sign_detached(signature.data(), nullptr, bytes(message), message.size(), key.data());
  return signature;
}

Ed25519PublicKey publicKeyOf(const Ed25519SecretKey& key) {
  initialiseSodium();
  Ed25519PublicKey publicKey{};
  // Copies the key's last 32 bytes and derives nothing from the seed, so a key whose halves
  // disagree yields the stored half.
  crypto_sign_ed25519_sk_to_pk(publicKey.data(), key.data());
  return publicKey;
}

// Lives on the heap behind state_: a move hands over the pointer, and the moved-from object must
// not be updated or finished.
struct BLAKE2b::State {
  crypto_generichash_state state;
};

BLAKE2b::BLAKE2b(std::size_t digestBytes)
    : state_(std::make_unique<State>()), digestBytes_(digestBytes) {
  initialiseSodium();
  // Null and 0 mean no key. The digest length is part of what BLAKE2b hashes, so a 32-byte digest
  // is not the start of the 64-byte one, and finish() must ask for this same length.
  crypto_generichash_init(&state_->state, nullptr, 0, digestBytes);
}

// Defined here, where State is complete, because unique_ptr needs that to delete it.
BLAKE2b::~BLAKE2b() = default;
BLAKE2b::BLAKE2b(BLAKE2b&&) noexcept = default;
BLAKE2b& BLAKE2b::operator=(BLAKE2b&&) noexcept = default;

void BLAKE2b::update(std::span<const std::byte> data) {
  crypto_generichash_update(&state_->state, bytes(data), data.size());
}

std::vector<std::uint8_t> BLAKE2b::finish() {
  std::vector<std::uint8_t> digest(digestBytes_);
  crypto_generichash_final(&state_->state, digest.data(), digest.size());
  return digest;
}

bool deriveScryptKey(std::span<std::uint8_t> out, std::string_view password,
                     std::span<const std::uint8_t, 32> salt, std::uint64_t opsLimit,
                     std::uint64_t memLimit) {
  static_assert(crypto_pwhash_scryptsalsa208sha256_SALTBYTES == 32);
  initialiseSodium();
  // Where size_t has 32 bits, the cast below would turn a limit of 2^32 into 0.
  if (memLimit > SIZE_MAX) return false;
  return crypto_pwhash_scryptsalsa208sha256(out.data(), out.size(), password.data(),
                                            password.size(), salt.data(), opsLimit,
                                            static_cast<std::size_t>(memLimit)) == 0;
}

std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
  initialiseSodium();
  // An upper bound, with 3 bytes spare for a length that is no multiple of 4: "TQ==" gets 6 bytes
  // and decodes to 1.
  std::vector<std::uint8_t> decoded(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // The null ignore list lets no character be skipped. Because end is passed, libsodium stops at a
  // foreign character without failing, so only the comparison with the text's end catches trailing
  // ones.
  if (sodium_base642bin(decoded.data(), decoded.size(), text.data(), text.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  decoded.resize(length);
  return decoded;
}

std::string encodeBase64(std::span<const std::uint8_t> bytes) {
  initialiseSodium();
  // The length counts a terminating zero: one byte needs 5 characters here and leaves 4, and empty
  // input ends as an empty string.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating zero
  return text;
}

void wipe(std::span<std::uint8_t> secret) {
  // Zeroes the caller's own buffer and keeps its size; copies held elsewhere are not reached.
  sodium_memzero(secret.data(), secret.size());
}

}  // namespace platform
