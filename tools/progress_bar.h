#pragma once
// A one-line progress bar on standard error, drawn only when standard error is a terminal.

#include <cstdio>
#include <string>

#include "platform/console.h"

namespace tools {

class ProgressBar {
 public:
  ProgressBar() : visible_(platform::isTerminal(stderr)) {}

  void show(double fraction) {
    fraction_ = fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
    draw();
  }

  // Clears the bar so that a line can be written to a terminal; call draw() after it.
  void clear() {
    if (visible_) std::fprintf(stderr, "\r%*s\r", width + 8, "");
  }

  void draw() {
    if (!visible_) return;
    int filled = static_cast<int>(fraction_ * width);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(width, '.');
    std::fprintf(stderr, "\r[%s] %3d%%", bar.c_str(), static_cast<int>(fraction_ * 100));
    std::fflush(stderr);
  }

  void finish() {
    if (visible_) std::fputc('\n', stderr);
  }

 private:
  static constexpr int width = 40;
  bool visible_;
  double fraction_ = 0;
};

}  // namespace tools
