#include "tests/support/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support::sockets {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<unsigned short>(port));
  return address;
}

}  // namespace

Socket listenOnLoopback(int& port) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 16);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return listener;
}

Socket accept(Socket listener) {
  return ::accept(static_cast<int>(listener), nullptr, nullptr);
}

Socket connectToLoopback(int port) {
  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(port);
  ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return socket;
}

long receive(Socket socket, char* data, std::size_t size) {
  return ::recv(static_cast<int>(socket), data, size, 0);
}

long send(Socket socket, const char* data, std::size_t size) {
  // a client that hung up is a failed send, not a signal that ends the test program
  return ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
}

void resetOnClose(Socket socket) {
  linger abortive{};
  abortive.l_onoff = 1;
  abortive.l_linger = 0;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

void close(Socket socket) {
  ::close(static_cast<int>(socket));
}

}  // namespace testing_support::sockets
