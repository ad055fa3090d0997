#include <openssl/evp.h>

#include "platform/sha256.h"

namespace platform {

struct SHA256::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(context); }
};

namespace {

// Fetched once: OpenSSL 3 otherwise looks the algorithm up again for every digest, under a
// lock that every thread shares; that is about a tenth of the cost of a 4 KiB file's digest,
// more when threads digest side by side.
const EVP_MD* sha256Algorithm() {
  // process-wide state: listed in docs/architecture.md ("Process-wide state").
  static EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched ? fetched : EVP_sha256();
}

}  // namespace

SHA256::SHA256() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->context, sha256Algorithm(), nullptr);
}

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
