#pragma once
// Files and folders. Paths are UTF-8 text on every system; on Windows they are converted to
// wide characters at this seam, and "/" and "\" both separate folders.
// Error texts: "<op> <path>: <system message>", for instance "open a/b.pak: No such file or directory".

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace platform {

// An open file, closed when the object goes away. Opening lets other programs go on reading
// and writing the file.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // A folder fails to open; on POSIX systems a device or a FIFO fails too ("not a regular
  // file"), since reading it may never end.
  static Result<File> openForReading(const std::string& path);
  // Read and write, created when missing (permission bits 0666 before the umask), truncated
  // to zero length when present.
  static Result<File> createOrTruncate(const std::string& path);

  // Reads up to buffer.size() bytes; 0 at the end of the file.
  Result<std::size_t> read(std::span<std::byte> buffer);
  // Writes all of data.
  MaybeError write(std::span<const std::byte> data);

  bool isOpen() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// Creates the folder and its missing parents (0777 before the umask). Error: "mkdir <path>: ...".
MaybeError makeDirectories(const std::string& path);

MaybeError removeFile(const std::string& path);

// The folder part of a path ("a/b/c.pak" -> "a/b"); empty when there is none.
std::string parentFolder(const std::string& path);

// Every regular file below folder, as paths relative to it with "/" separators, sorted by
// their UTF-8 bytes. Links are followed as the system follows them.
Result<std::vector<std::string>> listRegularFiles(const std::string& folder);

std::string currentFolder();

MaybeError changeCurrentFolder(const std::string& path);

// An environment variable as UTF-8, or nothing when it is unset.
std::optional<std::string> environmentVariable(const std::string& name);

}  // namespace platform
