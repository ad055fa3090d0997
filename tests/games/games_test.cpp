// Game launch and tracking, played as scenarios: the fake client copied to Kestrel.exe in a
// temporary folder that is the current folder, a recording status line and application.

#include "launcher/gui/games.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <numeric>

#include "fixtures.h"
#include "platform/threads.h"
#include "settings/settings.h"
#include "tests/support/recording.h"

namespace {

using namespace fixtures;

class RecordingApplication : public engine::Application {
 public:
  void quit() override {
    std::lock_guard hold(lock_);
    ++quits_;
  }
  int quits() {
    std::lock_guard hold(lock_);
    return quits_;
  }
  void reset() {
    std::lock_guard hold(lock_);
    quits_ = 0;
  }

 private:
  std::mutex lock_;
  int quits_ = 0;
};

// Watchers may still be returning from quit() when a test ends: the application outlives them.
RecordingApplication& application() {
  static auto* app = new RecordingApplication;
  return *app;
}

// What happened to the started processes, as launchGame's records saw it.
struct ProcessLog {
  std::mutex lock;
  std::vector<long> started;
  std::vector<std::pair<long, bool>> terminations;
  std::map<long, int> exitCodes;
};

class ObservedProcess : public platform::ChildProcess {
 public:
  ObservedProcess(std::unique_ptr<platform::ChildProcess> inner, std::shared_ptr<ProcessLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}

  int wait() override {
    int code = inner_->wait();
    std::lock_guard hold(log_->lock);
    log_->exitCodes[id()] = code;
    return code;
  }
  bool terminate() override {
    bool done = inner_->terminate();
    std::lock_guard hold(log_->lock);
    log_->terminations.emplace_back(id(), done);
    return done;
  }
  long id() const override { return inner_->id(); }

 private:
  std::unique_ptr<platform::ChildProcess> inner_;
  std::shared_ptr<ProcessLog> log_;
};

// Starts processes as the launcher does, each logged and observed in log.
launcher::ProcessStarter observedStarts(std::shared_ptr<ProcessLog> log) {
  return [log](const platform::Command& command) {
    auto started = platform::startProcess(command);
    if (!started) return started;
    std::lock_guard hold(log->lock);
    log->started.push_back((*started)->id());
    return platform::Result<std::unique_ptr<platform::ChildProcess>>(
        std::make_unique<ObservedProcess>(std::move(*started), log));
  };
}

enum class Act { play, playEndingAtOnce, playWithoutClient, end, close };

// One thing the player or a client does, and the state that must follow: the clients still
// listed (by start number) and how often the launcher has asked to quit by then.
struct Step {
  Act act;
  int client;
  std::vector<int> listed;
  int quits;
};

Step play(std::vector<int> listed) {
  return {Act::play, -1, std::move(listed), 0};
}
Step playEndingAtOnce(std::vector<int> listed, int quits) {
  return {Act::playEndingAtOnce, -1, std::move(listed), quits};
}
Step playWithoutClient(std::vector<int> listed) {
  return {Act::playWithoutClient, -1, std::move(listed), 0};
}
Step clientEnds(int client, std::vector<int> listed, int quits) {
  return {Act::end, client, std::move(listed), quits};
}
Step closeRequest(int quits) {
  return {Act::close, -1, {}, quits};
}

struct TrackingCase {
  std::string name;
  std::vector<Step> steps;
  std::vector<int> terminated = {};  // clients that the close request terminates, in order
  int startFailures = 0;
};

void PrintTo(const TrackingCase& scenario, std::ostream* out) {
  *out << scenario.name;
}

const std::string missingClientText =
    "Oyun başlatılamadı: fork/exec ./Kestrel.exe: " + platform::systemMessage(2);

class GameTrackingTest : public testing::TestWithParam<TrackingCase> {
 protected:
  GameTrackingTest() {
    installFakeClient(folder_ / "Kestrel.exe");
    application().reset();
  }

  ~GameTrackingTest() override {
    // A failed scenario must not leave clients or watchers behind for the next one.
    if (!launcher::runningGameIds().empty()) launcher::endAllGames(application());
  }

  void run(const Step& step) {
    switch (step.act) {
      case Act::play: return startClient();
      case Act::playEndingAtOnce:
        makeClientsExitAtOnce(folder_.path(), true);
        startClient();
        return makeClientsExitAtOnce(folder_.path(), false);
      case Act::playWithoutClient: return startWithoutClient();
      case Act::end:
        return tellClientToExit(folder_.path(), clients_.at(static_cast<std::size_t>(step.client)));
      case Act::close: return requestClose();
    }
  }

  void startClient() {
    std::size_t before = clients_.size();
    launcher::launchGameWith(status_, application(), observedStarts(log_));
    {
      std::lock_guard hold(log_->lock);
      clients_ = log_->started;
    }
    ASSERT_EQ(clients_.size(), before + 1) << "no client started";
    expectStartedAsTheGame(clients_.back());
  }

  // Exactly "./Kestrel.exe" and the token, in the launcher's folder. The token is compared,
  // never printed.
  void expectStartedAsTheGame(long client) {
    auto record = awaitClientRecord(folder_.path(), client);
    ASSERT_TRUE(record) << "the client wrote no record";
    std::vector<std::string> expected = {"./Kestrel.exe", settings::launchToken};
    EXPECT_TRUE(record->arguments == expected) << "the client's arguments differ";
    EXPECT_TRUE(record->commandLine == std::string("./Kestrel.exe ") + settings::launchToken)
        << "the client's command line differs";
    EXPECT_TRUE(fs::equivalent(record->folder, folder_.path())) << record->folder;
  }

