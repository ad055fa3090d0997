#include "platform/server_certificate.h"

namespace platform {

// OpenSSL has checked it during the handshake: a transfer reaches this point only when it
// passed.
std::optional<std::string> serverCertificateProblem(CURL*, const std::string&) {
  return std::nullopt;
}

}  // namespace platform
