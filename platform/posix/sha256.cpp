/*
 * Computes SHA-256 with one OpenSSL context per object, set up by the constructor, fed by update()
 * and closed by finish().
 */
#include <openssl/evp.h>

#include "platform/sha256.h"

namespace platform {

struct SHA256::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(context); }
};

SHA256::SHA256() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr);
}

// Defaulted here, where State is complete, since unique_ptr cannot delete an incomplete type.
SHA256::~SHA256() = default;

void SHA256::update(std::span<const std::byte> data) {
  EVP_DigestUpdate(state_->context, data.data(), data.size());
}

SHA256Digest SHA256::finish() {
  SHA256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, digest.data(), &length);
  return digest;
}

}  // namespace platform
