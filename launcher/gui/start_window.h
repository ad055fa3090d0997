#pragma once
// The start window: the first thing the player sees. The background picture, the heading and
// two buttons: "Oyunu Başlat" hides it and opens the update window, "Site" opens the web site.

#include <functional>
#include <memory>

#include "toolkit/app.h"
#include "toolkit/containers.h"
#include "toolkit/widgets.h"

namespace launcher {

// The launcher's entry: creates the application object and the start window, shows it and runs
// the event loop on the calling (main) thread. Returns once the application has quit. When a
// window cannot be shown it tells the player why (standard error, and a message box on
// Windows) and ends the process with status 1.
void StartGUI();

// That sentence, in the player's language.
std::string noWindowText(toolkit::DisplayFailure failure);

// "Oyunu Başlat": hides the start window, waiting until it is hidden, then opens the update
// window. Runs on the start window's action worker.
void openUpdateWindow(toolkit::Window& start, toolkit::App& app);

// The start window's content tree, drawn in child order: the picture, then the centred column.
struct StartWindowContent {
  std::shared_ptr<toolkit::Stack> root;
  std::shared_ptr<toolkit::Picture> picture;
  std::shared_ptr<toolkit::VBox> column;  // heading, then the buttons and the spacer
  std::shared_ptr<toolkit::Label> heading;
  std::shared_ptr<toolkit::Button> start;
  std::shared_ptr<toolkit::Button> site;
  std::shared_ptr<toolkit::Text> spacer;
};

StartWindowContent startWindowContent(std::function<void()> onStart, std::function<void()> onSite);

// The start window as StartGUI makes it, with its title, size, content and actions, not yet
// shown.
struct StartWindow {
  std::shared_ptr<toolkit::Window> window;
  StartWindowContent content;
};
StartWindow makeStartWindow(toolkit::App& app);

}  // namespace launcher
