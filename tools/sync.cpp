// kestrel-sync: one update pass in a game folder, without a window. Servers and publishers
// use it to install and repair game folders; every status text goes to standard output.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "launcher/list_signature.h"
#include "launcher/minisign.h"
#include "launcher/updater.h"
#include "platform/console.h"
#include "platform/files.h"
#include "tools/progress_bar.h"

namespace {

constexpr const char usage[] =
    "usage: kestrel-sync [--list URL] [--dir DIR] [--public-key KEY]...\n"
    "\n"
    "Brings the game files in DIR (default: the current folder) in line with the file list\n"
    "at URL (default: the patch server built into this program). Prints every step, then\n"
    "the outcome. Exit status: 0 up to date, 1 the pass failed, 2 bad usage.\n"
    "\n"
    "The list must be signed by KEY (a minisign public key, RW...; by one of them when more\n"
    "are given), or by a key built into this program when it has one: the pass then fetches\n"
    "URL.minisig first and uses the list only when such a key signed it and it is no older\n"
    "than the newest one accepted on this machine.\n";

// Every status text on a line of its own. A terminal gets each line at once. A pipe or a file
// gets them in batches, flushed by a thread of its own every tenth of a second: a write for
// each line, two for each entry, would cost a good part of what reading a small game file
// does, and a line must not wait in the buffer while a long download or digest runs.
class PrintedStatus : public launcher::StatusLine, public launcher::ProgressIndicator {
 public:
  PrintedStatus() {
    if (!interactive_) flusher_ = std::thread([this] { flushPeriodically(); });
  }
  ~PrintedStatus() { stopFlusher(); }

  void setText(const std::string& text) override {
    bar_.clear();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    if (interactive_) std::fflush(stdout);
    bar_.draw();
  }
  void setValue(double value) override { bar_.show(value); }

  // After the pass: every line out, the bar's line ended.
  void finish() {
    stopFlusher();
    std::fflush(stdout);
    bar_.finish();
  }

 private:
  void flushPeriodically() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; })) {
      std::fflush(stdout);  // stdio locks the stream against setText's writes
    }
  }

  void stopFlusher() {
    if (!flusher_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    flusher_.join();
  }

  tools::ProgressBar bar_;
  const bool interactive_ = platform::isTerminal(stdout);
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread flusher_;
};

struct Options {
  launcher::FileListSource fileList = launcher::builtInFileList();
  std::string folder;
};

bool parse(const std::vector<std::string>& arguments, Options& options) {
  int givenKeys = 0;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& flag = arguments[i];
    if (i + 1 >= arguments.size()) return false;
    if (flag == "--list") {
      options.fileList.url = arguments[++i];
    } else if (flag == "--dir") {
      options.folder = arguments[++i];
    } else if (flag == "--public-key") {
      // The first one given replaces the built-in keys; more are added to it.
      const std::string& key = arguments[++i];
      if (auto decoded = launcher::decodePublicKey(key); !decoded) {
        std::fprintf(stderr, "kestrel-sync: --public-key: %s\n", decoded.error().message.c_str());
        return false;
      }
      std::string& keys = options.fileList.publicKeys;
      keys = givenKeys++ == 0 ? key : keys + " " + key;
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
  auto error = launcher::updateFilesFrom(options.fileList, &status, status,
                                         launcher::LookAhead::otherCores());
  status.finish();
  std::fprintf(stdout, "%s\n",
               error ? ("Hata: " + error->message).c_str() : "Güncel! Oyuna hazırsın.");
  std::fflush(stdout);
  return error ? 1 : 0;
}
