#pragma once
// A network of the test's own (Linux; linux/isolated_network.cpp): the calling thread, and
// every thread it starts from then on, leaves the machine's network for a namespace in which
// only loopback exists. Addresses that stand for hosts elsewhere can be put on loopback there,
// names given to them, and a certificate trusted in place of the system's roots, so that
// requests to made-up hosts are served by the test and no packet leaves the machine.

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct IsolatedNetwork {
  std::vector<std::string> addresses;  // IPv4 addresses to add to loopback
  std::string hosts;                   // the hosts file (/etc/hosts) while isolated
  // A PEM file to trust in place of the roots in rootCertificates (the file the HTTP library
  // reads them from), or empty.
  std::string trustedCertificate;
  std::string rootCertificates;
};

// Enters the isolation: a network namespace and a mount namespace of the thread's own (the
// hosts file and the certificates are bind mounts that nobody else sees). Needs root, or user
// namespaces and a process that has no other thread yet. The error says why it cannot be had.
std::optional<std::string> enterIsolatedNetwork(const IsolatedNetwork& network);

}  // namespace testing_support
