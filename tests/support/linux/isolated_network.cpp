/*
 * Moves the calling thread into fresh network and mount namespaces, then fills them: loopback is
 * brought up with the extra addresses, and the hosts file and root certificates are covered by
 * bind mounts. enterIsolatedNetwork runs these steps in a fixed order and returns the first error
 * text, or nullopt when all succeeded. The namespaces have to come first, since the later steps
 * would otherwise act on the machine's own network and mounts. Steps already taken are not undone
 * on an error.
 */
#include "tests/support/isolated_network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

namespace testing_support {

namespace {

// Describes the current errno, so it belongs directly after the call that failed.
std::string failed(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// The flush makes a refused write show up in the result: the kernel judges text for a /proc file
// only when the buffer is really written.
bool writeTo(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// New network and mount namespaces for the calling thread: as root directly, otherwise inside a
// user namespace of its own in which the process is root.
std::optional<std::string> leaveTheMachinesNamespaces() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0) return std::nullopt;
  // Only missing privilege leads to the attempt with a user namespace; other errors are returned
  // as they are.
  if (errno != EPERM) return failed("unshare");
  // Read before the unshare, because in a user namespace without mappings these calls return the
  // overflow id instead of the real one.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0)
    return failed("unshare with a user namespace");
  // An unprivileged process may write gid_map only after setgroups is denied. Each map line holds
  // the inside id, the outside id and a count: uid 1000 gives "0 1000 1", which makes that user
  // root inside.
  if (!writeTo("/proc/self/setgroups", "deny") ||
      !writeTo("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !writeTo("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return failed("mapping the user");
  }
  return std::nullopt;
}

std::optional<std::string> bringUpLoopback(const std::vector<std::string>& addresses) {
  int control = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (control < 0) return failed("socket");
  std::optional<std::string> error;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The present flags are fetched first so that IFF_UP is added to them instead of replacing them.
  if (::ioctl(control, SIOCGIFFLAGS, &request) != 0) error = failed("reading loopback's flags");
  request.ifr_flags |= IFF_UP;
  if (!error && ::ioctl(control, SIOCSIFFLAGS, &request) != 0) error = failed("loopback up");
  for (std::size_t i = 0; !error && i < addresses.size(); ++i) {
    ifreq alias{};
    // Each address gets a label of its own, lo:1, lo:2 and so on, because setting an address on a
    // label already in use would replace the one there.
    std::strncpy(alias.ifr_name, ("lo:" + std::to_string(i + 1)).c_str(), IFNAMSIZ - 1);
    auto* address = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    address->sin_family = AF_INET;
    if (::inet_pton(AF_INET, addresses[i].c_str(), &address->sin_addr) != 1 ||
        ::ioctl(control, SIOCSIFADDR, &alias) != 0) {
      error = failed("adding " + addresses[i] + " to loopback");
    }
  }
  ::close(control);
  return error;
}

// Puts text in place of the file at target, for this mount namespace only.
std::optional<std::string> bindText(const std::string& text, const std::string& target) {
  namespace fs = std::filesystem;
  const fs::path source =
      fs::temp_directory_path() / ("kestrel-bind-" + std::to_string(std::random_device{}()));
  if (!writeTo(source, text)) return failed("writing " + source.string());
  // A bind mount needs an existing target, so this covers a file that is already there and cannot
  // create one.
  int made = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr);
  std::optional<std::string> error;
  if (made != 0) error = failed("mounting over " + target);
  std::error_code ignored;
  fs::remove(source, ignored);  // the mount keeps the file
  return error;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::optional<std::string> enterIsolatedNetwork(const IsolatedNetwork& network) {
  if (auto error = leaveTheMachinesNamespaces()) return error;
  // Mounts made from here on stay in this namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failed("making the mounts private");
  if (auto error = bringUpLoopback(network.addresses)) return error;
  if (!network.hosts.empty()) {
    if (auto error = bindText(network.hosts, "/etc/hosts")) return error;
  }
  if (!network.trustedCertificate.empty()) {
    if (network.rootCertificates.empty()) return "no file of root certificates to replace";
    // The certificate is copied as text, like the hosts file, so an empty or unreadable file is
    // refused here instead of being mounted as an empty set of roots.
    std::string certificate = fileText(network.trustedCertificate);
    if (certificate.empty()) return "no certificate in " + network.trustedCertificate;
    if (auto error = bindText(certificate, network.rootCertificates)) return error;
  }
  return std::nullopt;
}

}  // namespace testing_support
