#include "launcher/gui/start_window.h"

#include <cstdio>
#include <utility>

#include "engine/texts.h"
#include "launcher/gui/update_window.h"
#include "launcher/gui/web_site.h"
#include "platform/desktop.h"
#include "settings/settings.h"

namespace launcher {

StartWindowContent startWindowContent(std::function<void()> onStart, std::function<void()> onSite) {
  using toolkit::Align;
  StartWindowContent c;
  c.picture = std::make_shared<toolkit::Picture>(settings::backgroundPicture);
  c.heading = std::make_shared<toolkit::Label>(engine::texts::launcherName, Align::center, true);
  c.start = std::make_shared<toolkit::Button>(engine::texts::startButton, toolkit::Icon::none,
                                              std::move(onStart));
  c.site = std::make_shared<toolkit::Button>(engine::texts::siteButton, toolkit::Icon::none,
                                             std::move(onSite));
  // Draws nothing: it ends the column one gap and one empty line below the site button.
  c.spacer = std::make_shared<toolkit::Text>("", toolkit::Color{0, 120, 255, 255},
                                             toolkit::theme::textSize, false, Align::leading);
  auto buttons = std::make_shared<toolkit::VBox>(toolkit::Children{c.start, c.site, c.spacer});
  c.column = std::make_shared<toolkit::VBox>(toolkit::Children{c.heading, buttons});
  auto center = std::make_shared<toolkit::Center>(toolkit::Children{c.column});
  c.root = std::make_shared<toolkit::Stack>(toolkit::Children{c.picture, center});
  return c;
}

std::string noWindowText(toolkit::DisplayFailure failure) {
  switch (failure) {
    case toolkit::DisplayFailure::windowingSystem: return engine::texts::noWindowingSystem;
    case toolkit::DisplayFailure::openGL21: return engine::texts::noOpenGL21;
    case toolkit::DisplayFailure::window: return engine::texts::noWindowMade;
  }
  return {};
}

void openUpdateWindow(toolkit::Window& start, toolkit::App& app) {
  start.hide();
  StartUpdateGUI(app);
}

StartWindow makeStartWindow(toolkit::App& app) {
  StartWindow start;
  start.window = app.newWindow(engine::texts::launcherName);
  // Before any content, so the content's minimum only ever grows the window from this size.
  start.window->resize(700, 500);
  // The window owns its content, so the action holds it weakly.
  std::weak_ptr<toolkit::Window> window = start.window;
  start.content = startWindowContent(
      [window, &app] {
        if (auto shown = window.lock()) openUpdateWindow(*shown, app);
      },
      [] { openWebSite(); });
  start.window->setContent(start.content.root);
  return start;
}

void StartGUI() {
  // Never destroyed: game watchers and the integrity monitor hold it until the process ends,
  // and the process ends without running destructors (see main).
  auto* app = new toolkit::App;
  makeStartWindow(*app).window->showAndRun();
  if (auto failure = app->displayFailure()) {
    // A launcher that shows nothing must not run on unseen: say why, then end.
    std::string text = noWindowText(*failure);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    platform::showErrorMessage(engine::texts::launcherName, text);
    toolkit::exitProcess(1);
  }
}

}  // namespace launcher
