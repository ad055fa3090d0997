// kestrel-sync: one update pass in a game folder, without a window. Servers and publishers
// use it to install and repair game folders; every status text goes to standard output.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/folder_lock.h"
#include "engine/list_signature.h"
#include "engine/minisign.h"
#include "engine/texts.h"
#include "engine/update_pass.h"
#include "platform/console.h"
#include "platform/files.h"
#include "settings/built_in.h"
#include "tools/progress_bar.h"

namespace {

constexpr const char usage[] =
    "usage: kestrel-sync [--list URL] [--dir DIR] [--public-key KEY]... [--connections N]\n"
    "                    [--limit-rate RATE]\n"
    "\n"
    "Brings the game files in DIR (default: the current folder) in line with the file list\n"
    "at URL (default: the patch server built into this program). Prints every step, then\n"
    "the outcome. Exit status: 0 up to date, 1 the pass failed, 2 bad usage.\n"
    "\n"
    "The list must be signed by KEY (a minisign public key, RW...; by one of them when more\n"
    "are given), or by a key built into this program when it has one: the pass then fetches\n"
    "URL.minisig first and uses the list only when such a key signed it for URL's path, every\n"
    "entry gives its size, and it is dated at most a day ahead of this machine's clock and no\n"
    "older than the newest one accepted on this machine.\n"
    "\n"
    "  --connections N    download up to N files at once, 1 to 64 (default 8)\n"
    "  --limit-rate RATE  receive at most RATE bytes a second, one file at a time; K, M or G\n"
    "                     after the number counts in KiB, MiB or GiB (20M: 20 MiB a second)\n";

using Clock = std::chrono::steady_clock;

std::string sizeText(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1000 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

std::string durationText(double seconds) {
  long long whole = std::llround(seconds);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                  whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  }
  return text;
}

// Bytes received, the speed over the last few seconds, and the time left at that speed.
class TransferFigures {
 public:
  std::string update(std::uint64_t bytes, std::uint64_t expected) {
    auto now = Clock::now();
    samples_.push_back({now, bytes});
    while (samples_.size() > 2 && now - samples_[1].time > std::chrono::seconds(3)) {
      samples_.pop_front();
    }
    std::string text = sizeText(static_cast<double>(bytes));
    double span = std::chrono::duration<double>(now - samples_.front().time).count();
    if (span < 0.5) return text;
    double speed = static_cast<double>(bytes - samples_.front().bytes) / span;
    text += "  " + sizeText(speed) + "/s";
    if (speed > 0 && expected > bytes) {
      text += "  " + durationText(static_cast<double>(expected - bytes) / speed) + " left";
    }
    return text;
  }

