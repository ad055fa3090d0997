#include "engine/file_list.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "engine/list_text.h"
#include "engine/utf8.h"

namespace engine {

using platform::Error;
using platform::Result;

namespace {

// A SAX handler rather than a document: only the texts and sizes of each entry are kept, and the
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
  std::optional<std::string> limitError;  // stops the reading
  bool syntaxErrorAtEnd = false;

  bool null() override { return value("null", nullptr); }
  bool boolean(bool) override { return value("bool", nullptr); }
  bool number_integer(number_integer_t number) override {
    if (currentSlot() == Slot::size) return wrongSize("number " + std::to_string(number));
    return value("number", nullptr);
  }
  bool number_unsigned(number_unsigned_t number) override {
    if (currentSlot() == Slot::size) {
      *frames_.back().size = number;
      return true;
    }
    return value("number", nullptr);
  }
  bool number_float(number_float_t, const string_t& text) override {
    if (currentSlot() == Slot::size) return wrongSize("number " + text);
    return value("number", nullptr);
  }
  bool string(string_t& text) override { return value("string", &text); }
  bool binary(binary_t&) override { return value("binary", nullptr); }

  bool start_object(std::size_t) override { return container(Frame::object); }
  bool start_array(std::size_t) override { return container(Frame::array); }
  bool end_object() override { return leave(); }
  bool end_array() override { return leave(); }

