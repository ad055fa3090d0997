// Where the launcher's buttons are in a window of a given size, for the end-to-end tests and
// the run script to click: the centre of each, in window pixels, laid out from the launcher's
// own content trees by the toolkit's layout.
//
// Usage: kestrel_e2e_positions start|update WIDTH HEIGHT [SCALE]
// Prints one line per button: "<name> <x> <y>" (start, site; play).
//
// Text widths are not measured (no font is loaded here), and they need not be: each column is
// centred and its buttons take its whole width, so a button's centre is the window's centre
// across, and nothing's height depends on a text's width.

#include <cstdio>
#include <string>
#include <string_view>

#include "launcher/gui/start_window.h"
#include "launcher/gui/update_window.h"
#include "toolkit/layout.h"

namespace {

void print(const char* name, const toolkit::Rect& rect) {
  std::printf("%s %d %d\n", name, static_cast<int>(rect.x + rect.width / 2),
              static_cast<int>(rect.y + rect.height / 2));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: kestrel_e2e_positions start|update WIDTH HEIGHT [SCALE]\n");
    return 2;
  }
  std::string kind = argv[1];
  toolkit::Size size{std::stof(argv[2]), std::stof(argv[3])};
  float scale = argc == 5 ? std::stof(argv[4]) : 1.0f;
  toolkit::Metrics metrics(scale, [](std::string_view, float, bool) { return 0.0f; });
  if (kind == "start") {
    auto content = launcher::startWindowContent(nullptr, nullptr);
    toolkit::layoutWindow(content.root.get(), size, metrics);
    print("start", content.start->rect());
    print("site", content.site->rect());
  } else if (kind == "update") {
    auto content = launcher::updateWindowContent(nullptr);
    toolkit::layoutWindow(content.root.get(), size, metrics);
    print("play", content.play->rect());
  } else {
    std::fprintf(stderr, "kestrel_e2e_positions: no window named %s\n", kind.c_str());
    return 2;
  }
  return 0;
}
