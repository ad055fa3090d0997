// listRegularFiles, once for every system: folderEntries and pathKind are each system's own.

#include <algorithm>

#include "platform/files.h"

namespace platform {

namespace {

// Walks depth first, appending a subfolder's files when its name comes up. The first error ends
// the whole walk, and entries that are neither folder nor regular file are skipped.
MaybeError collectFiles(const std::string& folder, const std::string& relative,
                        std::vector<std::string>& out) {
  std::string here = relative.empty() ? folder : folder + "/" + relative;
  auto names = folderEntries(here);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    // Relative to the starting folder: "b" inside "a" becomes "a/b", while a top-level name gets
    // no leading slash.
    std::string child = relative.empty() ? name : relative + "/" + name;
    auto kind = pathKind(folder + "/" + child);
    if (!kind) return kind.error();
    if (*kind == PathKind::folder) {
      if (auto error = collectFiles(folder, child, out)) return error;
    } else if (*kind == PathKind::regular) {
      out.push_back(child);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::string>> listRegularFiles(const std::string& folder) {
  std::vector<std::string> files;
  if (auto error = collectFiles(folder, "", files)) return *error;
  // Compares whole paths byte by byte, so "a-b" comes before "a/b".
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace platform
