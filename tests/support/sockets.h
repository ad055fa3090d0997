#pragma once
// The few socket calls the tests' raw loopback servers make, as one set on every system
// (posix/sockets.cpp, win32/sockets.cpp).

#include <cstddef>
#include <string>

namespace testing_support::sockets {

using Socket = long long;

// A socket listening on the IPv4 address at port, or at one the system picks when port is 0;
// port is set to the one it listens at.
Socket listenOn(const std::string& address, int& port);
Socket accept(Socket listener);
// Whether a connection waits to be accepted on a listener, or bytes or an end wait to be read
// on a connection, looked at without waiting.
bool ready(Socket socket);
Socket connectTo(const std::string& address, int port);
// As recv and send: the bytes moved; 0 or less once the connection is done or broken.
long receive(Socket socket, char* data, std::size_t size);
long send(Socket socket, const char* data, std::size_t size);
// A close of this socket sends a reset (RST) instead of an orderly end.
void resetOnClose(Socket socket);
// Calls on the socket return at once from here on: receive and send give a negative count and
// wouldBlock() is true when they would have waited.
void setNonBlocking(Socket socket);
bool wouldBlock();
// Waits until the socket can be read (or written, or it has ended), at most `milliseconds`
// (no limit when negative).
void waitFor(Socket socket, bool writing, int milliseconds);
void close(Socket socket);

}  // namespace testing_support::sockets
