/*
 * Carries the tests' socket calls over to Winsock, passing handles around as plain integers. Both
 * ways of creating a socket, listenOn() and connectTo(), build their address first, and that step
 * starts Winsock; the remaining calls take a socket that already exists.
 */
#include "tests/support/sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace testing_support::sockets {

namespace {

// The static's initializer runs once, even with several threads calling, so a caller must come
// here before its first ::socket call, not after it.
sockaddr_in addressOf(const std::string& host, int port) {
  // Winsock needs starting once per process before its first socket.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  address.sin_port = htons(static_cast<unsigned short>(port));
  return address;
}

SOCKET handle(Socket socket) {
  return static_cast<SOCKET>(socket);
}

}  // namespace

Socket listenOn(const std::string& host, int& port) {
  sockaddr_in address = addressOf(host, port);
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 16);
  // Goes in as the room for the address and comes back as its length. The call overwrites address
  // with the bound one, so a requested port 0 becomes the real port below.
  int length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return static_cast<Socket>(listener);
}

Socket accept(Socket listener) {
  return static_cast<Socket>(::accept(handle(listener), nullptr, nullptr));
}

bool ready(Socket socket) {
  fd_set watched;
  FD_ZERO(&watched);
  FD_SET(handle(socket), &watched);
  // A zero time limit makes select a poll. Its first argument is ignored by Winsock, and a
  // negative result, an error, counts as not ready.
  timeval now{};
  return ::select(0, &watched, nullptr, nullptr, &now) > 0;
}

Socket connectTo(const std::string& host, int port) {
  sockaddr_in address = addressOf(host, port);
  SOCKET socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return static_cast<Socket>(socket);
}

// The size is narrowed to int for Winsock, so it must fit in one.
long receive(Socket socket, char* data, std::size_t size) {
  return ::recv(handle(socket), data, static_cast<int>(size), 0);
}

long send(Socket socket, const char* data, std::size_t size) {
  return ::send(handle(socket), data, static_cast<int>(size), 0);
}

void resetOnClose(Socket socket) {
  // Lingering switched on with a time of zero makes the later closesocket drop unsent data and
  // send the reset; nothing is sent here.
  linger abortive{};
  abortive.l_onoff = 1;
  abortive.l_linger = 0;
  ::setsockopt(handle(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
               sizeof abortive);
}

void setNonBlocking(Socket socket) {
  u_long on = 1;
  ::ioctlsocket(handle(socket), static_cast<long>(static_cast<unsigned long>(FIONBIO)), &on);
}

// Winsock keeps the last error per thread, so ask on the same thread directly after the call that
// failed, before another socket call replaces it.
bool wouldBlock() {
  return ::WSAGetLastError() == WSAEWOULDBLOCK;
}

void waitFor(Socket socket, bool writing, int milliseconds) {
  fd_set watched, failed;
  FD_ZERO(&watched);
  FD_ZERO(&failed);
  FD_SET(handle(socket), &watched);
  // Winsock reports a failed non-blocking connect in this set and not as writable, so without it a
  // wait for writing could sit out its whole limit.
  FD_SET(handle(socket), &failed);
  // Split into seconds and microseconds: 1500 ms gives 1 and 500000. A negative time is not used,
  // since select then gets no limit at all.
  timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
  ::select(0, writing ? nullptr : &watched, writing ? &watched : nullptr, &failed,
           milliseconds < 0 ? nullptr : &limit);
}

void close(Socket socket) {
  ::closesocket(handle(socket));
}

}  // namespace testing_support::sockets
