#include "tests/support/raw_server.h"

#include <algorithm>
#include <cstdio>

#include "tests/support/sockets.h"

namespace testing_support {

namespace {

// How long a stopping server's connection may wait for its client before it looks again. A
// blocking send was not enough: under Wine, one to a client that had read a few bytes and then
// reset the connection was at times never woken, and the server's stop waited on it for ever;
// a send that would wait returns instead, and is tried again after a turn.
constexpr int turnMs = 100;

}  // namespace

bool RawConnection::goesOn(bool writing) {
  if (!stopping_ || !sockets::wouldBlock() || stopping_->load()) return false;
  sockets::waitFor(socket_, writing, turnMs);
  return true;
}

long RawConnection::receive(char* data, std::size_t size) {
  for (;;) {
    long n = sockets::receive(socket_, data, size);
    if (n >= 0 || !goesOn(false)) return n;
  }
}

long RawConnection::sendSome(const char* data, std::size_t size) {
  for (;;) {
    long n = sockets::send(socket_, data, size);
    if (n > 0 || !goesOn(true)) return n;
  }
}

std::string RawConnection::readRequest() {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (receive(&c, 1) <= 0) break;
    head += c;
  }
  return head;
}

bool RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    long n = sendSome(bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t RawConnection::sendLongBody(const std::string& start, char filler, std::size_t length,
                                        const std::string& end) {
  auto chunk = [this](const std::string& bytes) {
    if (bytes.empty()) return true;  // an empty chunk would end the body
    char size[20];
    // Chunk sizes are written in hexadecimal: a full block of 65536 bytes is announced as 10000.
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return send(size + bytes + "\r\n");
  };
  if (!send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n") ||
      !chunk(start)) {
    return 0;
  }
  std::size_t sent = start.size();
  const std::string block(64 * 1024, filler);
  // A length of 100000 is sent as pieces of 65536 and 34464 bytes; a piece is counted only once
  // its whole chunk was handed over.
  for (std::size_t left = length; left > 0;) {
    std::string piece = block.substr(0, std::min(left, block.size()));
    if (!chunk(piece)) return sent;
    sent += piece.size();
    left -= piece.size();
  }
  if (!chunk(end) || !send("0\r\n\r\n")) return sent;
  return sent + end.size();
}

void RawConnection::resetOnClose() {
  sockets::resetOnClose(socket_);
}

RawServer::RawServer(std::function<void(RawConnection&)> handler, const std::string& address,
                     int port)
    : handler_(std::move(handler)), address_(address), port_(port) {
  // Replaces port_ with the port really in use, which the destructor and url() need. The thread
  // starts afterwards because serve() uses listener_ at once.
  listener_ = sockets::listenOn(address_, port_);
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  // wake the accept with a connection of our own
  sockets::Socket poke = sockets::connectTo(address_, port_);
  // Also waits for a handler that is still running, since serve() looks at stopping_ only after an
  // accept.
  thread_.join();
  sockets::close(poke);
  sockets::close(listener_);
}

std::string RawServer::url(const std::string& path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + path;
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

ThreadedRawServer::ThreadedRawServer(std::function<void(RawConnection&)> handler)
    : handler_(std::move(handler)) {
  listener_ = sockets::listenOn("127.0.0.1", port_);
  // Connections are taken under the mutex once one waits, so that settle() sees every
  // connection either waiting or being served.
  sockets::setNonBlocking(listener_);
  acceptor_ = std::thread([this] {
    for (;;) {
      sockets::waitFor(listener_, false, -1);
      std::lock_guard lock(mutex_);
      sockets::Socket client = sockets::accept(listener_);
      if (client == -1) continue;  // none after all
      if (stopping_) return sockets::close(client);
      sockets::setNonBlocking(client);
      ++serving_;
      connections_.emplace_back([this, client] {
        RawConnection connection(client, stopping_);
        handler_(connection);
        sockets::close(client);
        std::lock_guard done(mutex_);
        --serving_;
        served_.notify_all();
      });
    }
  });
}

void ThreadedRawServer::settle() {
  std::unique_lock lock(mutex_);
  served_.wait(lock, [this] { return serving_ == 0 && !sockets::ready(listener_); });
}

ThreadedRawServer::~ThreadedRawServer() {
  stop();
}

void ThreadedRawServer::stop() {
  if (stopping_.exchange(true)) return;
  sockets::Socket poke = sockets::connectTo("127.0.0.1", port_);
  acceptor_.join();
  sockets::close(poke);
  sockets::close(listener_);
  for (std::thread& connection : connections_) connection.join();
}

std::string ThreadedRawServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace testing_support
