// Transfers side by side on one libcurl multi handle, driven by a thread of their own; each
// transfer is a Chain (http_curl.h), its requests and redirects made as httpGet makes them.

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/http.h"
#include "platform/http_curl.h"

namespace platform {

using http_curl::Chain;
using http_curl::Clock;
using http_curl::initialiseCurl;

struct HTTPTransfers::Engine {
  struct Transfer {
    TransferId id = 0;
    CURL* curl = nullptr;
    std::unique_ptr<Chain> chain;
    Finished finished;
    bool inMulti = false;  // its request is with curl; otherwise it waits in `held`
  };

  Engine(unsigned connections, unsigned waitingAtOnce)
      : unconfirmedLimit(
            std::min<std::size_t>(std::max(connections, 1u),
                                  std::clamp<std::size_t>(waitingAtOnce, 1, mostUnconfirmed))) {
    initialiseCurl();
    multi = curl_multi_init();
    long most = static_cast<long>(std::max(connections, 1u));
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, most);
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, most);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, most);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  }

  ~Engine() {
    for (CURL* curl : spareHandles) curl_easy_cleanup(curl);
    curl_multi_cleanup(multi);
  }

  void wake() {
    idle.notify_one();
    curl_multi_wakeup(multi);
  }

  // The thread: takes new transfers and cancellations, drives curl, lets held requests go out
  // as the connections allow, and reports each transfer that has come to its end. It sleeps in
  // curl's poll while transfers run (at most a second, so that the stall limit is looked at)
  // and on a condition when none does.
  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> starts;
      std::vector<TransferId> cancels;
      bool stop = false;
      {
        std::unique_lock lock(mutex);
        idle.wait(lock, [&] {
          return stopping || !starting.empty() || !cancelling.empty() || !active.empty();
        });
        starts.swap(starting);
        cancels.swap(cancelling);
        stop = stopping;
      }
      for (auto& transfer : starts) begin(std::move(transfer));
      for (TransferId id : cancels) end(id, cancelled());
      if (stop) {
        while (!active.empty()) end(active.begin()->first, cancelled());
        return;
      }
      // One request goes out at a time, and curl runs before the next is let go: a request
      // that finds an idle connection takes it at once, and only one that waits for a new
      // connection is held back by those before it.
      bool moved;
      do {
        int running = 0;
        curl_multi_perform(multi, &running);
        moved = false;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
          if (message->msg == CURLMSG_DONE) concluded(message->easy_handle, message->data.result);
          moved = true;
        }
        noteHandshakes();
        moved = letOneGo() || moved;
      } while (moved);
      if (active.empty()) continue;
      long timeout = -1;
      curl_multi_timeout(multi, &timeout);
      if (timeout < 0 || timeout > 1000) timeout = 1000;
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(timeout), nullptr);
    }
  }

  static std::optional<HTTPFailure> cancelled() {
    return HTTPFailure{HTTPFailure::Stage::noAnswer, Error{"cancelled"}};
  }

  void begin(std::unique_ptr<Transfer> transfer) {
    if (spareHandles.empty()) {
      transfer->curl = curl_easy_init();
    } else {
      transfer->curl = spareHandles.back();
      spareHandles.pop_back();
    }
    TransferId id = transfer->id;
    active.emplace(id, std::move(transfer));
    held.push_back(id);
  }

  // A server that is slow to accept keeps new connections in a short queue (five or six deep
  // for many small servers), and the system drops a connection's first packet when that queue
  // is full: the connection then waits a whole second for its retry. So few requests at a time
  // may wait for a connection the server has not yet taken; the rest are held back in order.
  std::size_t unconfirmed() const {
    std::size_t count = 0;
    for (const auto& [id, transfer] : active) {
      if (transfer->inMulti && transfer->chain->unconfirmed()) ++count;
    }
    return count;
  }

  // The next held request goes out when the limit allows; false when none did.
  bool letOneGo() {
    while (!held.empty()) {
      auto found = active.find(held.front());
      if (found == active.end()) {
        held.pop_front();  // cancelled while held
        continue;
      }
      if (unconfirmed() >= unconfirmedLimit) return false;
      held.pop_front();
      Transfer& transfer = *found->second;
      if (auto failure = transfer.chain->prepare(transfer.curl)) {
        end(transfer.id, failure);
        return true;
      }
      curl_easy_setopt(transfer.curl, CURLOPT_PRIVATE, &transfer);
      // Over https, rather wait for a connection that can carry one more HTTP/2 stream than
      // open another. Plain http stays HTTP/1.1: waiting would only put the transfers in a
      // queue.
      if (transfer.chain->https()) curl_easy_setopt(transfer.curl, CURLOPT_PIPEWAIT, 1L);
      curl_multi_add_handle(multi, transfer.curl);
      transfer.inMulti = true;
      return true;
    }
    return false;
  }

  // A handshake that took a second or more, several times as long as the fastest one, had its
  // first packet dropped: the server's queue was full. Fewer requests then wait for new
  // connections at once, halved once for all that began before the limit last came down.
  void noteHandshakes() {
    for (auto& [id, transfer] : active) {
      if (transfer->inMulti) noteHandshake(*transfer);
    }
  }

  void noteHandshake(Transfer& transfer) {
    auto handshake = transfer.chain->takeHandshake();
    if (!handshake) return;
    auto [began, took] = *handshake;
    bool stalled = took >= stalledHandshake && (!fastestHandshake || took >= 3 * *fastestHandshake);
    if (!fastestHandshake || took < *fastestHandshake) fastestHandshake = took;
    if (stalled && began >= limitLowered) {
      unconfirmedLimit = std::max<std::size_t>(1, unconfirmedLimit / 2);
      limitLowered = Clock::now();
    }
  }

  void concluded(CURL* curl, CURLcode code) {
    Transfer* transfer = nullptr;
    curl_easy_getinfo(curl, CURLINFO_PRIVATE, &transfer);
    curl_multi_remove_handle(multi, curl);
    transfer->inMulti = false;
    noteHandshake(*transfer);
    Chain::Step step = transfer->chain->conclude(code);
    if (step.followRedirect) {
      held.push_front(transfer->id);  // the transfer goes on before any that has not begun
      return;
    }
    end(transfer->id, step.outcome);
  }

  void end(TransferId id, std::optional<HTTPFailure> outcome) {
    auto found = active.find(id);
    if (found == active.end()) return;  // it has ended already
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    active.erase(found);
    if (transfer->inMulti) curl_multi_remove_handle(multi, transfer->curl);
    spareHandles.push_back(transfer->curl);
    Finished finished = std::move(transfer->finished);
    transfer.reset();  // the chain lets go of the receiver before it hears the outcome
    finished(std::move(outcome));
  }

  // A few requests waiting for new connections keep a server busy; more only fill its queue.
  static constexpr std::size_t mostUnconfirmed = 4;
  static constexpr Clock::duration stalledHandshake = std::chrono::milliseconds(900);

  CURLM* multi = nullptr;
  std::mutex mutex;
  std::condition_variable idle;
  // Under the mutex: what start(), cancel() and the destructor ask of the thread.
  std::vector<std::unique_ptr<Transfer>> starting;
  std::vector<TransferId> cancelling;
  bool stopping = false;
  TransferId lastId = 0;
  // The thread's own.
  std::map<TransferId, std::unique_ptr<Transfer>> active;
  std::deque<TransferId> held;  // started, their next request not yet with curl, in order
  std::size_t unconfirmedLimit;
  std::optional<Clock::duration> fastestHandshake;
  Clock::time_point limitLowered{};
  std::vector<CURL*> spareHandles;
  std::thread thread;
};

