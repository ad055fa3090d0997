#pragma once
// A one-line progress bar on standard error, drawn only when standard error is a terminal: a
// bar, the percentage and, when given, a few words after them.

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/console.h"

namespace tools {

class ProgressBar {
 public:
  ProgressBar() : visible_(platform::isTerminal(stderr)) {}

  void show(double fraction) {
    fraction_ = std::clamp(fraction, 0.0, 1.0);
    draw();
  }

  // What follows the percentage ("12.0 MiB  3.1 MiB/s  0:12 left"), from the next draw on.
  void setDetail(std::string detail) { detail_ = std::move(detail); }

  // Clears the bar so that a line can be written to a terminal; call draw() after it.
  void clear() {
    if (visible_) std::fprintf(stderr, "\r%*s\r", drawn_, "");
  }

  void draw() {
    if (!visible_) return;
    int filled = static_cast<int>(fraction_ * width);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(width, '.');
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction_ * 100));
    std::string line = "[" + bar + "] " + percent;
    if (!detail_.empty()) line += "  " + detail_;
    // Blanks over whatever a longer line before it left.
    int length = static_cast<int>(line.size());
    std::fprintf(stderr, "\r%s%*s", line.c_str(), std::max(drawn_ - length, 0), "");
    drawn_ = std::max(drawn_, length);
    std::fflush(stderr);
  }

  void finish() {
    if (visible_) std::fputc('\n', stderr);
  }

 private:
  static constexpr int width = 30;
  bool visible_;
  double fraction_ = 0;
  std::string detail_;
  int drawn_ = 0;
};

}  // namespace tools
