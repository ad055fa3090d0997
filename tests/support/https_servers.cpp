/*
 * Starts the server script once per program, waits for the file in which it reports its ports, and
 * builds URLs from them. The constructor runs start() first and asks for the root to be trusted
 * only if that left failure_ empty, because root.pem comes from the same folder. After the launch
 * the two sides talk through files in that folder: servers.json is read, while served content and
 * the stop file are written.
 */
#include "tests/support/https_servers.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// In the order of HTTPSServers::Server, whose values index ports_; the names are also the keys
// looked up in servers.json.
constexpr const char* serverNames[] = {"selfSigned", "trusted", "otherName"};

std::string readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

HTTPSServers& HTTPSServers::shared() {
  // Ends with the program: its destructor stops the servers and takes the root back.
  static HTTPSServers servers;
  return servers;
}

HTTPSServers::HTTPSServers() {
  start();
  if (failure_.empty()) {
    trustedRoot_ = https_servers_system::trustRoot(readWhole(fs::path(folder_) / "root.pem"));
  }
}

HTTPSServers::~HTTPSServers() {
  trustedRoot_.reset();
  std::ofstream(fs::path(folder_) / "stop");
}

void HTTPSServers::start() {
  fs::path parent = fs::temp_directory_path();
  std::string name = "kestrel-https-" + std::to_string(std::random_device{}());
  folder_ = (parent / name).string();
  const std::string script = KESTREL_SOURCE_DIR "/tests/support/https_servers.py";
  if (!https_servers_system::startScript(script, parent, name)) {
    failure_ = "python3 could not be started";
    return;
  }
  const fs::path told = fs::path(folder_) / "servers.json";
  // Polls every 20 ms for at most 30 s. After a timeout readWhole gives an empty text, no port is
  // found and failure_ is set below.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !fs::exists(told) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string ports = readWhole(told);
  for (int i = 0; i < 3; ++i) {
    std::smatch found;
    std::regex port("\"" + std::string(serverNames[i]) + "\": ([0-9]+)");
    // An entry such as "trusted": 40123 stores 40123. A name without a match leaves its port at 0,
    // which counts as a failure to start.
    if (std::regex_search(ports, found, port)) ports_[i] = std::stoi(found[1].str());
    if (ports_[i] == 0) failure_ = "no servers after 30 s (is openssl installed?)";
  }
}

std::string HTTPSServers::url(Server server, const std::string& path,
                              const std::string& host) const {
  return "https://" + host + ":" + std::to_string(ports_[static_cast<int>(server)]) + path;
}

void HTTPSServers::serve(const std::string& name, const std::string& content) const {
  std::ofstream(fs::path(folder_) / "www" / name, std::ios::binary) << content;
}

}  // namespace testing_support
