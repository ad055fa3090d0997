#pragma once
// The update window, the launcher's main screen: the check run's status line and progress bar,
// Play once the game files are current, and a close request that ends every game the launcher
// started and then the launcher.

#include <functional>
#include <memory>
#include <string>

#include "engine/kept_list.h"
#include "engine/list_signature.h"
#include "engine/reporting.h"
#include "engine/verified_files.h"
#include "toolkit/app.h"
#include "toolkit/containers.h"
#include "toolkit/widgets.h"

namespace launcher {

// Builds and shows the update window, starts the check run against the built-in file list as a
// background task and returns at once, waiting for neither.
void StartUpdateGUI(toolkit::App& app);

// What the check run takes from outside the window: the file list it checks against (and whose
// signature it must carry), and how the integrity monitor starts after a successful pass. With
// keptList, the list the check run took is kept for the monitor, whose first pass then only asks
// whether it changed. With verified (a `changed` monitor follows), the pass reads and digests
// every file as it would without, and what it verifies is remembered there: startMonitor hands
// the same memory to the monitor, whose first pass then reads only what may have changed since.
struct CheckRunSettings {
  engine::FileListSource fileList;
  std::function<void(engine::StatusLine&)> startMonitor;
  engine::KeptList* keptList = nullptr;
  std::shared_ptr<engine::VerifiedFiles> verified = nullptr;
};

// The launcher's own: the built-in file list and key, and startFileIntegrityMonitor, handed what
// the check run verified when the monitor's check is `changed`.
CheckRunSettings builtInCheckRun();

// The check run: one update pass that drives the progress indicator, then its outcome. A failed
// pass is final for this run of the launcher: its message stays, Play stays disabled and no
// monitor starts. A successful one shows so, enables Play and starts the monitor, in that order.
void runCheck(engine::ProgressIndicator& progress, engine::StatusLine& status,
              toolkit::Button& play, const CheckRunSettings& settings);

// The widgets as the patch engine, the integrity monitor and the game tracking see them.

class StatusLabel : public engine::StatusLine {
 public:
  explicit StatusLabel(std::shared_ptr<toolkit::Label> label) : label_(std::move(label)) {}
  void setText(const std::string& text) override { label_->setText(text); }

 private:
  std::shared_ptr<toolkit::Label> label_;
};

class ProgressBarIndicator : public engine::ProgressIndicator {
 public:
  explicit ProgressBarIndicator(std::shared_ptr<toolkit::ProgressBar> bar) : bar_(std::move(bar)) {}
  void setValue(double value) override { bar_->setValue(value); }

 private:
  std::shared_ptr<toolkit::ProgressBar> bar_;
};

// The App must outlive every task that may still quit it; the launcher never destroys its own.
class ToolkitApplication : public engine::Application {
 public:
  explicit ToolkitApplication(toolkit::App& app) : app_(app) {}
  void quit() override { app_.quit(); }

 private:
  toolkit::App& app_;
};

// The update window's widgets, drawn in child order: the picture, then the centred column of
// title, status line, progress bar and Play; and the status line and progress indicator that
// the label and the bar make.
struct UpdateWindow {
  std::shared_ptr<toolkit::Window> window;  // null until shown by showUpdateWindow
  std::shared_ptr<toolkit::Stack> root;
  std::shared_ptr<toolkit::Picture> picture;
  std::shared_ptr<toolkit::VBox> column;
  std::shared_ptr<toolkit::Text> title;
  std::shared_ptr<toolkit::Label> status;
  std::shared_ptr<toolkit::ProgressBar> progress;
  std::shared_ptr<toolkit::Button> play;
  std::shared_ptr<StatusLabel> statusLine;
  std::shared_ptr<ProgressBarIndicator> progressIndicator;
};

// The content tree. Play is created disabled; a tap on it runs onPlay with the status line.
UpdateWindow updateWindowContent(std::function<void(engine::StatusLine&)> onPlay);

// StartUpdateGUI with the check run's settings given (what the tests open).
UpdateWindow showUpdateWindow(toolkit::App& app, CheckRunSettings settings);

}  // namespace launcher
