#pragma once
// A fresh temporary folder that becomes the current folder for the test's lifetime, as the
// game folder is for the launcher.

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

namespace testing_support {

class TempGameFolder {
 public:
  TempGameFolder() : previous_(std::filesystem::current_path()) {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("kestrel-test-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
    std::filesystem::current_path(path_);
  }
  ~TempGameFolder() {
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below the current folder (hidden ones too) with its content, and every folder as
// "(folder)", by path.
inline std::map<std::string, std::string> folderContent() {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(".")) {
    files[entry.path().generic_string()] =
        entry.is_regular_file() ? readFile(entry.path()) : "(folder)";
  }
  return files;
}

}  // namespace testing_support
