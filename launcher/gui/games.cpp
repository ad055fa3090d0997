#include "launcher/gui/games.h"

#include <algorithm>

#include "engine/texts.h"
#include "platform/threads.h"
#include "settings/settings.h"

namespace launcher {

namespace {

void listGame(const std::shared_ptr<LaunchRecord>& record) {
  GameList& games = runningGames();
  std::lock_guard hold(games.lock);
  games.records.push_back(record);
}

// Removal and the emptiness test share one hold of the lock, so a watcher quits only on a list
// that was empty at that moment.
bool unlistGameAndCheckEmpty(const std::shared_ptr<LaunchRecord>& record) {
  GameList& games = runningGames();
  std::lock_guard hold(games.lock);
  auto found = std::find(games.records.begin(), games.records.end(), record);
  if (found != games.records.end()) games.records.erase(found);
  return games.records.empty();
}

}  // namespace

GameList& runningGames() {
  // Never destroyed: detached watchers may still reach it while the process ends.
  // process-wide state: listed in docs/architecture.md ("Process-wide state").
  static GameList* games = new GameList;
  return *games;
}

platform::Command gameCommand() {
  return platform::Command{.program = settings::gameProgram,
                           .arguments = {settings::launchToken},
                           .executable = platform::absolutePath(settings::gameProgram),
                           .workingFolder = "."};
}

void launchGame(engine::StatusLine& status, engine::Application& app) {
  launchGameWith(status, app, platform::startProcess);
}

void launchGameWith(engine::StatusLine& status, engine::Application& app,
                    const ProcessStarter& start) {
  auto record = std::make_shared<LaunchRecord>();
  record->command = gameCommand();
  auto started = start(record->command);
  if (!started) {
    status.setText(engine::texts::gameNotStarted(started.error().message));
    return;
  }
  record->process = std::move(*started);
  listGame(record);
  if (auto error = platform::startDetachedTask([record, &app] { watchGame(record, app); })) {
    // Without a watcher nobody would see this client end: take it back rather than track it
    // half.
    record->process->terminate();
    unlistGameAndCheckEmpty(record);
    status.setText(engine::texts::gameNotStarted(error->message));
  }
}

void watchGame(std::shared_ptr<LaunchRecord> record, engine::Application& app) {
  record->process->wait();
  if (unlistGameAndCheckEmpty(record)) app.quit();
}

void endAllGames(engine::Application& app) {
  {
    GameList& games = runningGames();
    std::lock_guard hold(games.lock);
    for (const auto& record : games.records) {
      if (record->process) record->process->terminate();
    }
    games.records.clear();
  }
  app.quit();
}

std::vector<long> runningGameIds() {
  GameList& games = runningGames();
  std::lock_guard hold(games.lock);
  std::vector<long> ids;
  for (const auto& record : games.records) ids.push_back(record->process->id());
  return ids;
}

}  // namespace launcher
