#include "platform/files.h"

namespace platform {

std::string parentFolder(const std::string& path) {
  auto isSeparator = [](char c) { return c == '/' || c == '\\'; };
  std::size_t end = path.size();
  // trailing separators do not start a new name
  while (end > 0 && isSeparator(path[end - 1])) --end;
  std::size_t slash = path.find_last_of("/\\", end == 0 ? 0 : end - 1);
  if (slash == std::string::npos) return "";
  std::size_t stop = slash;
  while (stop > 0 && isSeparator(path[stop - 1])) --stop;
  if (stop == 0) return path.substr(0, 1);  // the root
  return path.substr(0, stop);
}

}  // namespace platform
