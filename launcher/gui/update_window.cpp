#include "launcher/gui/update_window.h"

#include <mutex>
#include <utility>
#include <vector>

#include "engine/texts.h"
#include "engine/update_pass.h"
#include "launcher/gui/games.h"
#include "launcher/gui/integrity_monitor.h"
#include "platform/threads.h"
#include "settings/built_in.h"
#include "settings/settings.h"

namespace launcher {

namespace {

// The integrity monitor holds the status line, and every game watcher the application, until
// the process ends, long after the code that made them has returned: such objects are kept
// here and never freed.
template <class T>
T& keptUntilExit(std::shared_ptr<T> object) {
  // process-wide state: listed in docs/architecture.md ("Process-wide state").
  static auto* lock = new std::mutex;
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  std::lock_guard hold(*lock);
  kept->push_back(object);
  return *object;
}

void startCheckRun(const UpdateWindow& w, CheckRunSettings settings) {
  // Never joined: closing the window ends the process whatever the pass is doing.
  auto error = platform::startDetachedTask(
      [progress = w.progressIndicator, status = w.statusLine, play = w.play,
       settings = std::move(settings)] { runCheck(*progress, *status, *play, settings); });
  // No task to run it on: as final as a failed pass.
  if (error) w.statusLine->setText(engine::texts::failed(error->message));
}

}  // namespace

CheckRunSettings builtInCheckRun() {
  std::shared_ptr<engine::VerifiedFiles> verified =
      newMonitorMemory({.check = settings::integrityCheck});
  return {settings::builtInFileList(),
          [verified](engine::StatusLine& status) { startFileIntegrityMonitor(status, verified); },
          &settings::launcherKeptList(), verified};
}

void runCheck(engine::ProgressIndicator& progress, engine::StatusLine& status,
              toolkit::Button& play, const CheckRunSettings& settings) {
  if (auto error = engine::updateFilesFrom({.list = settings.fileList,
                                            .status = status,
                                            .progress = &progress,
                                            .keptList = settings.keptList,
                                            .recordInto = settings.verified.get()})) {
    status.setText(engine::texts::failed(error->message));
    return;
  }
  status.setText(engine::texts::allCurrent);
  play.enable();
  settings.startMonitor(status);
}

UpdateWindow updateWindowContent(std::function<void(engine::StatusLine&)> onPlay) {
  using toolkit::Align;
  UpdateWindow w;
  w.picture = std::make_shared<toolkit::Picture>(settings::backgroundPicture);
  // Premultiplied: a straight (0, 197, 247) at 61 % opacity, so the picture shows through.
  w.title = std::make_shared<toolkit::Text>(
      engine::texts::updateHeading, toolkit::Color{0, 120, 150, 155}, 24, true, Align::leading);
  w.status = std::make_shared<toolkit::Label>(engine::texts::firstStatus, Align::leading);
  w.statusLine = std::make_shared<StatusLabel>(w.status);
  w.progress = std::make_shared<toolkit::ProgressBar>(0, 1, 0);
  w.progressIndicator = std::make_shared<ProgressBarIndicator>(w.progress);
  // The action holds the status line, which holds only the label: no cycle through the tree.
  w.play = std::make_shared<toolkit::Button>(
      engine::texts::playButton, toolkit::Icon::mediaPlay,
      [onPlay = std::move(onPlay), status = w.statusLine] { onPlay(*status); });
  // Posted before the window can be shown, so no frame shows Play enabled before the pass.
  w.play->disable();
  w.column =
      std::make_shared<toolkit::VBox>(toolkit::Children{w.title, w.status, w.progress, w.play});
  auto center = std::make_shared<toolkit::Center>(toolkit::Children{w.column});
  w.root = std::make_shared<toolkit::Stack>(toolkit::Children{w.picture, center});
  return w;
}

UpdateWindow showUpdateWindow(toolkit::App& app, CheckRunSettings settings) {
  engine::Application& application = keptUntilExit(std::make_shared<ToolkitApplication>(app));
  auto window = app.newWindow(engine::texts::updateWindowTitle);
  window->resize(700, 500);
  UpdateWindow w = updateWindowContent(
      [&application](engine::StatusLine& status) { launchGame(status, application); });
  keptUntilExit(w.statusLine);
  w.window = window;
  w.window->setContent(w.root);
  w.window->interceptClose([&application] { endAllGames(application); });
  w.window->show();
  startCheckRun(w, std::move(settings));
  return w;
}

void StartUpdateGUI(toolkit::App& app) {
  showUpdateWindow(app, builtInCheckRun());
}

}  // namespace launcher
