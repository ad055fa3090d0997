// Fuzzes the rule that keeps listed paths inside the game folder.
//
// The oracle is a model of how the two systems read a relative path, written apart from the
// rule itself. A path that the rule accepts must, read either way:
// - not be rooted, UNC or drive-relative ("/x", "\\server\x", "C:x", and on Windows any first
//   character before a colon names a drive, "1:x" and "€:x" included);
// - never climb above the folder it starts in, with both separators, with the name cut at
//   a NUL byte (where the system call stops reading), and with Windows' trimming of trailing
//   dots and blanks from names (".. " may read as "..");
// - name no Windows device ("NUL", "com1.txt", "CONOUT$"), which is no file in the folder.
// Two more properties: "/" and "\" are interchangeable, and every folder that the download
// creates on the way to an accepted path is accepted as well.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/path_rule.h"
#include "fuzz/fuzz_checks.h"
#include "platform/files.h"

using fuzz::require;

namespace {

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

// The names of a path, split at both separators.
std::vector<std::string_view> namesOf(std::string_view path) {
  std::vector<std::string_view> names;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || isSeparator(path[i])) {
      names.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return names;
}

// What the system call sees: the text up to the first NUL byte.
std::string_view asTheSystemReadsIt(std::string_view path) {
  return path.substr(0, path.find('\0'));
}

// How a name moves the depth, the worst reading first: -1 when it may mean the parent, 0 when
// it may mean the folder itself, +1 otherwise. Windows may drop any run of trailing dots and
// blanks, so every such shortening is a possible reading.
int worstStep(std::string_view name, bool windows) {
  int worst = 1;
  for (std::size_t keep = name.size();; --keep) {
    std::string_view reading = name.substr(0, keep);
    if (reading == "..") return -1;
    if (reading.empty() || reading == ".") worst = 0;
    if (!windows || keep == 0 || (name[keep - 1] != '.' && name[keep - 1] != ' ')) break;
  }
  return worst;
}

bool staysInside(std::string_view path, bool windows) {
  path = asTheSystemReadsIt(path);
  if (!path.empty() && isSeparator(path[0])) return false;
  int depth = 0;
  for (std::string_view name : namesOf(path)) {
    depth += worstStep(name, windows);
    if (depth < 0) return false;
  }
  return true;
}

// Whether the text before the first colon may be a single UTF-16 unit, which Windows then
// takes for a drive. Ill-formed UTF-8 becomes U+FFFD there, maybe one for several bytes.
bool mayNameADrive(std::string_view path) {
  path = asTheSystemReadsIt(path);
  std::size_t colon = path.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 4) return false;
  std::string_view before = path.substr(0, colon);
  if (before.find_first_of("/\\") != std::string_view::npos) return false;
  if (!fuzz::isValidUTF8(before)) return true;
  unsigned char lead = static_cast<unsigned char>(before[0]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return length == before.size() && length < 4;  // one code point, inside the BMP
}

bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// Windows' reserved device names: matched without the extension, a stream suffix and
// trailing blanks, in any letter case, in any name of the path.
bool namesADevice(std::string_view path) {
  static const std::array<std::string_view, 6> fixed = {"CON", "PRN",    "AUX",
                                                        "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view name : namesOf(asTheSystemReadsIt(path))) {
    std::string_view base = name.substr(0, name.find_first_of(".:"));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    for (std::string_view device : fixed) {
      if (sameLetters(base, device)) return true;
    }
    for (std::string_view family : {"COM", "LPT"}) {
      if (base.size() < 4 || !sameLetters(base.substr(0, 3), family)) continue;
      std::string_view number = base.substr(3);
      if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') return true;
      if (number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3") return true;
    }
  }
  return false;
}

std::string withSeparatorsSwapped(std::string path) {
  for (char& c : path) {
    if (c == '/')
      c = '\\';
    else if (c == '\\')
      c = '/';
  }
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string path(reinterpret_cast<const char*>(data), size);
  bool accepted = engine::isInsideGameFolder(path);
  require(accepted == engine::isInsideGameFolder(withSeparatorsSwapped(path)),
          "both separators are read alike");
  if (!accepted) return 0;

  require(staysInside(path, false), "an accepted path stays inside on Linux");
  require(staysInside(path, true), "an accepted path stays inside on Windows");
  require(!mayNameADrive(path), "an accepted path names no drive");
  require(!namesADevice(path), "an accepted path names no device");

  // The download creates the folders on the way, each found by cutting off the last name.
  std::string folder = platform::parentFolder(path);
  for (int guard = 0; !folder.empty() && guard < 100000; ++guard) {
    require(engine::isInsideGameFolder(folder), "the folders on the way are accepted too");
    std::string parent = platform::parentFolder(folder);
    if (parent == folder) break;
    folder = parent;
  }
  return 0;
}
