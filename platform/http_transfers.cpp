// Transfers side by side on one libcurl multi handle, driven by a thread of their own; each
// transfer is a Chain (http_curl.h), its requests and redirects made as httpGet makes them.

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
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

// The requests that may wait for new connections at once, for one HTTPTransfers or several:
// places taken and given back, the number halved when a handshake shows that the server's queue
// was full. A transfers' thread that found no place left is woken once one is given back.
class HTTPWaitingShare {
 public:
  explicit HTTPWaitingShare(std::size_t limit) : limit_(limit) {}

  // A place for one request; false: none is left, and wake runs once one is given back.
  bool take(const void* asking, std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    if (taken_ < limit_) {
      ++taken_;
      return true;
    }
    blocked_[asking] = std::move(wake);
    return false;
  }

  void give() {
    std::lock_guard lock(mutex_);
    --taken_;
    // Under the lock: leave() waits for it, so no thread is woken after its transfers went.
    for (auto& [asking, wake] : blocked_) wake();
    blocked_.clear();
  }

  void leave(const void* asking) {
    std::lock_guard lock(mutex_);
    blocked_.erase(asking);
  }

  // A handshake that took a second or more, several times as long as the fastest one, had its
  // first packet dropped: the server's queue was full. Fewer requests then wait for new
  // connections at once, halved once for all that began before the limit last came down.
  void noteHandshake(Clock::time_point began, Clock::duration took) {
    std::lock_guard lock(mutex_);
    bool stalled = took >= stalledHandshake && (!fastest_ || took >= 3 * *fastest_);
    if (!fastest_ || took < *fastest_) fastest_ = took;
    if (stalled && began >= lowered_) {
      limit_ = std::max<std::size_t>(1, limit_ / 2);
      lowered_ = Clock::now();
    }
  }

 private:
  static constexpr Clock::duration stalledHandshake = std::chrono::milliseconds(900);

  std::mutex mutex_;
  std::size_t limit_;
  std::size_t taken_ = 0;
  std::optional<Clock::duration> fastest_;
  Clock::time_point lowered_{};
  std::map<const void*, std::function<void()>> blocked_;
};

namespace {

// A few requests waiting for new connections keep a server busy; more only fill its queue.
constexpr std::size_t mostUnconfirmed = 4;

}  // namespace

std::shared_ptr<HTTPWaitingShare> newHTTPWaitingShare(unsigned atOnce) {
  return std::make_shared<HTTPWaitingShare>(std::clamp<std::size_t>(atOnce, 1, mostUnconfirmed));
}

struct HTTPTransfers::Engine {
  struct Transfer {
    TransferId id = 0;
    CURL* curl = nullptr;
    std::unique_ptr<Chain> chain;
    Finished finished;
    bool inMulti = false;  // its request is with curl; otherwise it waits in `held`
    bool waits = false;    // it holds one of the waiting places
  };

  Engine(unsigned connections, std::shared_ptr<HTTPWaitingShare> share)
      : waiting(std::move(share)) {
    initialiseCurl();
    multi = curl_multi_init();
    long most = static_cast<long>(std::max(connections, 1u));
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, most);
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, most);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, most);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  }

  ~Engine() {
    waiting->leave(this);
    for (CURL* curl : spareHandles) curl_easy_cleanup(curl);
    curl_multi_cleanup(multi);
  }

  // What start() and cancel() asked is taken up before the thread next waits: only another
  // thread needs to wake it. Under Wine each wake-up costs the server a round trip or two (the
  // event set, then reset by the poll it ends), and most transfers are started by the one before
  // them as it finishes, on this very thread.
  void wake() {
    if (std::this_thread::get_id() == own.load(std::memory_order_relaxed)) return;
    idle.notify_one();
    curl_multi_wakeup(multi);
  }

  bool asked() {
    std::lock_guard lock(mutex);
    return stopping || !starting.empty() || !cancelling.empty();
  }

  // The thread: takes new transfers and cancellations, drives curl, lets held requests go out
  // as the connections allow, and reports each transfer that has come to its end. It sleeps in
  // curl's poll while transfers run (at most a second, so that the stall limit is looked at)
  // and on a condition when none does.
  void run() {
    own = std::this_thread::get_id();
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
      if (active.empty() || asked()) continue;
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
  // may wait for a connection the server has not yet taken (the waiting places); the rest are
  // held back in order. A request gives its place back once its connection is answered on, or
  // once it is no longer with curl.
  void releaseConfirmed() {
    for (auto& [id, transfer] : active) {
      if (transfer->waits && (!transfer->inMulti || !transfer->chain->unconfirmed())) {
        transfer->waits = false;
        waiting->give();
      }
    }
  }

  // The next held request goes out when the limit allows; false when none did.
  bool letOneGo() {
    releaseConfirmed();
    while (!held.empty()) {
      auto found = active.find(held.front());
      if (found == active.end()) {
        held.pop_front();  // cancelled while held
        continue;
      }
      if (!waiting->take(this, [this] { wake(); })) return false;
      held.pop_front();
      Transfer& transfer = *found->second;
      transfer.waits = true;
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

  void noteHandshakes() {
    for (auto& [id, transfer] : active) {
      if (transfer->inMulti) noteHandshake(*transfer);
    }
  }

  void noteHandshake(Transfer& transfer) {
    auto handshake = transfer.chain->takeHandshake();
    if (!handshake) return;
    waiting->noteHandshake(handshake->first, handshake->second);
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
    if (transfer->waits) waiting->give();
    if (transfer->inMulti) curl_multi_remove_handle(multi, transfer->curl);
    spareHandles.push_back(transfer->curl);
    Finished finished = std::move(transfer->finished);
    transfer.reset();  // the chain lets go of the receiver before it hears the outcome
    finished(std::move(outcome));
  }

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
  const std::shared_ptr<HTTPWaitingShare> waiting;
  std::vector<CURL*> spareHandles;
  std::atomic<std::thread::id> own{};  // the thread's, once it runs
  std::thread thread;
};

HTTPTransfers::HTTPTransfers(unsigned connections, unsigned waitingAtOnce)
    : HTTPTransfers(connections,
                    newHTTPWaitingShare(std::min(std::max(connections, 1u), waitingAtOnce))) {}

HTTPTransfers::HTTPTransfers(unsigned connections, std::shared_ptr<HTTPWaitingShare> waiting)
    : engine_(std::make_unique<Engine>(connections, std::move(waiting))) {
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
