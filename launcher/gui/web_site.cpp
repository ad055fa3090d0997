#include "launcher/gui/web_site.h"

#include <cstdio>

#include "engine/texts.h"
#include "platform/threads.h"
#include "settings/settings.h"

namespace launcher {

namespace {

// The launcher is a windowed program: the line reaches someone only when standard output was
// redirected, and a failed write is of no consequence.
void reportFailure(const platform::Error& error) {
  std::string line = engine::texts::siteNotOpened(error.message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The handler ends on its own; a detached task waits for it so that its process is released
// (reaped on POSIX, its handle closed on Windows) without the action ever waiting.
void releaseWhenEnded(std::unique_ptr<platform::ChildProcess> handler) {
  // No task to spare: the handler runs on, and is released when the launcher ends.
  platform::startDetachedTask(
      [handler = std::shared_ptr<platform::ChildProcess>(std::move(handler))] { handler->wait(); });
}

}  // namespace

void openWebSite() {
  openWebSiteWith(platform::urlHandlerCommand(settings::siteURL));
}

void openWebSiteWith(platform::Command handler) {
  auto executable = platform::lookPath(handler.program);
  if (!executable) return reportFailure(executable.error());
  handler.executable = std::move(*executable);
  auto started = platform::startProcess(handler);
  if (!started) return reportFailure(started.error());
  releaseWhenEnded(std::move(*started));
}

}  // namespace launcher