  bool key(string_t& name) override {
    if (skippedDepth_ > 0) return true;
    Frame& frame = frames_.back();
    frame.next = Slot::ignored;
    switch (frame.role) {
      case Role::list:
        if (sameKey(name, "files")) frame.next = Slot::files;
        break;
      case Role::entry: {
        FileEntry& entry = list.Files.back();
        if (sameKey(name, "size")) {
          frame.expectSize(&entry.Size, "FileEntry.Size");
        } else if (sameKey(name, "chunks")) {
          frame.next = Slot::chunks;
        } else if (sameKey(name, "patches")) {
          frame.next = Slot::patches;
        } else {
          for (auto [key, member, label] : entryMembers()) {
            if (sameKey(name, key)) frame.expectText(&(entry.*member), nullptr, label);
          }
        }
        break;
      }
      case Role::chunks:
      case Role::patch: {
        bool patch = frame.role == Role::patch;
        if (sameKey(name, "size")) {
          frame.expectSize(&reference_.size, patch ? "PatchRef.Size" : "ChunkIndexRef.Size");
        } else if (sameKey(name, "url")) {
          frame.expectText(&reference_.url, &reference_.hasURL,
                           patch ? "PatchRef.URL" : "ChunkIndexRef.URL");
        } else if (sameKey(name, "sha256")) {
          frame.expectText(&reference_.sha256, &reference_.hasSHA256,
                           patch ? "PatchRef.SHA256" : "ChunkIndexRef.SHA256");
        } else if (patch && sameKey(name, "from")) {
          frame.expectText(&reference_.from, &reference_.hasFrom, "PatchRef.From");
        }
        break;
      }
      case Role::files:
      case Role::patches:
      case Role::skipped: break;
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
  // member: a text; size: a whole number of bytes; chunks, patches, patch: the containers of
  // the chunk index's and the patches' references.
  enum class Slot { root, files, entry, member, size, chunks, patches, patch, ignored };
  enum class Role { list, files, entry, chunks, patches, patch, skipped };
  struct Frame {
    enum Kind { object, array } kind = object;
    Role role = Role::skipped;
    Slot next = Slot::ignored;  // where the value after the last key goes
    // Where that value goes (member, size) and what it is called in a type error. The targets
    // are the current entry's members or reference_'s, which stay where they are until the
    // value after the key has come.
    std::string* text = nullptr;
    bool* present = nullptr;  // set when a text arrives, for a reference's members
    std::optional<std::uint64_t>* size = nullptr;
    std::string_view label;

    void expectText(std::string* target, bool* seen, std::string_view name) {
      next = Slot::member;
      text = target;
      present = seen;
      label = name;
    }
    void expectSize(std::optional<std::uint64_t>* target, std::string_view name) {
      next = Slot::size;
      size = target;
      label = name;
    }
  };
  std::vector<Frame> frames_;
  // Containers inside a skipped one are only counted: a text of nothing but "[" must not cost
  // a frame a byte.
  std::size_t skippedDepth_ = 0;

  // The "chunks" object or the patch being read (they never nest in one another): kept in the
  // entry once it is complete.
  struct Reference {
    std::string from, url, sha256;
    std::optional<std::uint64_t> size;
    bool hasFrom = false, hasURL = false, hasSHA256 = false;
  } reference_;

  struct EntryMember {
    std::string_view key;
    std::string FileEntry::*member;
    std::string_view label;
  };
  static std::array<EntryMember, 4> entryMembers() {
    return {{{"name", &FileEntry::Name, "FileEntry.Name"},
             {"url", &FileEntry::URL, "FileEntry.URL"},
             {"path", &FileEntry::Path, "FileEntry.Path"},
             {"sha256", &FileEntry::SHA256, "FileEntry.SHA256"}}};
  }

  Slot currentSlot() const {
    if (skippedDepth_ > 0) return Slot::ignored;
    if (frames_.empty()) return Slot::root;
    const Frame& frame = frames_.back();
    if (frame.kind == Frame::array) {
      if (frame.role == Role::files) return Slot::entry;
      // past the bound, the further patches are skipped unread
      if (frame.role == Role::patches && list.Files.back().Patches.size() < maxPatchesPerEntry)
        return Slot::patch;
      return Slot::ignored;
    }
    return frame.next;
  }

  void mismatch(std::string_view found, std::string_view into) {
    if (!typeError)
      typeError = "cannot decode " + std::string(found) + " into " + std::string(into);
  }

  // Sizes are counts of bytes: nothing negative, fractional or past 2^64-1.
  bool wrongSize(const std::string& found) {
    mismatch(found, std::string(frames_.back().label) + " (a whole number of bytes)");
    return true;
  }

  void wrongText(std::string_view found) {
    mismatch(found, std::string(frames_.back().label) + " (a string)");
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
        if (kind == "null") return addEntry();
        mismatch(kind, "a FileList.Files element (an object)");
        break;
      case Slot::size:
        if (kind == "null")
          frames_.back().size->reset();
        else
          wrongSize(std::string(kind));
        break;
      case Slot::member: {
        const Frame& frame = frames_.back();
        // Copied, not moved: the reader's token buffer keeps its room for the next text,
        // instead of growing again from nothing for each of them.
        if (text) {
          *frame.text = *text;
          if (frame.present) *frame.present = true;
        } else if (kind != "null") {
          wrongText(kind);
        }
        break;
      }
      case Slot::chunks:
        if (kind == "null")
          list.Files.back().Chunks.reset();
        else
          mismatch(kind, "FileEntry.Chunks (an object)");
        break;
      case Slot::patches:
        if (kind == "null")
          list.Files.back().Patches.clear();
        else
          mismatch(kind, "FileEntry.Patches (an array)");
        break;
      case Slot::patch:  // a null patch lacks every member: dropped
        if (kind != "null") mismatch(kind, "a FileEntry.Patches element (an object)");
        break;
      case Slot::ignored: break;
    }
    return true;
  }

  bool container(Frame::Kind kind) {
    if (skippedDepth_ > 0 || (!frames_.empty() && frames_.back().role == Role::skipped)) {
      ++skippedDepth_;
      return true;
    }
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
          if (!addEntry()) return false;
          role = Role::entry;
        } else {
          mismatch(found, "a FileList.Files element (an object)");
        }
        break;
      case Slot::member: wrongText(found); break;
      case Slot::size: wrongSize(found); break;
      case Slot::chunks:
        if (kind == Frame::object) {
          reference_ = {};
          role = Role::chunks;
        } else {
          mismatch(found, "FileEntry.Chunks (an object)");
        }
        break;
      case Slot::patches:
        if (kind == Frame::array) {
          list.Files.back().Patches.clear();  // a repeated "patches" replaces the earlier one
          role = Role::patches;
        } else {
          mismatch(found, "FileEntry.Patches (an array)");
        }
        break;
      case Slot::patch:
        if (kind == Frame::object) {
          reference_ = {};
          role = Role::patch;
        } else {
          mismatch(found, "a FileEntry.Patches element (an object)");
        }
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
    if (skippedDepth_ > 0) {
      --skippedDepth_;
      return true;
    }
    Role role = frames_.back().role;
    frames_.pop_back();
    if (role == Role::chunks || role == Role::patch) keepReference(role);
    return true;
  }