  void startWithoutClient() {
    fs::rename(folder_ / "Kestrel.exe", folder_ / "Kestrel.away");
    launcher::launchGame(status_, application());
    fs::rename(folder_ / "Kestrel.away", folder_ / "Kestrel.exe");
  }

  void requestClose() {
    std::vector<long> listed = launcher::runningGameIds();
    launcher::endAllGames(application());
    EXPECT_TRUE(launcher::runningGameIds().empty());
    EXPECT_GE(application().quits(), 1) << "the close request must quit at once";
    std::lock_guard hold(log_->lock);
    std::vector<std::pair<long, bool>> expected;
    for (long id : listed) expected.emplace_back(id, true);
    EXPECT_EQ(log_->terminations, expected) << "every listed client, in start order";
  }

  std::vector<long> ids(const std::vector<int>& clients) const {
    std::vector<long> result;
    for (int client : clients) result.push_back(clients_.at(static_cast<std::size_t>(client)));
    return result;
  }

  bool expectState(const Step& step) {
    std::vector<long> listed = ids(step.listed);
    bool reached = awaitCondition([&] {
      return launcher::runningGameIds() == listed && application().quits() == step.quits;
    });
    if (reached) return true;
    ADD_FAILURE() << "listed " << testing::PrintToString(launcher::runningGameIds())
                  << ", expected " << testing::PrintToString(listed) << "; quits "
                  << application().quits() << ", expected " << step.quits;
    return false;
  }

  void expectExitCodes(const std::vector<int>& terminated) {
    std::lock_guard hold(log_->lock);
    for (std::size_t client = 0; client < clients_.size(); ++client) {
      bool killed = std::count(terminated.begin(), terminated.end(), static_cast<int>(client)) > 0;
      EXPECT_EQ(log_->exitCodes[clients_[client]], killed ? thisSystem.terminatedExitCode : 0)
          << "client " << client;
    }
  }

  TemporaryFolder folder_;
  CurrentFolder inside_{folder_.path()};
  testing_support::RecordingStatus status_;
  std::shared_ptr<ProcessLog> log_ = std::make_shared<ProcessLog>();
  std::vector<long> clients_;  // process ids by start number
};

TEST_P(GameTrackingTest, Scenario) {
  const TrackingCase& scenario = GetParam();
  for (const Step& step : scenario.steps) {
    run(step);
    if (HasFatalFailure() || !expectState(step)) return;
  }
  expectExitCodes(scenario.terminated);
  EXPECT_EQ(status_.texts(),
            std::vector<std::string>(static_cast<std::size_t>(scenario.startFailures),
                                     missingClientText));
}

// Three clients ending in every order: only the ended one leaves, the rest keep their order,
// and the third end quits.
std::vector<TrackingCase> threeClientsInEveryOrder() {
  std::vector<TrackingCase> cases;
  std::vector<int> order = {0, 1, 2};
  do {
    TrackingCase scenario{"ThreeClientsEnding" + std::to_string(order[0]) +
                              std::to_string(order[1]) + std::to_string(order[2]),
                          {play({0}), play({0, 1}), play({0, 1, 2})}};
    std::vector<int> listed = {0, 1, 2};
    for (int client : order) {
      std::erase(listed, client);
      scenario.steps.push_back(clientEnds(client, listed, listed.empty() ? 1 : 0));
    }
    cases.push_back(scenario);
  } while (std::next_permutation(order.begin(), order.end()));
  return cases;
}

std::vector<TrackingCase> trackingCases() {
  std::vector<TrackingCase> cases = {
      {"OneClient", {play({0}), clientEnds(0, {}, 1)}},
      {"ClientEndingAtOnce", {playEndingAtOnce({}, 1)}},
      {"ClientEndingAtOnceBesideARunningOne",
       {play({0}), playEndingAtOnce({0}, 0), clientEnds(0, {}, 1)}},
      // The launcher keeps running: a failed start lists nothing and quits nothing.
      {"MissingClient", {playWithoutClient({})}, {}, 1},
      {"MissingClientBesideARunningOne",
       {play({0}), playWithoutClient({0}), clientEnds(0, {}, 1)},
       {},
       1},
      // The close quits once, then each terminated client's watcher asks again.
      {"CloseWithTwoRunning", {play({0}), play({0, 1}), closeRequest(3)}, {0, 1}},
      {"CloseWithNoneRunning", {closeRequest(1)}},
      {"CloseAfterOneEnded",
       {play({0}), play({0, 1}), clientEnds(0, {1}, 0), closeRequest(2)},
       {1}},
  };
  for (TrackingCase& scenario : threeClientsInEveryOrder()) cases.push_back(scenario);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, GameTrackingTest, testing::ValuesIn(trackingCases()),
                         [](const auto& instance) { return instance.param.name; });

// No thread for its watcher: nobody would see the client end, so it is ended at once and never
// listed; the launcher keeps running and says why.
TEST(GameLaunch, WithoutAThreadForTheWatcherTheClientIsTakenBack) {
  TemporaryFolder folder;
  CurrentFolder inside(folder.path());
  installFakeClient(folder / "Kestrel.exe");
  application().reset();
  testing_support::RecordingStatus status;
  auto log = std::make_shared<ProcessLog>();

  platform::refuseDetachedTasks(true);
  launcher::launchGameWith(status, application(), observedStarts(log));
  platform::refuseDetachedTasks(false);

  EXPECT_EQ(status.texts(),
            std::vector<std::string>{"Oyun başlatılamadı: Resource temporarily unavailable"});
  EXPECT_TRUE(launcher::runningGameIds().empty());
  EXPECT_EQ(application().quits(), 0);
  std::lock_guard hold(log->lock);
  ASSERT_EQ(log->started.size(), 1u);
  EXPECT_EQ(log->terminations, (std::vector<std::pair<long, bool>>{{log->started[0], true}}));
}

}  // namespace
