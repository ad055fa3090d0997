/*
 * Gives the tests IPv4 TCP sockets through the POSIX calls, each socket being a plain descriptor.
 * A listener comes from listenOn and its clients from accept, while connectTo makes the other end.
 * On a non-blocking socket, a failed call is followed by wouldBlock, then waitFor, then another
 * try.
 */
#include "tests/support/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testing_support::sockets {

namespace {

sockaddr_in addressOf(const std::string& host, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  address.sin_port = htons(static_cast<unsigned short>(port));
  return address;
}

}  // namespace

// The port is read and written: given 0, the system picks a free one, and the number getsockname
// reports replaces it for the caller.
Socket listenOn(const std::string& host, int& port) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = addressOf(host, port);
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

// The zero timeout makes this a question, not a wait; for a listener, true means that a connection
// can be accepted.
bool ready(Socket socket) {
  pollfd watched{static_cast<int>(socket), POLLIN, 0};
  return ::poll(&watched, 1, 0) > 0;
}

Socket connectTo(const std::string& host, int port) {
  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = addressOf(host, port);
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
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
  linger abortive{};
  abortive.l_onoff = 1;
  abortive.l_linger = 0;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

void setNonBlocking(Socket socket) {
  int flags = ::fcntl(static_cast<int>(socket), F_GETFL, 0);
  ::fcntl(static_cast<int>(socket), F_SETFL, flags | O_NONBLOCK);
}

// Reads errno, so it must come right after the failed call, before another one changes it. An
// interrupted call counts as well, since it can simply be repeated.
bool wouldBlock() {
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// A negative time waits without limit. The outcome is not reported, so the caller has to try its
// call again.
void waitFor(Socket socket, bool writing, int milliseconds) {
  pollfd watched{static_cast<int>(socket), static_cast<short>(writing ? POLLOUT : POLLIN), 0};
  ::poll(&watched, 1, milliseconds);
}

void close(Socket socket) {
  ::close(static_cast<int>(socket));
}

}  // namespace testing_support::sockets
