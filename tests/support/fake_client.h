#pragma once
// What the fake client asks of the system it runs on (posix/fake_client.cpp,
// win32/fake_client.cpp).

#include <filesystem>
#include <string>
#include <vector>

namespace fake_client {

long processId();
std::filesystem::path programFile();
// The command line as the system handed it over; empty where there is no such thing.
std::string rawCommandLine();
// The arguments as the system's own parser splits them, which is what a real client sees.
std::vector<std::string> arguments(int argc, char** argv);
// "null" when standard stream fd (0, 1, 2) is the null device, "other" otherwise.
std::string streamState(int fd);
// Whether the parent's descriptor or handle with this value is open here.
bool handleIsOpen(long value);

// UTF-8 text of a path.
inline std::string utf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace fake_client
