#include "launcher/updater.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

#include "launcher/settings.h"
#include "launcher/utils.h"
#include "platform/files.h"
#include "platform/http.h"

namespace launcher {

namespace {

// ---------------------------------------------------------------------------------------------
// Decoding the file list
//
// A SAX handler rather than a document: only the four texts of each entry are kept, and the
// rules for keys (exact or any letter case, later wins), nulls (leave the member as it is)
// and wrong types (the whole list fails) are ours, not the reader's.

bool sameKey(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) != name[i]) return false;
  }
  return true;
}

class FileListReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  FileList list;
  std::optional<std::string> typeError;
  std::optional<std::string> syntaxError;
  bool syntaxErrorAtEnd = false;

  bool null() override { return value("null", nullptr); }
  bool boolean(bool) override { return value("bool", nullptr); }
  bool number_integer(number_integer_t) override { return value("number", nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value("number", nullptr); }
  bool number_float(number_float_t, const string_t&) override { return value("number", nullptr); }
  bool string(string_t& text) override { return value("string", &text); }
  bool binary(binary_t&) override { return value("binary", nullptr); }

  bool start_object(std::size_t) override { return container(Frame::object); }
  bool start_array(std::size_t) override { return container(Frame::array); }
  bool end_object() override { return leave(); }
  bool end_array() override { return leave(); }

  bool key(string_t& name) override {
    Frame& frame = frames_.back();
    frame.next = Slot::ignored;
    if (frame.role == Role::list && sameKey(name, "files")) {
      frame.next = Slot::files;
    } else if (frame.role == Role::entry) {
      for (auto [key, member] : entryMembers()) {
        if (sameKey(name, key)) {
          frame.next = Slot::member;
          frame.member = member;
          frame.memberName = key;
        }
      }
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& error) override {
    std::string message = error.what();
    // "[json.exception.parse_error.101] parse error at ...": the bracketed tag says nothing
    if (message.rfind('[', 0) == 0 && message.find("] ") != std::string::npos) {
      message = message.substr(message.find("] ") + 2);
    }
    syntaxError = message;
    syntaxErrorAtEnd = position > inputSize;
    return false;
  }

  std::size_t inputSize = 0;

 private:
  enum class Slot { root, files, entry, member, ignored };
  enum class Role { list, files, entry, skipped };
  struct Frame {
    enum Kind { object, array } kind = object;
    Role role = Role::skipped;
    Slot next = Slot::ignored;  // where the value after the last key goes
    std::string FileEntry::*member = nullptr;
    std::string_view memberName;
  };
  std::vector<Frame> frames_;

  static std::array<std::pair<std::string_view, std::string FileEntry::*>, 4> entryMembers() {
    return {{{"name", &FileEntry::Name},
             {"url", &FileEntry::URL},
             {"path", &FileEntry::Path},
             {"sha256", &FileEntry::SHA256}}};
  }

  Slot currentSlot() const {
    if (frames_.empty()) return Slot::root;
    const Frame& frame = frames_.back();
    if (frame.kind == Frame::array) return frame.role == Role::files ? Slot::entry : Slot::ignored;
    return frame.next;
  }

  void mismatch(std::string_view found, std::string_view into) {
    if (!typeError)
      typeError = "cannot decode " + std::string(found) + " into " + std::string(into);
  }

  // A scalar value (text is set for strings).
  bool value(std::string_view kind, std::string* text) {
    switch (currentSlot()) {
      case Slot::root:
        if (kind != "null") mismatch(kind, "the file list (an object)");
        break;
      case Slot::files:
        if (kind == "null")
          list.Files.clear();
        else
          mismatch(kind, "FileList.Files (an array)");
        break;
      case Slot::entry:
        if (kind == "null")
          list.Files.emplace_back();
        else
          mismatch(kind, "a FileList.Files element (an object)");
        break;
      case Slot::member: {
        const Frame& frame = frames_.back();
        // Copied, not moved: the reader's token buffer keeps its room for the next text,
        // instead of growing again from nothing for each of them.
        if (text)
          list.Files.back().*frame.member = *text;
        else if (kind != "null")
          mismatch(kind, "FileEntry." + memberLabel(frame.memberName) + " (a string)");
        break;
      }
      case Slot::ignored: break;
    }
    return true;
  }

  static std::string memberLabel(std::string_view key) {
    if (key == "url") return "URL";
    if (key == "sha256") return "SHA256";
    std::string label(key);
    label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
    return label;
  }

  bool container(Frame::Kind kind) {
    const char* found = kind == Frame::object ? "object" : "array";
    Role role = Role::skipped;
    switch (currentSlot()) {
      case Slot::root:
        if (kind == Frame::object)
          role = Role::list;
        else
          mismatch(found, "the file list (an object)");
        break;
      case Slot::files:
        if (kind == Frame::array) {
          list.Files.clear();  // a repeated "files" replaces the earlier one
          role = Role::files;
        } else {
          mismatch(found, "FileList.Files (an array)");
        }
        break;
      case Slot::entry:
        if (kind == Frame::object) {
          list.Files.emplace_back();
          role = Role::entry;
        } else {
          mismatch(found, "a FileList.Files element (an object)");
        }
        break;
      case Slot::member:
        mismatch(found, "FileEntry." + memberLabel(frames_.back().memberName) + " (a string)");
        break;
      case Slot::ignored: break;
    }
    Frame frame;
    frame.kind = kind;
    frame.role = role;
    frames_.push_back(frame);
    return true;
  }

  bool leave() {
    frames_.pop_back();
    return true;
  }
};

bool onlyWhitespace(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// The length of the well-formed UTF-8 character that text starts with; 0 when it starts with
// none (a stray continuation byte, a cut-off sequence, an overlong form, a surrogate or a code
// point past U+10FFFF).
std::size_t characterLength(std::string_view text) {
  unsigned char c = static_cast<unsigned char>(text[0]);
  if (c < 0x80) return 1;
  std::size_t length = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) return 0;
  }
  unsigned char c1 = static_cast<unsigned char>(text[1]);
  if ((length == 2 && c < 0xC2) || (length == 3 && c == 0xE0 && c1 < 0xA0) ||
      (length == 3 && c == 0xED && c1 >= 0xA0) || (length == 4 && c == 0xF0 && c1 < 0x90) ||
      (length == 4 && (c > 0xF4 || (c == 0xF4 && c1 >= 0x90)))) {
    return 0;
  }
  return length;
}

