/*
 * Launches the server script with the python3 found on the PATH; the trusted roots are left alone,
 * so trustRoot returns an empty pointer.
 */
#include <spawn.h>

#include "tests/support/https_servers.h"

extern char** environ;

namespace testing_support::https_servers_system {

bool startScript(const std::string& script, const std::filesystem::path& parent,
                 const std::string& name) {
  std::string folder = (parent / name).string();
  const char* arguments[] = {"python3", script.c_str(), folder.c_str(), nullptr};
  pid_t pid = 0;
  // A result of 0 says that the process was spawned, not that the script succeeds.
  return posix_spawnp(&pid, "python3", nullptr, nullptr, const_cast<char**>(arguments), environ) ==
         0;
}

std::shared_ptr<void> trustRoot(const std::string&) {
  return nullptr;
}

}  // namespace testing_support::https_servers_system
