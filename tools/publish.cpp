// kestrel-publish: writes the file list for a game folder, so that kestrel-sync and the
// launcher install exactly what the folder holds.

#include <cstdio>
#include <string>

#include "launcher/digests_ahead.h"
#include "launcher/file_list.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "tools/progress_bar.h"

namespace {

constexpr const char usage[] =
    "usage: kestrel-publish DIR BASE_URL [-o FILE]\n"
    "\n"
    "Writes the file list of every regular file under DIR to FILE (default: standard output).\n"
    "Each entry's URL is BASE_URL joined with the file's percent-encoded path relative to DIR.\n";

struct Options {
  std::string folder;
  std::string baseURL;
  std::string output;
};

bool parse(const std::vector<std::string>& arguments, Options& options) {
  std::vector<std::string> positional;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "-o" && i + 1 < arguments.size()) {
      options.output = arguments[++i];
    } else if (!arguments[i].empty() && arguments[i][0] == '-') {
      return false;
    } else {
      positional.push_back(arguments[i]);
    }
  }
  if (positional.size() != 2) return false;
  options.folder = positional[0];
  options.baseURL = positional[1];
  return true;
}

// The output file's path relative to the folder, when it lies inside it.
std::string outputInside(const Options& options) {
  if (options.output.empty()) return "";
  std::string folder = platform::absolutePath(options.folder);
  std::string output = platform::absolutePath(options.output);
  for (std::string* path : {&folder, &output}) {
    for (char& c : *path) {
      if (c == '\\') c = '/';
    }
  }
  if (!folder.empty() && folder.back() != '/') folder += '/';
  if (output.rfind(folder, 0) != 0) return "";
  return output.substr(folder.size());
}

bool writeText(const std::string& path, const std::string& text) {
  auto file = platform::File::createOrTruncate(path);
  if (!file) {
    std::fprintf(stderr, "kestrel-publish: %s\n", file.error().message.c_str());
    return false;
  }
  if (auto error = file->write(std::as_bytes(std::span(text.data(), text.size())))) {
    std::fprintf(stderr, "kestrel-publish: %s\n", error->message.c_str());
    return false;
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
  auto files = platform::listRegularFiles(options.folder);
  if (!files) {
    std::fprintf(stderr, "kestrel-publish: %s\n", files.error().message.c_str());
    return 1;
  }
  std::string skipped = outputInside(options);

  const std::vector<std::string>& paths = *files;
  // Later files are digested on the other cores while this thread writes the list in order.
  launcher::DigestsAhead digests(
      paths.size(),
      [&](std::size_t i) -> std::optional<std::string> {
        if (paths[i] == skipped) return std::nullopt;
        return options.folder + "/" + paths[i];
      },
      launcher::LookAhead::otherCores());

  launcher::FileList list;
  tools::ProgressBar bar;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    bar.show(static_cast<double>(i) / static_cast<double>(paths.size()));
    launcher::FileDigest digest = digests.next();
    const std::string& path = paths[i];
    if (path == skipped) continue;
    if (!digest.sha256) {
      bar.clear();
      std::fprintf(stderr, "kestrel-publish: cannot read %s\n",
                   digest.sha256.error().message.c_str());
      return 1;
    }
    list.Files.push_back({.Name = path,
                          .URL = launcher::fileURL(options.baseURL, path),
                          .Path = path,
                          .SHA256 = std::move(digest.sha256.value())});
  }
  bar.show(1);
  bar.finish();

  std::string text = launcher::encodeFileList(list);
  if (options.output.empty()) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  return writeText(options.output, text) ? 0 : 1;
}