bool isValidUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = characterLength(text.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Invalid UTF-8 inside a text becomes U+FFFD, as it would in any tolerant reader; the JSON
// reader itself would reject the whole list for one bad byte in a display name.
std::string withValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;  // where the well-formed characters not yet copied begin
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = characterLength(text.substr(i));
    if (length > 0) {
      i += length;
      continue;
    }
    out.append(text.substr(run, i - run));
    out += "\xEF\xBF\xBD";
    run = ++i;
  }
  out.append(text.substr(run));
  return out;
}

// A text for the status line, which is one line: well-formed UTF-8 with every control
// character and line break (C0, DEL, C1, U+2028, U+2029) shown as U+FFFD. Names, reason
// phrases, URLs and paths come from the server; only what is shown is changed, never a path
// or URL that is used.
std::string oneLine(std::string_view text) {
  const std::string valid = withValidUTF8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    std::string_view rest = std::string_view(valid).substr(i);
    unsigned char c = static_cast<unsigned char>(rest[0]);
    std::size_t length = 0;  // of a character that is not shown as it is
    if (c < 0x20 || c == 0x7F) {
      length = 1;
    } else if (c == 0xC2 && rest.size() > 1 &&
               (static_cast<unsigned char>(rest[1]) & 0xE0) == 0x80) {
      length = 2;
    } else if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
      length = 3;
    }
    if (length == 0) {
      out += rest[0];
    } else {
      out += "\xEF\xBF\xBD";
      i += length - 1;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The pass

// Collects the file-list answer's body, whatever its status.
class BodyCollector : public platform::HTTPReceiver {
 public:
  std::string body;
  MaybeError onStatus(const platform::HTTPStatus&) override { return std::nullopt; }
  MaybeError onBody(std::span<const std::byte> block) override {
    body.append(reinterpret_cast<const char*>(block.data()), block.size());
    return std::nullopt;
  }
};

Result<FileList> fetchFileList(const std::string& url) {
  BodyCollector answer;
  auto failure = platform::httpGet(url, answer);
  if (failure && failure->stage != platform::HTTPFailure::Stage::body) {
    return Error{oneLine(platform::wrapError("filelist alınamadı", failure->error).message)};
  }
  auto list = decodeFileList(answer.body);
  if (!list) {
    // A body cut off by the network: the read error says more than the reader's "unexpected EOF".
    const Error& cause = failure ? failure->error : list.error();
    return Error{oneLine(platform::wrapError("filelist JSON hatası", cause).message)};
  }
  return list;
}

Error entryError(const FileEntry& entry, const std::string& cause) {
  return Error{oneLine("indirme hatası (" + entry.Name + "): " + cause)};
}

enum class Outcome { alreadyCurrent, downloaded };

// The digest text that the comparison sees: the empty text for a file that cannot be read.
std::string digestText(const FileDigest& digest) {
  return digest.sha256 ? digest.sha256.value() : std::string();
}

// Compares one entry with its local file and downloads it when they differ. The local digest
// is the next one of `digests`, which may have been taken ahead.
Result<Outcome> bringUpToDate(const FileEntry& entry, StatusLine& status, DigestsAhead& digests) {
  status.setText(oneLine("Kontrol ediliyor: " + entry.Name));
  if (!isInsideGameFolder(entry.Path)) {
    return entryError(entry, "\"" + entry.Path + "\" yolu oyun klasörünün dışında");
  }
  if (digestText(digests.next()) == entry.SHA256) {
    status.setText(oneLine("Güncel: " + entry.Name));
    return Outcome::alreadyCurrent;
  }
  status.setText(oneLine("İndiriliyor: " + entry.Name));
  if (auto error = downloadFile(entry.URL, entry.Path)) return entryError(entry, error->message);
  // The verification reads the written file back, and tells which file was rewritten.
  FileDigest written = digestFileAt(entry.Path);
  digests.rewritten(written.file);
  if (digestText(written) != entry.SHA256) {
    platform::removeFile(entry.Path);  // its outcome changes nothing
    return entryError(entry, "yazılan dosyanın SHA-256 özeti listedekiyle uyuşmuyor");
  }
  return Outcome::downloaded;
}

bool isParentStep(std::string_view name) {
  // Windows drops trailing dots and blanks from a name, so ".. " and "..." may climb too.
  std::size_t dots = 0;
  for (char c : name) {
    if (c == '.')
      ++dots;
    else if (c != ' ')
      return false;
  }
  return dots >= 2;
}

bool isCurrentStep(std::string_view name) {
  return name.empty() || name.find_first_not_of(". ") == std::string_view::npos;
}

// Windows' reserved device names name no file in any folder ("NUL", "com1.txt", "CONOUT$"):
// matched without extension, stream and trailing blanks, in any letter case.
bool isDeviceName(std::string_view name) {
  std::string base(name.substr(0, name.find_first_of(".:")));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
      base == "CONOUT$") {
    return true;
  }
  if (base.size() < 4 || (base.compare(0, 3, "COM") != 0 && base.compare(0, 3, "LPT") != 0))
    return false;
  std::string_view number = std::string_view(base).substr(3);
  return (number.size() == 1 && std::isdigit(static_cast<unsigned char>(number[0]))) ||
         number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";  // ¹ ² ³
}

}  // namespace

