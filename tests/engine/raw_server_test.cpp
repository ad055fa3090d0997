// The loopback server with a thread for each connection stops whatever its clients do: the
// tests that own one wait for its stop at their end, and a client left holding a connection
// (the test's own, or a transfer that was cancelled without its socket closing yet), or one that
// went away in the middle of an answer, must not keep the test from ending.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "tests/support/raw_server.h"
#include "tests/support/sockets.h"

using namespace testing_support;

TEST(ThreadedRawServer, StopsWhileAClientHoldsItsConnectionOpen) {
  struct Case {
    const char* name;
    bool sendsRequest;  // else it connects and sends nothing
    bool resets;        // reads the answer's first bytes, then resets the connection
  };
  for (const Case& c :
       {Case{"a client that never sends its request", false, false},
        Case{"a client that reads none of the answer", true, false},
        Case{"a client that reads a little and resets the connection", true, true}}) {
    SCOPED_TRACE(c.name);
    constexpr std::size_t answerBytes = std::size_t{64} << 20;  // far past the sockets' buffers
    std::promise<void> reached;
    std::string head;
    std::atomic<std::size_t> sent{0};
    auto server = std::make_unique<ThreadedRawServer>([&](RawConnection& connection) {
      if (!c.sendsRequest) reached.set_value();
      head = connection.readRequest();
      if (head.empty()) return;
      reached.set_value();
      sent = connection.sendLongBody("", 'x', answerBytes, "");
    });
    std::string url = server->url("/");
    int port = std::stoi(url.substr(url.rfind(':') + 1));
    sockets::Socket client = sockets::connectTo("127.0.0.1", port);
    if (c.sendsRequest) {
      const std::string request = "GET / HTTP/1.1\r\nHost: here\r\n\r\n";
      ASSERT_EQ(sockets::send(client, request.data(), request.size()),
                static_cast<long>(request.size()));
    }
    reached.get_future().wait();
    if (c.resets) {
      char first[4096];
      ASSERT_GT(sockets::receive(client, first, sizeof first), 0);
      sockets::resetOnClose(client);
      sockets::close(client);
    }
    // Otherwise the client stays as it is, connected, until the server has stopped.
    server->stop();
    if (!c.resets) sockets::close(client);
    EXPECT_EQ(head.empty(), !c.sendsRequest);
    EXPECT_LT(sent.load(), answerBytes);
  }
}
