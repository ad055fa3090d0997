// The loopback server with a thread for each connection stops whatever its clients do: the
// tests that own one wait for its stop at their end, and a client left holding a connection
// (the test's own, or a transfer that was cancelled without its socket closing yet) must not
// keep the test from ending.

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
  };
  for (const Case& c : {Case{"a client that never sends its request", false},
                        Case{"a client that reads none of the answer", true}}) {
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
    // The client stays as it is, connected, until the server has stopped.
    server->stop();
    sockets::close(client);
    EXPECT_EQ(head.empty(), !c.sendsRequest);
    EXPECT_LT(sent.load(), answerBytes);
  }
}
