#pragma once
// A patch server on loopback inside the test process: the file list at the launcher's path
// and the files it names, served by cpp-httplib.

// A pass opens up to eight connections at once. With cpp-httplib's backlog of 5 the seventh
// connect can wait for the kernel's one-second SYN retry. The Windows build compiles
// cpp-httplib with this backlog (cmake/dependencies.cmake: Windows keeps the backlog of the
// first listen()); Debian's library has 5 built in, so the constructor below listens again
// with more.
#define CPPHTTPLIB_LISTEN_BACKLOG 64
#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/file_list.h"
#include "platform/sha256.h"

namespace testing_support {

inline std::string sha256Of(const std::string& content) {
  platform::SHA256 digest;
  digest.update(std::as_bytes(std::span(content.data(), content.size())));
  return platform::hexDigest(digest.finish());
}

struct ListedFile {
  std::string name;
  std::string path;
  std::string content;      // what the server sends
  std::string sha256 = "";  // empty: the digest of content
  std::string url = "";     // empty: served by this server under /files/<name>
  std::optional<std::uint64_t> size = std::nullopt;  // "size" in the list
};

// The files with "size" in the list wherever it is not given: the content's length, as
// kestrel-publish lists it (lists signed with a key must give every entry's size).
inline std::vector<ListedFile> withSizes(std::vector<ListedFile> files) {
  for (ListedFile& file : files) {
    if (!file.size) file.size = file.content.size();
  }
  return files;
}

class PatchServer {
 public:
  static constexpr const char listPath[] = "/patch/launcher/filelist.json";

  PatchServer() {
    // one request per connection: a connection kept open would hold stop() for its timeout
    http.set_keep_alive_max_count(1);
    // Every path goes through one table, so a test may serve a path again with new content.
    http.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        requested_.push_back(request.path);
        auto found = routes_.find(request.path);
        if (found == routes_.end()) {
          response.status = 404;
          response.set_content("<html><body>404 Not Found</body></html>", "text/html");
          return;
        }
        handler = found->second;
      }
      handler(request, response);
    });
    http.set_socket_options([this](socket_t socket) {
      httplib::default_socket_options(socket);
      listening_ = socket;
    });
    port_ = http.bind_to_any_port("127.0.0.1");
#ifndef _WIN32
    ::listen(listening_, CPPHTTPLIB_LISTEN_BACKLOG);  // Linux takes the new backlog
#endif
    thread_ = std::thread([this] { http.listen_after_bind(); });
    // stop() before the accept loop has started would be lost, and the join would hang
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~PatchServer() {
    http.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string listURL() const {
    return url(listPath);
  }

  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  void route(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(handler);
  }

  void serve(const std::string& path, const std::string& body, int status = 200) {
    route(path, [body, status](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content(body, "application/octet-stream");
    });
  }

  // Every path asked for so far, in order.
  std::vector<std::string> requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }

  // Publishes the list and serves each file's content; returns the list as served.
  std::string publish(std::vector<ListedFile> files) {
    engine::FileList list;
    for (ListedFile& file : files) {
      if (file.url.empty()) {
        file.url = engine::fileURL(url("/files"), file.name);
        serve("/files/" + file.name, file.content);
      }
      if (file.sha256.empty()) file.sha256 = sha256Of(file.content);
      list.Files.push_back({file.name, file.url, file.path, file.sha256, file.size});
    }
    std::string text = engine::encodeFileList(list);
    serve(listPath, text);
    return text;
  }

  httplib::Server http;

 private:
  std::mutex mutex_;
  std::map<std::string, Handler> routes_;
  std::vector<std::string> requested_;
  int port_ = 0;
  std::thread thread_;
  socket_t listening_ = INVALID_SOCKET;
};

}  // namespace testing_support
