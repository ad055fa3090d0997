// Fuzzes the file-list decoder with whatever a server might send.
//
// Beyond "no crash, no sanitizer report", every input is checked against what the rest of the
// launcher relies on:
// - a failure has a message, and the message fits in the status line, where it is shown after
//   "Hata: ": one line of well-formed UTF-8;
// - a decoded list holds well-formed UTF-8 texts only (they become status texts and paths), and
//   no entry more patches than the bound;
// - a decoded list reads the same again from its own JSON form (nothing is lost or made up in
//   escapes);
// - whatever follows the first JSON value is ignored: the same body with more bytes after it
//   decodes to the same list;
// - the end of the first value, found while the body arrives in pieces of any size, is where
//   the reader stops: the body cut there decodes the same, to the same list or the same error;
// - an ignored key's value is skipped unconverted, and an escaped surrogate without its partner
//   becomes U+FFFD in a kept text: the decoded list, written again with ignored keys whose
//   values the reader would refuse (numbers past the largest double, lone surrogates) and with
//   lone surrogates in its texts, decodes to the same entries with U+FFFD where they stood.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/file_list.h"
#include "engine/list_text.h"
#include "fuzz/fuzz_checks.h"
#include "tests/support/json_text.h"

using engine::FileEntry;
using engine::FileList;
using fuzz::require;
using testing_support::jsonEscaped;

namespace {

bool sameLists(const FileList& a, const FileList& b) {
  if (a.Files.size() != b.Files.size()) return false;
  for (std::size_t i = 0; i < a.Files.size(); ++i) {
    const FileEntry& x = a.Files[i];
    const FileEntry& y = b.Files[i];
    if (x.Name != y.Name || x.URL != y.URL || x.Path != y.Path || x.SHA256 != y.SHA256 ||
        x.Size != y.Size || x.Chunks != y.Chunks || x.Patches != y.Patches)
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

bool sameOutcome(const platform::Result<FileList>& a, const platform::Result<FileList>& b) {
  if (a.ok() != b.ok()) return false;
  return a.ok() ? sameLists(a.value(), b.value()) : a.error().message == b.error().message;
}

// Where the first value of body ends when it arrives in pieces of the given size.
std::optional<std::size_t> valueEndInPieces(std::string_view body, std::size_t pieceSize) {
  engine::FirstValueEnd end;
  for (std::size_t at = 0; at < body.size(); at += pieceSize) {
    if (auto within = end.after(body.substr(at, pieceSize))) return at + *within;
  }
  return std::nullopt;
}

const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD

// The list written again with what the reader alone would refuse, and the list it stands for.
std::pair<std::string, FileList> withUnreadableParts(const FileList& list) {
  std::string json = R"({"x-extra":1e400,"files":[)";
  FileList expected;
  for (const FileEntry& entry : list.Files) {
    json += expected.Files.empty() ? "" : ",";
    json += R"({"bytes":-1e99999,"name":")" + jsonEscaped(entry.Name) +
            R"(\ud800","x-extra":["\udc00",)" + std::string(400, '9') + R"(],"url":"\udc00)" +
            jsonEscaped(entry.URL) + R"(","path":")" + jsonEscaped(entry.Path) +
            R"(\udbff\u0041","sha256":")" + jsonEscaped(entry.SHA256) + R"(\ud83d\ude00"})";
    expected.Files.push_back({entry.Name + replacement, replacement + entry.URL,
                              entry.Path + replacement + "A", entry.SHA256 + "\xF0\x9F\x98\x80"});
  }
  return {json + "]}", expected};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto list = engine::decodeFileList(body);

  auto end = valueEndInPieces(body, body.size());
  for (std::size_t pieceSize : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
    require(valueEndInPieces(body, pieceSize) == end, "the value's end is the same in any pieces");
  }
  if (end) {
    require(sameOutcome(list, engine::decodeFileList(std::string_view(body).substr(0, *end))),
            "the body cut at its value's end decodes the same");
  }

  if (!list) {
    const std::string& message = list.error().message;
    require(!message.empty(), "a failure has a message");
    require(fitsTheStatusLine(message), "the message is one line of well-formed UTF-8");
    return 0;
  }

  for (const FileEntry& entry : list->Files) {
    std::vector<const std::string*> texts{&entry.Name, &entry.URL, &entry.Path, &entry.SHA256};
    if (entry.Chunks) texts.insert(texts.end(), {&entry.Chunks->URL, &entry.Chunks->SHA256});
    for (const engine::PatchRef& patch : entry.Patches)
      texts.insert(texts.end(), {&patch.From, &patch.URL, &patch.SHA256});
    for (const std::string* text : texts) {
      require(fuzz::isValidUTF8(*text), "decoded texts are well-formed UTF-8");
    }
    require(entry.Patches.size() <= engine::maxPatchesPerEntry, "no more patches than the bound");
  }

  auto again = engine::decodeFileList(engine::encodeFileList(list.value()));
  require(again.ok(), "a decoded list decodes again from its own JSON form");
  require(sameLists(list.value(), again.value()), "... to the same entries");

  auto followed = engine::decodeFileList(body + " ]}\"\xff{\"files\":[{}]}");
  require(followed.ok(), "bytes after the first value do not fail a list");
  require(sameLists(list.value(), followed.value()), "... nor change it");

  auto [unreadable, expected] = withUnreadableParts(list.value());
  auto read = engine::decodeFileList(unreadable);
  require(read.ok(), "ignored huge numbers and lone surrogates do not fail a list");
  require(sameLists(read.value(), expected), "... and lone surrogates become U+FFFD");
  return 0;
}
