// <windows.h> comes first: the other system headers depend on it.
#include <windows.h>

#include <wincrypt.h>
#include <ws2tcpip.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <utility>

#include "platform/errors.h"
#include "platform/server_certificate.h"
#include "platform/win32/wide.h"

namespace platform {

namespace {

// The policy's flags for checks to leave out, as <wininet.h> defines them.
constexpr DWORD ignoreRevocation = 0x00000080;    // SECURITY_FLAG_IGNORE_REVOCATION
constexpr DWORD ignoreNameMismatch = 0x00001000;  // SECURITY_FLAG_IGNORE_CERT_CN_INVALID

// What went wrong, in words of our own for the usual verdicts: Wine has no system texts for
// these codes, and so they read the same on Windows and under Wine.
std::string problem(DWORD code) {
  static constexpr std::pair<HRESULT, const char*> ours[] = {
      {CERT_E_UNTRUSTEDROOT, "the certificate chain ends in a root that is not trusted"},
      {CERT_E_CHAINING, "the certificate chain does not reach a trusted root"},
      {CERT_E_EXPIRED, "the certificate has expired or is not yet valid"},
      {CERT_E_CN_NO_MATCH, "the certificate does not name this server"},
      {CERT_E_WRONG_USAGE, "the certificate is not for server authentication"},
      {CRYPT_E_REVOKED, "the certificate has been revoked"},
      {TRUST_E_CERT_SIGNATURE, "a signature in the certificate chain is not valid"},
  };
  for (const auto& [known, text] : ours) {
    if (static_cast<HRESULT>(code) == known) return std::string("SSL certificate problem: ") + text;
  }
  return "SSL certificate problem: " + systemMessage(static_cast<int>(code));
}

struct FreeCertificate {
  void operator()(const CERT_CONTEXT* certificate) const {
    CertFreeCertificateContext(certificate);
  }
};
struct FreeChain {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, FreeCertificate>;
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, FreeChain>;

// The certificate the server sent, with the others it sent in its store.
Certificate serverCertificate(CURL* curl) {
  curl_tlssessioninfo* session = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || !session ||
      session->backend != CURLSSLBACKEND_SCHANNEL || !session->internals) {
    return nullptr;
  }
  PCCERT_CONTEXT certificate = nullptr;
  auto* context = static_cast<CtxtHandle*>(session->internals);
  if (QueryContextAttributesW(context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate) != SEC_E_OK) {
    return nullptr;
  }
  return Certificate(certificate);
}

// An IP address as the URL writes it (an IPv6 one in brackets), in network order; empty for a
// host name.
std::string addressBytes(const std::string& host) {
  std::string bare =
      host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  in_addr v4;
  if (InetPtonA(AF_INET, bare.c_str(), &v4) == 1)
    return std::string(reinterpret_cast<char*>(&v4), 4);
  in6_addr v6;
  if (InetPtonA(AF_INET6, bare.c_str(), &v6) == 1) {
    return std::string(reinterpret_cast<char*>(&v6), 16);
  }
  return {};
}

// Whether the certificate names the address among its subject alternative names. The SSL
// policy matches host names only (Wine's never matches an address), so addresses are matched
// here, as OpenSSL matches them.
bool namesAddress(const CERT_CONTEXT& certificate, const std::string& address) {
  const CERT_INFO& info = *certificate.pCertInfo;
  const CERT_EXTENSION* names =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info.cExtension, info.rgExtension);
  if (!names) return false;
  CERT_ALT_NAME_INFO* decoded = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, names->Value.pbData,
                           names->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded,
                           &size)) {
    return false;
  }
  bool found = false;
  for (DWORD i = 0; i < decoded->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = decoded->rgAltEntry[i];
    found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
            entry.IPAddress.cbData == address.size() &&
            std::memcmp(entry.IPAddress.pbData, address.data(), address.size()) == 0;
  }
  LocalFree(decoded);
  return found;
}

std::optional<std::string> checkChain(const CERT_CONTEXT& certificate, const std::string& host) {
  LPSTR serverAuthentication[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA request{};
  request.cbSize = sizeof request;
  request.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  request.RequestedUsage.Usage.cUsageIdentifier = 1;
  request.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuthentication;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  // The default chain engine: the trusted roots of the user and of the machine.
  if (!CertGetCertificateChain(nullptr, &certificate, nullptr, certificate.hCertStore, &request,
                               CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT, nullptr, &built)) {
    return problem(GetLastError());
  }
  Chain chain(built);
  // Revocation at best effort: the policy below leaves it out, and only a certificate known to
  // be revoked fails.
  if (chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_REVOKED) {
    return problem(static_cast<DWORD>(CRYPT_E_REVOKED));
  }
  std::string address = addressBytes(host);
  std::wstring serverName = win32::widen(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA server{};
  server.cbSize = sizeof server;
  server.dwAuthType = AUTHTYPE_SERVER;
  server.fdwChecks = ignoreRevocation | (address.empty() ? 0 : ignoreNameMismatch);
  server.pwszServerName = serverName.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &server;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return problem(GetLastError());
  }
  if (status.dwError != 0) return problem(status.dwError);
  if (!address.empty() && !namesAddress(certificate, address)) {
    return problem(static_cast<DWORD>(CERT_E_CN_NO_MATCH));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> serverCertificateProblem(CURL* curl, const std::string& host) {
  Certificate certificate = serverCertificate(curl);
  if (!certificate) return "SSL certificate problem: the server's certificate cannot be read";
  return checkChain(*certificate, host);
}

}  // namespace platform
