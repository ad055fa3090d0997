// Fuzzes the file-list decoder with whatever a server might send.
//
// Beyond "no crash, no sanitizer report", every input is checked against what the rest of the
// launcher relies on:
// - a failure has a message, and the message fits in the status line, where it is shown after
//   "Hata: ": one line of well-formed UTF-8;
// - a decoded list holds well-formed UTF-8 texts only (they become status texts and paths);
// - a decoded list reads the same again from its own JSON form (nothing is lost or made up in
//   escapes);
// - whatever follows the first JSON value is ignored: the same body with more bytes after it
//   decodes to the same list.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_checks.h"
#include "launcher/file_list.h"

using fuzz::require;
using launcher::FileEntry;
using launcher::FileList;

namespace {

bool sameLists(const FileList& a, const FileList& b) {
  if (a.Files.size() != b.Files.size()) return false;
  for (std::size_t i = 0; i < a.Files.size(); ++i) {
    const FileEntry& x = a.Files[i];
    const FileEntry& y = b.Files[i];
    if (x.Name != y.Name || x.URL != y.URL || x.Path != y.Path || x.SHA256 != y.SHA256)
      return false;
  }
  return true;
}

// One line of well-formed UTF-8: no control character or line break (C0, DEL, C1, U+2028,
// U+2029).
bool fitsTheStatusLine(std::string_view message) {
  if (!fuzz::isValidUTF8(message)) return false;
  for (std::size_t i = 0; i < message.size(); ++i) {
    std::string_view rest = message.substr(i);
    unsigned char c = static_cast<unsigned char>(rest[0]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && static_cast<unsigned char>(rest[1]) < 0xA0) return false;
    if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto list = launcher::decodeFileList(body);
  if (!list) {
    const std::string& message = list.error().message;
    require(!message.empty(), "a failure has a message");
    require(fitsTheStatusLine(message), "the message is one line of well-formed UTF-8");
    return 0;
  }

  for (const FileEntry& entry : list->Files) {
    for (const std::string* text : {&entry.Name, &entry.URL, &entry.Path, &entry.SHA256}) {
      require(fuzz::isValidUTF8(*text), "decoded texts are well-formed UTF-8");
    }
  }

  auto again = launcher::decodeFileList(launcher::encodeFileList(list.value()));
  require(again.ok(), "a decoded list decodes again from its own JSON form");
  require(sameLists(list.value(), again.value()), "... to the same entries");

  auto followed = launcher::decodeFileList(body + " ]}\"\xff{\"files\":[{}]}");
  require(followed.ok(), "bytes after the first value do not fail a list");
  require(sameLists(list.value(), followed.value()), "... nor change it");
  return 0;
}
