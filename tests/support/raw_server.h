#pragma once
// A loopback TCP server that answers every connection with bytes a test writes by hand: for
// status lines and broken answers that a well-behaved HTTP server will not produce.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class RawConnection {
 public:
  explicit RawConnection(long long socket) : socket_(socket) {}
  // A connection of a server that stops: its socket is non-blocking, and reading and writing
  // give up once `stopping` turns true, whatever the client does meanwhile.
  RawConnection(long long socket, const std::atomic<bool>& stopping)
      : socket_(socket), stopping_(&stopping) {}
  // The request's head, up to the blank line.
  std::string readRequest();
  bool send(const std::string& bytes);
  // A 200 answer with a chunked body: start, then `length` bytes of filler, then end, stopping
  // early when the client hangs up. Returns how many bytes of the body were sent.
  std::size_t sendLongBody(const std::string& start, char filler, std::size_t length,
                           const std::string& end);
  // Ends the connection with a reset (RST) instead of an orderly close when it is closed.
  void resetOnClose();

 private:
  // As sockets::receive and send, waiting for the client in turns of a fraction of a second,
  // until the server stops.
  long receive(char* data, std::size_t size);
  long sendSome(const char* data, std::size_t size);
  bool goesOn(bool writing);

  long long socket_;
  const std::atomic<bool>* stopping_ = nullptr;
};

class RawServer {
 public:
  // handler runs once per connection on the server's thread; the connection closes after it.
  // The server listens on 127.0.0.1, or on the IPv4 address given (and port, 0: any free one).
  explicit RawServer(std::function<void(RawConnection&)> handler,
                     const std::string& address = "127.0.0.1", int port = 0);
  ~RawServer();
  int port() const { return port_; }
  std::string url(const std::string& path) const;

 private:
  void serve();
  std::function<void(RawConnection&)> handler_;
  long long listener_ = -1;
  std::string address_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The same with a thread for each connection, so that connections are served side by side (a
// server that keeps its connections and holds answers) on 127.0.0.1. stop() stops accepting and
// waits for every connection's handler: the owner calls it, after releasing whatever the
// handlers wait for, before what they use goes. A handler that reads or writes then gives up,
// so a client that keeps its connection open without reading the answer, or without sending a
// request, cannot hold stop() (the client may be the test itself, waiting for stop()).
class ThreadedRawServer {
 public:
  explicit ThreadedRawServer(std::function<void(RawConnection&)> handler);
  ~ThreadedRawServer();
  void stop();
  // Waits until every connection made so far has been served: what a client's requests of
  // before (cancelled ones among them, whose connections the server may take only now) do to
  // the handlers has happened. The handlers must not be waiting for anything meanwhile.
  void settle();
  std::string url(const std::string& path) const;

 private:
  std::function<void(RawConnection&)> handler_;
  long long listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable served_;
  std::size_t serving_ = 0;  // connections taken whose handler has not returned
  std::vector<std::thread> connections_;
};

}  // namespace testing_support
