#include <windows.h>

#include <wincrypt.h>

#include "tests/support/https_servers.h"

namespace testing_support::https_servers_system {

bool startScript(const std::string& script, const std::filesystem::path& parent,
                 const std::string& name) {
  // Debian's Python by its full name: started as plain "python3", it would look itself up on
  // PATH and take the standard library of whichever python3 comes first there.
  std::wstring commandLine = L"/usr/bin/python3 \"" + std::filesystem::path(script).wstring() +
                             L"\" " + std::filesystem::path(name).wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(L"Z:\\usr\\bin\\python3", commandLine.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, parent.wstring().c_str(), &startup, &started)) {
    return false;
  }
  // A Unix program started by Wine comes without a process handle of its own.
  if (started.hProcess) CloseHandle(started.hProcess);
  if (started.hThread) CloseHandle(started.hThread);
  return true;
}

std::shared_ptr<void> trustRoot(const std::string& pem) {
  DWORD size = 0;
  // The first call only measures: it sets size to the decoded length, so that the second has a
  // buffer to fill.
  if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                            nullptr)) {
    return nullptr;
  }
  std::string der(size, '\0');
  CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER,
                       reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr);
  HCERTSTORE roots =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!roots) return nullptr;  // not ours to change (Windows without administrator rights)
  PCCERT_CONTEXT added = nullptr;
  bool trusted = CertAddEncodedCertificateToStore(roots, X509_ASN_ENCODING,
                                                  reinterpret_cast<const BYTE*>(der.data()), size,
                                                  CERT_STORE_ADD_REPLACE_EXISTING, &added);
  // The certificate context keeps what it needs of the store, so closing here leaves added usable
  // for the later delete.
  CertCloseStore(roots, 0);
  if (!trusted) return nullptr;
  // Deleting frees the context it is given.
  return std::shared_ptr<void>(const_cast<CERT_CONTEXT*>(added), [](void* root) {
    CertDeleteCertificateFromStore(static_cast<PCCERT_CONTEXT>(root));
  });
}

}  // namespace testing_support::https_servers_system
