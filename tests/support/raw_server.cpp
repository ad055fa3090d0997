#include "tests/support/raw_server.h"

#include "tests/support/sockets.h"

namespace testing_support {

std::string RawConnection::readRequest() {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (sockets::receive(socket_, &c, 1) <= 0) break;
    head += c;
  }
  return head;
}

bool RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    long n = sockets::send(socket_, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void RawConnection::resetOnClose() {
  sockets::resetOnClose(socket_);
}

RawServer::RawServer(std::function<void(RawConnection&)> handler) : handler_(std::move(handler)) {
  listener_ = sockets::listenOnLoopback(port_);
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  // wake the accept with a connection of our own
  sockets::Socket poke = sockets::connectToLoopback(port_);
  thread_.join();
  sockets::close(poke);
  sockets::close(listener_);
}

std::string RawServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RawServer::serve() {
  for (;;) {
    sockets::Socket client = sockets::accept(listener_);
    if (stopping_) {
      sockets::close(client);
      return;
    }
    RawConnection connection(client);
    handler_(connection);
    sockets::close(client);
  }
}

}  // namespace testing_support
