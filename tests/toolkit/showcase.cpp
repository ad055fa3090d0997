// The launcher's two windows on the toolkit, with a simulated check run: for looking at them,
// taking screenshots and measuring an idle window's CPU use. The picture is main.png in the
// current folder, as for the launcher.
//   toolkit_showcase           start window; "Oyunu Başlat" opens the update window
//   toolkit_showcase --update  the update window alone, left idle after its run

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "launcher/gui/start_window.h"
#include "launcher/gui/update_window.h"
#include "toolkit/app.h"

namespace {

void openUpdateWindow(toolkit::App& app) {
  auto window = app.newWindow("Kestrelmoor güncelleyici");
  window->resize(700, 500);
  auto content = launcher::updateWindowContent([](engine::StatusLine&) { std::puts("Oyna"); });
  window->setContent(content.root);
  window->interceptClose([&app] { app.quit(); });
  window->show();
  std::thread([content] {
    const char* files[] = {"Kestrel.exe", "data/maps.pak", "data/sounds.pak"};
    for (int i = 0; i < 3; ++i) {
      content.status->setText(std::string("Kontrol ediliyor: ") + files[i]);
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      content.progress->setValue((i + 1) / 3.0);
    }
    content.status->setText("Güncel! Oyuna hazırsın.");
    content.play->enable();
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  bool updateOnly = argc > 1 && std::string(argv[1]) == "--update";
  toolkit::App app;
  if (updateOnly) {
    openUpdateWindow(app);
    app.run();
    toolkit::exitProcess(0);
  }
  auto start = app.newWindow("Kestrelmoor Launcher");
  start->resize(700, 500);
  auto content = launcher::startWindowContent(
      [&] {
        start->hide();
        openUpdateWindow(app);
      },
      [] { std::puts("Site"); });
  start->setContent(content.root);
  start->showAndRun();
  toolkit::exitProcess(0);
}
