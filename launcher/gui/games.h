#pragma once
// Game launch and tracking: Play starts the game client, every started client is listed in
// runningGames until its process ends, the launcher quits after the last one, and a close
// request terminates every listed client and quits.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/reporting.h"
#include "platform/process.h"

namespace launcher {

// One started game client. Records are compared by identity only: every one has the same
// command.
struct LaunchRecord {
  platform::Command command;
  // Set before the record is listed and never replaced; its own lock keeps terminate() and
  // the watcher's wait() apart.
  std::unique_ptr<platform::ChildProcess> process;
};

// The clients started and not yet ended, in start order. One lock guards every read and write
// of the list; it is never held while waiting for a process, setting the status line or
// quitting.
struct GameList {
  std::mutex lock;
  std::vector<std::shared_ptr<LaunchRecord>> records;
};

// Process-wide, for the life of the process (watchers may outlive everything else).
GameList& runningGames();

// Play: starts "./Kestrel.exe" with the launch token from the current folder, lists it and
// starts its watchGame task. A failed start only sets the status line.
void launchGame(engine::StatusLine& status, engine::Application& app);

// Follows one listed client until its process ends, unlists it, and quits the application
// when the list is then empty. Runs as a task of its own.
void watchGame(std::shared_ptr<LaunchRecord> record, engine::Application& app);

// The update window's close request: terminates every listed client in start order, empties
// the list and quits.
void endAllGames(engine::Application& app);

// The game client's command: "./Kestrel.exe" and the launch token, run from the current folder.
platform::Command gameCommand();

using ProcessStarter = std::function<platform::Result<std::unique_ptr<platform::ChildProcess>>(
    const platform::Command&)>;

// launchGame with the start as a parameter, so tests can watch the processes it starts.
void launchGameWith(engine::StatusLine& status, engine::Application& app,
                    const ProcessStarter& start);

// The process ids of the listed clients, in list order: what tests observe of runningGames.
std::vector<long> runningGameIds();

}  // namespace launcher
