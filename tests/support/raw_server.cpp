#include "tests/support/raw_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using socket_t = SOCKET;
#define CLOSE_SOCKET closesocket
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
using socket_t = int;
#define CLOSE_SOCKET ::close
#endif

namespace testing_support {

std::string RawConnection::readRequest() {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    int n = ::recv(static_cast<socket_t>(socket_), &c, 1, 0);
    if (n <= 0) break;
    head += c;
  }
  return head;
}

bool RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    int n = ::send(static_cast<socket_t>(socket_), bytes.data() + sent,
                   static_cast<int>(bytes.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void RawConnection::resetOnClose() {
  linger abortive{};
  abortive.l_onoff = 1;
  abortive.l_linger = 0;
  ::setsockopt(static_cast<socket_t>(socket_), SOL_SOCKET, SO_LINGER,
               reinterpret_cast<const char*>(&abortive), sizeof abortive);
}

RawServer::RawServer(std::function<void(RawConnection&)> handler) : handler_(std::move(handler)) {
#ifdef _WIN32
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
#endif
  socket_t listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 16);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  listener_ = static_cast<long long>(listener);
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  // wake the accept with a connection of our own
  socket_t poke = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<unsigned short>(port_));
  ::connect(poke, reinterpret_cast<sockaddr*>(&address), sizeof address);
  thread_.join();
  CLOSE_SOCKET(poke);
  CLOSE_SOCKET(static_cast<socket_t>(listener_));
}

std::string RawServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RawServer::serve() {
  for (;;) {
    socket_t client = ::accept(static_cast<socket_t>(listener_), nullptr, nullptr);
    if (stopping_) {
      CLOSE_SOCKET(client);
      return;
    }
    RawConnection connection(static_cast<long long>(client));
    handler_(connection);
    CLOSE_SOCKET(client);
  }
}

}  // namespace testing_support