HTTPTransfers::HTTPTransfers(unsigned connections, unsigned waitingAtOnce)
    : engine_(std::make_unique<Engine>(connections, waitingAtOnce)) {
  try {
    engine_->thread = std::thread([engine = engine_.get()] { engine->run(); });
  } catch (const std::system_error&) {
    // running() says so; nothing is ever started
  }
}

HTTPTransfers::~HTTPTransfers() {
  if (!engine_->thread.joinable()) return;
  {
    std::lock_guard lock(engine_->mutex);
    engine_->stopping = true;
  }
  engine_->wake();
  engine_->thread.join();
}

bool HTTPTransfers::running() const {
  return engine_->thread.joinable();
}

HTTPTransfers::TransferId HTTPTransfers::start(HTTPRequest request, HTTPReceiver& receiver,
                                               Finished finished) {
  auto transfer = std::make_unique<Engine::Transfer>();
  transfer->chain = std::make_unique<Chain>(request, receiver);
  transfer->finished = std::move(finished);
  TransferId id;
  {
    std::lock_guard lock(engine_->mutex);
    id = transfer->id = ++engine_->lastId;
    engine_->starting.push_back(std::move(transfer));
  }
  engine_->wake();
  return id;
}

void HTTPTransfers::cancel(TransferId id) {
  {
    std::lock_guard lock(engine_->mutex);
    engine_->cancelling.push_back(id);
  }
  engine_->wake();
}

}  // namespace platform
