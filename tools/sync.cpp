// kestrel-sync: one update pass in a game folder, without a window. Servers and publishers
// use it to install and repair game folders; every status text goes to standard output.

#include <cstdio>
#include <string>

#include "launcher/settings.h"
#include "launcher/updater.h"
#include "platform/console.h"
#include "platform/files.h"
#include "tools/progress_bar.h"

namespace {

constexpr const char usage[] =
    "usage: kestrel-sync [--list URL] [--dir DIR]\n"
    "\n"
    "Brings the game files in DIR (default: the current folder) in line with the file list\n"
    "at URL (default: the patch server built into this program). Prints every step, then\n"
    "the outcome. Exit status: 0 up to date, 1 the pass failed, 2 bad usage.\n";

class PrintedStatus : public launcher::StatusLine, public launcher::ProgressIndicator {
 public:
  void setText(const std::string& text) override {
    bar_.clear();
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
    bar_.draw();
  }
  void setValue(double value) override { bar_.show(value); }
  void finish() { bar_.finish(); }

 private:
  tools::ProgressBar bar_;
};

struct Options {
  std::string listURL = launcher::settings::fileListURL;
  std::string folder;
};

bool parse(const std::vector<std::string>& arguments, Options& options) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& flag = arguments[i];
    if ((flag == "--list" || flag == "--dir") && i + 1 < arguments.size()) {
      (flag == "--list" ? options.listURL : options.folder) = arguments[++i];
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  platform::useUTF8Console();
  Options options;
  if (!parse(platform::commandLineArguments(argc, argv), options)) {
    std::fputs(usage, stderr);
    return 2;
  }
  if (!options.folder.empty()) {
    if (auto error = platform::changeCurrentFolder(options.folder)) {
      std::fprintf(stderr, "kestrel-sync: %s\n", error->message.c_str());
      return 1;
    }
  }
  PrintedStatus status;
  auto error = launcher::updateFilesFrom(options.listURL, &status, status);
  status.finish();
  std::fprintf(stdout, "%s\n", error ? ("Hata: " + error->message).c_str() : "Güncel! Oyuna hazırsın.");
  std::fflush(stdout);
  return error ? 1 : 0;
}
