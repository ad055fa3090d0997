// kestrel-staging-steps FOLDER FOLDERS FILES SIZE: what a first install does to the disk for each
// downloaded file, alone, one file after another: the digest's open of the file that is not
// there yet, the hidden part created, SIZE bytes written to it, and the part put in the file's
// place (platform::placeFile, which looks at the open part, renames it and closes it). FILES
// files in each of FOLDERS new folders under FOLDER. Prints the time of each step per file, so
// that scripts/bench can set the Windows build under Wine beside the Linux build: no server,
// no thread, no digest, only the system's own file operations.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/files.h"

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration time, std::size_t files) {
  return std::chrono::duration<double, std::milli>(time).count() / static_cast<double>(files);
}

}  // namespace

int main(int argc, char** argv) {
  auto arguments = platform::commandLineArguments(argc, argv);
  if (arguments.size() != 5) {
    std::fputs("usage: kestrel-staging-steps FOLDER FOLDERS FILES SIZE\n", stderr);
    return 2;
  }
  const std::string root = arguments[1];
  const std::size_t folders = std::stoul(arguments[2]);
  const std::size_t files = std::stoul(arguments[3]);
  const std::vector<std::byte> content(std::stoul(arguments[4]), std::byte{'k'});
  Clock::duration missing{}, created{}, written{}, placed{};
  const auto began = Clock::now();
  for (std::size_t f = 0; f < folders; ++f) {
    const std::string folder = root + "/folder" + std::to_string(f);
    if (auto error = platform::makeDirectories(folder)) {
      std::fprintf(stderr, "kestrel-staging-steps: %s\n", error->message.c_str());
      return 1;
    }
    for (std::size_t i = 0; i < files; ++i) {
      const std::string name = "texture_" + std::to_string(i) + ".png";
      const std::string target = folder + "/" + name;
      auto t0 = Clock::now();
      if (platform::File::openForReading(target)) {
        std::fprintf(stderr, "kestrel-staging-steps: %s is there already\n", target.c_str());
        return 1;
      }
      auto t1 = Clock::now();
      auto part = platform::File::createHidden(folder + "/." + name + ".kestrel-part");
      if (!part) {
        std::fprintf(stderr, "kestrel-staging-steps: %s\n", part.error().message.c_str());
        return 1;
      }
      auto t2 = Clock::now();
      if (auto error = part->write(content)) {
        std::fprintf(stderr, "kestrel-staging-steps: %s\n", error->message.c_str());
        return 1;
      }
      auto t3 = Clock::now();
      auto stamp = part->info().stamp;
      if (auto failure = platform::placeFile(*part, stamp, target, target + ".old")) {
        std::fprintf(stderr, "kestrel-staging-steps: %s\n", failure->error.message.c_str());
        return 1;
      }
      auto t4 = Clock::now();
      missing += t1 - t0;
      created += t2 - t1;
      written += t3 - t2;
      placed += t4 - t3;
    }
  }
  const std::size_t all = folders * files;
  std::printf(
      "%zu files: %.3f ms a file (the missing file's open %.3f, the part's creation %.3f, its "
      "write %.3f, its placing %.3f)\n",
      all, milliseconds(Clock::now() - began, all), milliseconds(missing, all),
      milliseconds(created, all), milliseconds(written, all), milliseconds(placed, all));
  return 0;
}
