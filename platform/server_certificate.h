#pragma once
// The https server's certificate, checked on the connection that a transfer has set up or
// reused, before the request goes out. Internal to platform/.
//
// With OpenSSL (Linux) curl checks it during the handshake, and nothing is left to do here. On
// Windows Schannel is asked to check it during the handshake too, but Wine's Schannel (players
// run the Windows build under Wine and Proton) never does: so the chain is checked here with
// the system's chain engine, which Windows and Wine both have, whatever Schannel did.

#include <optional>
#include <string>

typedef void CURL;

namespace platform {

// The problem with the certificate of the server named host (as the URL names it) on the
// transfer's connection, as "SSL certificate problem: <the system's text>"; nothing when
// a root the system trusts vouches for it, for that name, for server authentication.
// Revocation is checked where the certificates say how, and a certificate found revoked
// fails; revocation that cannot be checked (no answer, no revocation information) does not.
std::optional<std::string> serverCertificateProblem(CURL* curl, const std::string& host);

}  // namespace platform
