#pragma once
// https servers on loopback for the engine's tests: tests/support/https_servers.py in a process
// of its own (the Windows build's tests start it under Wine, which runs Unix programs), with a
// root certificate and server certificates made when it starts.

#include <filesystem>
#include <memory>
#include <string>

namespace testing_support {

// What differs between systems, in posix/ and win32/.
namespace https_servers_system {
// Starts python3 with the script and the name of a folder in parent as its arguments, in
// parent, without waiting for it. (Under Wine it is the Unix python3, which Wine starts as a
// Unix program, in the Unix twin of parent.)
bool startScript(const std::string& script, const std::filesystem::path& parent,
                 const std::string& name);
// Adds the root certificate (PEM) to the trusted roots of the system's https checks where tests
// may change them: the Windows machine's (under Wine the test prefix's). What it returns takes
// the root back when it goes; nothing where the roots are not ours to change (Linux: the
// machine's own file).
std::shared_ptr<void> trustRoot(const std::string& pem);
}  // namespace https_servers_system

class HTTPSServers {
 public:
  enum class Server {
    selfSigned,  // for 127.0.0.1, vouched for by nobody
    trusted,     // for 127.0.0.1 and localhost, vouched for by the servers' own root
    otherName,   // vouched for by that root, but for another name
  };

  // Started by the first call, in a temporary folder; they serve until the program ends. On
  // Windows the first call also adds their root to the machine's trusted roots (under Wine: the
  // test prefix's) until the program ends; call it before the first https request of the
  // program, since the system's chain engine reads the trusted roots once.
  static HTTPSServers& shared();

  // Why the servers are not running; empty when they are.
  const std::string& failure() const { return failure_; }
  // Whether the system's trusted roots hold the servers' root. Never on Linux, where they are
  // the machine's own file.
  bool rootTrusted() const { return trustedRoot_ != nullptr; }

  // The URL of a file on one of the servers; host "127.0.0.1" unless another is given.
  std::string url(Server server, const std::string& path,
                  const std::string& host = "127.0.0.1") const;
  // Every server answers GET /name with content from now on.
  void serve(const std::string& name, const std::string& content) const;

  HTTPSServers(const HTTPSServers&) = delete;
  HTTPSServers& operator=(const HTTPSServers&) = delete;

 private:
  HTTPSServers();
  ~HTTPSServers();
  void start();

  std::string folder_;  // as this program names it
  std::string failure_;
  int ports_[3] = {};
  std::shared_ptr<void> trustedRoot_;
};

}  // namespace testing_support
