/*
 * Computes SHA-256 digests with the system's BCrypt library: each object holds one hash, fed by
 * update() in as many pieces as the caller likes and closed by finish().
 */
#include <windows.h>
// after windows.h, which it needs
#include <bcrypt.h>

#include "platform/sha256.h"

namespace platform {

namespace {

// One provider for the process; BCrypt allows hashes from several threads to share it.
BCRYPT_ALG_HANDLE sha256Provider() {
  // Opened on first use, by one thread even if several arrive together, and kept open until the
  // process ends.
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return handle;
  }();
  return provider;
}

}  // namespace

struct SHA256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
  }
};

SHA256::SHA256() : state_(std::make_unique<State>()) {
  BCryptCreateHash(sha256Provider(), &state_->hash, nullptr, 0, nullptr, 0, 0);
}

SHA256::~SHA256() = default;

void SHA256::update(std::span<const std::byte> data) {
  while (!data.empty()) {
    // BCrypt takes a 32-bit length, so 3 GiB goes in as three pieces of 1 GiB.
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30));
    BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<std::byte*>(data.data())),
                   chunk, 0);
    data = data.subspan(chunk);
  }
}

// Ends the hash: the object takes no more data afterwards.
SHA256Digest SHA256::finish() {
  SHA256Digest digest{};
  BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  return digest;
}

}  // namespace platform