Result<FileList> decodeFileList(std::string_view body) {
  if (onlyWhitespace(body)) return Error{"EOF"};
  if (body.substr(0, 3) == "\xEF\xBB\xBF") {
    return Error{"invalid character U+FEFF (byte-order mark) looking for beginning of value"};
  }
  // A list is nearly always well-formed already: then the reader takes it without a copy.
  std::string repaired;
  std::string_view text = body;
  if (!isValidUTF8(body)) text = repaired = withValidUTF8(body);
  FileListReader reader;
  reader.inputSize = text.size();
  // Room for an entry for each object in the text, but never more than a small multiple of the
  // text's own size, whatever the text holds.
  std::size_t objects = static_cast<std::size_t>(std::count(text.begin(), text.end(), '{'));
  reader.list.Files.reserve(std::min(objects, text.size() / 32));
  nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                            false);
  if (reader.syntaxError) {
    if (reader.syntaxErrorAtEnd || reader.syntaxError->find("end of input") != std::string::npos) {
      return Error{"unexpected EOF"};
    }
    return Error{oneLine(*reader.syntaxError)};  // it quotes what it read
  }
  if (reader.typeError) return Error{*reader.typeError};
  return std::move(reader.list);
}

bool isInsideGameFolder(std::string_view path) {
  // The system reads a path up to its first NUL, where "..\0x" is "..".
  if (path.find('\0') != std::string_view::npos) return false;
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return false;  // rooted, UNC
  // Windows takes any one character before a colon for a drive: "C:\x" and "C:x", but "1:x",
  // " :x" and "\u20AC:x" too. A colon has no other use in a first name.
  if (path.substr(0, path.find_first_of("/\\")).find(':') != std::string_view::npos) return false;
  int depth = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(start, end - start);
    if (isDeviceName(name)) return false;
    if (isParentStep(name)) {
      if (--depth < 0) return false;
    } else if (!isCurrentStep(name)) {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

MaybeError updateFilesFrom(const std::string& fileListURL, ProgressIndicator* progress,
                           StatusLine& status, LookAhead lookAhead) {
  auto list = fetchFileList(fileListURL);
  if (!list) return list.error();
  const std::vector<FileEntry>& files = list->Files;
  const std::size_t n = files.size();
  // Only what the pass itself would read is read ahead: never a path outside the game folder.
  DigestsAhead digests(
      n,
      [&files](std::size_t i) -> std::optional<std::string> {
        if (!isInsideGameFolder(files[i].Path)) return std::nullopt;
        return files[i].Path;
      },
      lookAhead);
  for (std::size_t i = 0; i < n; ++i) {
    if (progress) progress->setValue(static_cast<double>(i) / static_cast<double>(n));
    auto outcome = bringUpToDate(files[i], status, digests);
    if (!outcome) return outcome.error();
    // a matching entry leaves the indicator where it began; the next entry moves it on
    if (progress && *outcome == Outcome::downloaded) {
      progress->setValue(static_cast<double>(i + 1) / static_cast<double>(n));
    }
  }
  if (progress) progress->setValue(1.0);
  return std::nullopt;
}

MaybeError updateFiles(ProgressIndicator* progress, StatusLine& status, LookAhead lookAhead) {
  return updateFilesFrom(settings::fileListURL, progress, status, lookAhead);
}

}  // namespace launcher
