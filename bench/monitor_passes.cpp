// kestrel-monitor-passes: integrity-monitor passes one after another, as the launcher's monitor
// runs them (one thread in background mode, no digests ahead), for scripts/bench to measure.
//
//   kestrel-monitor-passes --list URL --dir DIR --check full|changed --passes N
//                          [--interval SECONDS] [--every-byte-within SECONDS]
//                          [--change PATH --change-before PASS] [--keep-list yes|no]
//                          [--check-run yes|no]
//
// The passes run back to back, but the `changed` check plans its rolling share on a clock that
// runs as the steady clock does during a pass and moves on by the interval (default 60 s)
// between passes, so that an hour of the launcher's passes takes a minute or two. With --change,
// the first byte of PATH is changed (its size kept) right before pass PASS (counting from 1). The
// list is kept between passes and asked for with its validator, as the launcher does, unless
// --keep-list no. With
// --check-run yes, the launcher's check run comes first, as pass 0: at normal priority with
// digests ahead on the other cores, recording for a `changed` monitor what it found current.
//
// One line for each pass, tab-separated: pass, minutes on the planning clock when it began,
// wall seconds, CPU seconds of the process, bytes read from files, files downloaded, and the
// outcome.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "engine/texts.h"
#include "engine/update_pass.h"
#include "engine/verified_files.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/threads.h"

namespace {

using Clock = engine::VerifiedFiles::Clock;

// Counts the downloads of a pass by their texts, and shows nothing.
class QuietStatus : public engine::StatusLine {
 public:
  int downloads = 0;
  void setText(const std::string& text) override {
    if (text.rfind(engine::texts::downloadingPrefix, 0) == 0) ++downloads;
  }
};

double cpuSeconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What the process has read with read(2) so far: files, not the sockets curl receives on.
long long bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

bool changeFirstByte(const std::string& path) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  char first = 0;
  if (!file.get(first)) return false;
  file.seekp(0);
  file.put(static_cast<char>(first ^ 0x5a));
  return static_cast<bool>(file);
}

struct Options {
  std::string list;
  std::string dir = ".";
  bool changed = false;
  int passes = 1;
  std::chrono::seconds interval{60};
  std::chrono::seconds everyByteWithin{30 * 60};
  std::string change;
  int changeBefore = 0;
  bool keepList = true;
  bool checkRun = false;
};

std::optional<Options> parse(const std::vector<std::string>& arguments) {
  Options options;
  for (std::size_t i = 1; i + 1 < arguments.size(); i += 2) {
    const std::string& name = arguments[i];
    const std::string& value = arguments[i + 1];
    if (name == "--list") {
      options.list = value;
    } else if (name == "--dir") {
      options.dir = value;
    } else if (name == "--check" && (value == "full" || value == "changed")) {
      options.changed = value == "changed";
    } else if (name == "--passes") {
      options.passes = std::stoi(value);
    } else if (name == "--interval") {
      options.interval = std::chrono::seconds(std::stoi(value));
    } else if (name == "--every-byte-within") {
      options.everyByteWithin = std::chrono::seconds(std::stoi(value));
    } else if (name == "--change") {
      options.change = value;
    } else if (name == "--change-before") {
      options.changeBefore = std::stoi(value);
    } else if (name == "--keep-list" && (value == "yes" || value == "no")) {
      options.keepList = value == "yes";
    } else if (name == "--check-run" && (value == "yes" || value == "no")) {
      options.checkRun = value == "yes";
    } else {
      return std::nullopt;
    }
  }
  if (options.list.empty() || arguments.size() % 2 == 0) return std::nullopt;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(platform::commandLineArguments(argc, argv));
  if (!options) {
    std::fputs(
        "usage: kestrel-monitor-passes --list URL --dir DIR --check full|changed --passes N\n"
        "       [--interval SECONDS] [--every-byte-within SECONDS]\n"
        "       [--change PATH --change-before PASS] [--keep-list yes|no]\n"
        "       [--check-run yes|no]\n",
        stderr);
    return 2;
  }
  if (auto error = platform::changeCurrentFolder(options->dir)) {
    std::fprintf(stderr, "%s\n", error->message.c_str());
    return 1;
  }
  Clock::time_point planned = Clock::now();  // when the pass under way began, on that clock
  Clock::time_point began = planned;         // the same on the steady clock
  std::optional<engine::VerifiedFiles> verified;
  if (options->changed) {
    verified.emplace(options->everyByteWithin, platform::fileStampAt,
                     [&] { return planned + (Clock::now() - began); });
  }
  const Clock::time_point start = planned;
  engine::KeptList keptList;
  for (int pass = options->checkRun ? 0 : 1; pass <= options->passes; ++pass) {
    const bool checkRun = pass == 0;
    // The monitor's passes run on this thread in background mode; the check run before them
    // does not.
    if (pass == 1) platform::enterBackgroundMode();
    if (pass > 0 && pass == options->changeBefore && !changeFirstByte(options->change)) {
      std::fprintf(stderr, "cannot change %s\n", options->change.c_str());
      return 1;
    }
    QuietStatus status;
    double cpuBefore = cpuSeconds();
    long long readBefore = bytesRead();
    began = Clock::now();
    engine::VerifiedFiles* remembered = verified ? &*verified : nullptr;
    auto error = engine::updateFilesFrom(
        {.list = options->list,
         .status = status,
         .lookAhead = checkRun ? engine::LookAhead::otherCores() : engine::LookAhead::none(),
         .verified = checkRun ? nullptr : remembered,
         .keptList = options->keepList ? &keptList : nullptr,
         .recordInto = checkRun ? remembered : nullptr});
    std::chrono::duration<double> took = Clock::now() - began;
    std::printf("%d\t%.2f\t%.3f\t%.3f\t%lld\t%d\t%s\n", pass,
                std::chrono::duration<double>(planned - start).count() / 60, took.count(),
                cpuSeconds() - cpuBefore, bytesRead() - readBefore, status.downloads,
                error ? error->message.c_str() : "ok");
    std::fflush(stdout);
    planned += options->interval + std::chrono::duration_cast<Clock::duration>(took);
  }
  return 0;
}