 private:
  struct Sample {
    Clock::time_point time;
    std::uint64_t bytes;
  };
  std::deque<Sample> samples_;
};

// Every status text on a line of its own. A terminal gets each line at once. A pipe or a file
// gets them in batches, flushed by a thread of its own every tenth of a second: a write for
// each line, two for each entry, would cost a good part of what reading a small game file
// does, and a line must not wait in the buffer while a long download or digest runs.
class PrintedStatus : public engine::StatusLine,
                      public engine::ProgressIndicator,
                      public engine::DownloadMeter {
 public:
  PrintedStatus() {
    if (!interactive_) flusher_ = std::thread([this] { flushPeriodically(); });
  }
  ~PrintedStatus() { stopFlusher(); }

  void setText(const std::string& text) override {
    std::lock_guard lock(drawing_);
    bar_.clear();
    // The line and its end in one write to the buffer: Windows' C runtime (Wine's, at least)
    // flushes a fully buffered stream at every '\n' that putc writes, a write to the system
    // and a question whether the device is a console for each line.
    std::string line = text + '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    if (interactive_) std::fflush(stdout);
    bar_.draw();
  }
  void setValue(double value) override {
    std::lock_guard lock(drawing_);
    progress_ = value;
    bar_.show(value);
  }
  // From the downloads' thread.
  void downloaded(std::uint64_t bytes, std::uint64_t expected, double progress) override {
    std::lock_guard lock(drawing_);
    progress_ = std::max(progress_, progress);
    bar_.setDetail(figures_.update(bytes, expected));
    bar_.show(progress_);
  }

  // What the pass fetched against what it updated: a delta update fetches a small share.
  void passEnded(std::uint64_t fetched, std::uint64_t updated) override {
    if (fetched == 0 && updated == 0) return;
    std::string text = "fetched " + sizeText(static_cast<double>(fetched)) + " (" +
                       std::to_string(fetched) + " bytes) for " +
                       sizeText(static_cast<double>(updated)) + " (" + std::to_string(updated) +
                       " bytes) of files updated";
    if (updated > 0) {
      char share[32];
      std::snprintf(share, sizeof share, ", %.1f %%",
                    100.0 * static_cast<double>(fetched) / static_cast<double>(updated));
      text += share;
    }
    warn(text);
  }

  // A line on standard error, beside the bar.
  void warn(const std::string& text) {
    std::lock_guard lock(drawing_);
    bar_.clear();
    std::fprintf(stderr, "kestrel-sync: %s\n", text.c_str());
    bar_.draw();
  }

  // After the pass: every line out, the bar's line ended.
  void finish() {
    stopFlusher();
    std::lock_guard lock(drawing_);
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

  std::mutex drawing_;  // the bar and the lines between its draws
  tools::ProgressBar bar_;
  double progress_ = 0;
  TransferFigures figures_;
  const bool interactive_ = platform::isTerminal(stdout);
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread flusher_;
};

struct Options {
  engine::FileListSource fileList = settings::builtInFileList();
  std::string folder;
  engine::Downloads downloads;
};

// "20M", "512k", "1000000": bytes a second, at least 1.
std::optional<std::uint64_t> parseRate(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0 || digits > 12 || text.size() > digits + 1) return std::nullopt;
  std::uint64_t rate = std::stoull(text.substr(0, digits));
  if (digits < text.size()) {
    switch (std::toupper(static_cast<unsigned char>(text[digits]))) {
      case 'K': rate <<= 10; break;
      case 'M': rate <<= 20; break;
      case 'G': rate <<= 30; break;
      default: return std::nullopt;
    }
  }
  if (rate == 0) return std::nullopt;
  return rate;
}

std::optional<unsigned> parseConnections(const std::string& text) {
  if (text.empty() || text.size() > 2 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  unsigned connections = static_cast<unsigned>(std::stoul(text));
  if (connections < 1 || connections > 64) return std::nullopt;
  return connections;
}

bool parse(const std::vector<std::string>& arguments, Options& options) {
  int givenKeys = 0;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& flag = arguments[i];
    if (i + 1 >= arguments.size()) return false;
    const std::string& value = arguments[++i];
    if (flag == "--list") {
      options.fileList.url = value;
    } else if (flag == "--dir") {
      options.folder = value;
    } else if (flag == "--public-key") {
      // The first one given replaces the built-in keys; more are added to it.
      if (auto decoded = engine::decodePublicKey(value); !decoded) {
        std::fprintf(stderr, "kestrel-sync: --public-key: %s\n", decoded.error().message.c_str());
        return false;
      }
      std::string& keys = options.fileList.publicKeys;
      keys = givenKeys++ == 0 ? value : keys + " " + value;
    } else if (flag == "--connections") {
      auto connections = parseConnections(value);
      if (!connections) return false;
      options.downloads.connections = *connections;
    } else if (flag == "--limit-rate") {
      auto rate = parseRate(value);
      if (!rate) return false;
      options.downloads.bytesPerSecond = *rate;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  platform::useUTF8Console();
  // Lines for anything but a terminal go out in batches (PrintedStatus). The C runtime buffers
  // them itself for a pipe or a file, but Windows' buffers nothing for a character device that
  // is not a console, such as the null device or, under Wine, /dev/null: a write for every
  // character, each of them asking the system whether the device is a console, a hundred round
  // trips to the Wine server for each entry of the list.
  // process-wide state: listed in docs/architecture.md ("Process-wide state").
  if (!platform::isTerminal(stdout)) std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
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
  // Another pass in this folder (a launcher, another kestrel-sync): this one waits for it, and
  // says so where no status text goes.
  auto folderLock = engine::GameFolderLock::take([] {
    std::fputs("kestrel-sync: another pass is running in this folder; waiting\n", stderr);
    std::fflush(stderr);
  });
  PrintedStatus status;
  options.downloads.meter = &status;
  auto error = engine::updateFilesFrom(
      {.list = options.fileList,
       .status = status,
       .progress = &status,
       .downloads = options.downloads,
       .stateNotSaved =
           [&status](const platform::Error& cause) {
             status.warn("cannot save the accepted list's signature time (" + cause.message +
                         "): later runs will not refuse a list older than it");
           },
       .folderLock = &folderLock});
  status.finish();
  std::fprintf(stdout, "%s\n",
               error ? engine::texts::failed(error->message).c_str() : engine::texts::allCurrent);
  std::fflush(stdout);
  return error ? 1 : 0;
}
