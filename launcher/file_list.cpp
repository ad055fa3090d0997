/*
 * Turns the JSON text of a file list into a FileList, writes one back as JSON, and builds download
 * URLs from paths. Decoding first refuses blank text and a byte-order mark, then repairs the text
 * where needed and feeds it to a SAX handler that fills the list as values arrive. The handler
 * keeps a stack of open containers, and the top one decides where the next value goes. Wrong types
 * are noted while reading goes on, but a syntax error or a full list ends it. The list is handed
 * out only when no error of any kind was recorded.
 */
#include "launcher/file_list.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "launcher/list_text.h"
#include "launcher/utf8.h"

namespace launcher {

using platform::Error;
using platform::Result;

namespace {

// A SAX handler rather than a document: only the four texts of each entry are kept, and the
// rules for keys (exact or any letter case, later wins), nulls (leave the member as it is)
// and wrong types (the whole list fails) are ours, not the reader's.

bool sameKey(std::string_view key, std::string_view name) {
  // Only the key is lowered, so the name passed in must already be lower case: "SHA256" matches
  // "sha256", but nothing would match a name given as "URL".
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) != name[i]) return false;
  }
  return true;
}

// Each handler returns true to go on and false to stop the reader. The error members must be
// looked at before the list is used, since entries read before an error stay in it.
class FileListReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  FileList list;
  std::optional<std::string> typeError;
  std::optional<std::string> syntaxError;
  std::optional<std::string> limitError;  // stops the reading
  bool syntaxErrorAtEnd = false;

  bool null() override { return value("null", nullptr); }
  bool boolean(bool) override { return value("bool", nullptr); }
  // The reader calls this for integers with a minus sign; those without one go to number_unsigned,
  // and integers too large for 64 bits arrive in number_float. So -1 and 18446744073709551616 are
  // both refused as sizes, and so is 1.0.
  bool number_integer(number_integer_t number) override {
    if (currentSlot() == Slot::size) return wrongSize("number " + std::to_string(number));
    return value("number", nullptr);
  }
  bool number_unsigned(number_unsigned_t number) override {
    if (currentSlot() == Slot::size) {
      list.Files.back().Size = number;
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
    // Reset before matching, so that an unknown key's value cannot land in the member of the key
    // before it: in {"url": "a", "x": "b"}, "b" is ignored.
    frame.next = Slot::ignored;
    if (frame.role == Role::list && sameKey(name, "files")) {
      frame.next = Slot::files;
    } else if (frame.role == Role::entry && sameKey(name, "size")) {
      frame.next = Slot::size;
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
    // The reader counts the end of input as one more character read. A text cut off inside a
    // string gives a message about a missing quote, not about the end, and only the position shows
    // that the text ran out.
    syntaxErrorAtEnd = position > inputSize;
    return false;
  }

  std::size_t inputSize = 0;

 private:
  enum class Slot { root, files, entry, member, size, ignored };
  enum class Role { list, files, entry, skipped };
  // One open container. next, member and memberName matter only for objects and hold from one key
  // to the following one; memberName views a literal from entryMembers(), so it outlives the key's
  // own text.
  struct Frame {
    enum Kind { object, array } kind = object;
    Role role = Role::skipped;
    Slot next = Slot::ignored;  // where the value after the last key goes
    std::string FileEntry::*member = nullptr;
    std::string_view memberName;
  };
  std::vector<Frame> frames_;
  // Containers inside a skipped one are only counted: a text of nothing but "[" must not cost
  // a frame a byte.
  std::size_t skippedDepth_ = 0;

  static std::array<std::pair<std::string_view, std::string FileEntry::*>, 4> entryMembers() {
    return {{{"name", &FileEntry::Name},
             {"url", &FileEntry::URL},
             {"path", &FileEntry::Path},
             {"sha256", &FileEntry::SHA256}}};
  }

  // Elements of an array have no key, so the array's role decides for all of them; in an object
  // the last key does.
  Slot currentSlot() const {
    if (skippedDepth_ > 0) return Slot::ignored;
    if (frames_.empty()) return Slot::root;
    const Frame& frame = frames_.back();
    if (frame.kind == Frame::array) return frame.role == Role::files ? Slot::entry : Slot::ignored;
    return frame.next;
  }

  // The first mismatch is kept and reading continues, so that a syntax error further on is still
  // found and can take precedence.
  void mismatch(std::string_view found, std::string_view into) {
    if (!typeError)
      typeError = "cannot decode " + std::string(found) + " into " + std::string(into);
  }

  // Sizes are counts of bytes: nothing negative, fractional or past 2^64-1.
  bool wrongSize(const std::string& found) {
    mismatch(found, "FileEntry.Size (a whole number of bytes)");
    return true;
  }

  // A scalar value (text is set for strings).
  bool value(std::string_view kind, std::string* text) {
    switch (currentSlot()) {
      case Slot::root:
        // A bare null is accepted and gives an empty list.
        if (kind != "null") mismatch(kind, "the file list (an object)");
        break;
      case Slot::files:
        // Unlike a null for a text member, this discards what an earlier "files" key supplied.
        if (kind == "null")
          list.Files.clear();
        else
          mismatch(kind, "FileList.Files (an array)");
        break;
      case Slot::entry:
        // A null element still counts as an entry, with every member at its default.
        if (kind == "null") return addEntry();
        mismatch(kind, "a FileList.Files element (an object)");
        break;
      case Slot::size:
        if (kind == "null")
          list.Files.back().Size.reset();
        else
          wrongSize(std::string(kind));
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

  // A container of the wrong type or under an ignored key gets one frame with the skipped role,
  // and whatever opens inside it only raises skippedDepth_. For "[[[" the first bracket pushes a
  // frame and the other two bring the depth to 2; leave() counts back to 0 before it pops that
  // frame.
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
          // The entry is added before its frame is pushed, so Files.back() is this entry for as
          // long as the frame is open: containers inside it are skipped and cannot add another.
          if (!addEntry()) return false;
          role = Role::entry;
        } else {
          mismatch(found, "a FileList.Files element (an object)");
        }
        break;
      case Slot::member:
        mismatch(found, "FileEntry." + memberLabel(frames_.back().memberName) + " (a string)");
        break;
      case Slot::size: wrongSize(found); break;
      case Slot::ignored: break;
    }
    Frame frame;
    frame.kind = kind;
    frame.role = role;
    frames_.push_back(frame);
    return true;
  }

  bool leave() {
    if (skippedDepth_ > 0)
      --skippedDepth_;
    else
      frames_.pop_back();
    return true;
  }

  // A new entry, unless the list is full.
  bool addEntry() {
    // Checked before adding, so a list of exactly maxListEntries entries is accepted and the next
    // one stops the reading.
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
  // The reader would silently skip a byte-order mark, so it has to be refused before the text gets
  // there.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") {
    return Error{"invalid character U+FEFF (byte-order mark) looking for beginning of value"};
  }
  // A list is nearly always well-formed already: then the reader takes it without a copy.
  std::optional<std::string> repaired;
  if (!isValidUTF8(body)) repaired = withValidUTF8(body);
  std::string_view text = repaired ? *repaired : body;
  // text views either body or repaired. Rewriting changes repaired in place, so the view must be
  // taken again afterwards, and inputSize is set only once the text is final.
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
  // Only a hint: braces inside strings are counted too. A text of 3,200 braces reserves room for
  // 100 entries at most.
  reader.list.Files.reserve(std::min({objects, text.size() / 32, maxListEntries}));
  // The result is not needed, as the handler records each failure. The final false turns off the
  // strict check, so text after the first complete value is not examined.
  nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                            false);
  // The order decides which error is reported: {"files":5 has both a wrong type and a missing
  // brace, and comes out as "unexpected EOF".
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
    // An entry without a size gets no key at all, so decoding it again leaves the size unset.
    if (entry.Size) object["size"] = *entry.Size;
    files.push_back(std::move(object));
  }
  nlohmann::ordered_json document;
  document["files"] = std::move(files);
  // With the replace handler, invalid UTF-8 in a member becomes U+FFFD; the default handler would
  // throw.
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Works byte by byte and keeps slashes as separators: "a b/é" in UTF-8 becomes "a%20b/%C3%A9". A
// percent sign is encoded too, so a path that is already encoded would be encoded twice.
std::string percentEncodedPath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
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

// Only the path is encoded; the base is taken as it stands and gets a slash if it lacks one, even
// when it is empty.
std::string fileURL(std::string_view baseURL, std::string_view path) {
  std::string url(baseURL);
  if (url.empty() || url.back() != '/') url += '/';
  return url + percentEncodedPath(path);
}

}  // namespace launcher