  // The reference just read goes into the entry if it has all its members; a repeated "chunks"
  // replaces the earlier one, complete or not.
  void keepReference(Role role) {
    FileEntry& entry = list.Files.back();
    Reference& r = reference_;
    bool complete = r.hasURL && r.hasSHA256 && r.size && (role == Role::chunks || r.hasFrom);
    if (role == Role::chunks) {
      entry.Chunks.reset();
      if (complete) entry.Chunks = ChunkIndexRef{std::move(r.url), std::move(r.sha256), *r.size};
    } else if (complete) {
      entry.Patches.push_back(
          PatchRef{std::move(r.from), std::move(r.url), std::move(r.sha256), *r.size});
    }
  }

  // A new entry, unless the list is full.
  bool addEntry() {
    if (list.Files.size() == maxListEntries) {
      limitError = "the list has more than " + std::to_string(maxListEntries) + " entries";
      return false;
    }
    list.Files.emplace_back();
    return true;
  }
};

bool onlyWhitespace(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

Result<FileList> decodeFileList(std::string_view body) {
  if (onlyWhitespace(body)) return Error{"EOF"};
  if (body.substr(0, 3) == "\xEF\xBB\xBF") {
    return Error{"invalid character U+FEFF (byte-order mark) looking for beginning of value"};
  }
  // A list is nearly always well-formed already: then the reader takes it without a copy.
  std::optional<std::string> repaired;
  if (!isValidUTF8(body)) repaired = withValidUTF8(body);
  std::string_view text = repaired ? *repaired : body;
  if (hasUnreadableParts(text)) {
    if (!repaired) repaired = std::string(body);
    rewriteUnreadableParts(*repaired);
    text = *repaired;
  }
  FileListReader reader;
  reader.inputSize = text.size();
  // Room for an entry for each object in the text, but never more than a small multiple of the
  // text's own size, whatever the text holds.
  std::size_t objects = static_cast<std::size_t>(std::count(text.begin(), text.end(), '{'));
  reader.list.Files.reserve(std::min({objects, text.size() / 32, maxListEntries}));
  nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                            false);
  if (reader.limitError) return Error{*reader.limitError};
  if (reader.syntaxError) {
    if (reader.syntaxErrorAtEnd || reader.syntaxError->find("end of input") != std::string::npos) {
      return Error{"unexpected EOF"};
    }
    return Error{oneLine(*reader.syntaxError)};  // it quotes what it read
  }
  if (reader.typeError) return Error{*reader.typeError};
  return std::move(reader.list);
}

std::string encodeFileList(const FileList& list) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const FileEntry& entry : list.Files) {
    nlohmann::ordered_json object;
    object["name"] = entry.Name;
    object["url"] = entry.URL;
    object["path"] = entry.Path;
    object["sha256"] = entry.SHA256;
    if (entry.Size) object["size"] = *entry.Size;
    if (entry.Chunks) {
      object["chunks"] = {{"url", entry.Chunks->URL},
                          {"sha256", entry.Chunks->SHA256},
                          {"size", entry.Chunks->Size}};
    }
    if (!entry.Patches.empty()) {
      nlohmann::ordered_json patches = nlohmann::ordered_json::array();
      for (const PatchRef& patch : entry.Patches) {
        patches.push_back({{"from", patch.From},
                           {"url", patch.URL},
                           {"sha256", patch.SHA256},
                           {"size", patch.Size}});
      }
      object["patches"] = std::move(patches);
    }
    files.push_back(std::move(object));
  }
  nlohmann::ordered_json document;
  document["files"] = std::move(files);
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string percentEncodedPath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char byte : path) {
    const auto c = static_cast<unsigned char>(byte);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string fileURL(std::string_view baseURL, std::string_view path) {
  std::string url(baseURL);
  if (url.empty() || url.back() != '/') url += '/';
  return url + percentEncodedPath(path);
}

}  // namespace engine
