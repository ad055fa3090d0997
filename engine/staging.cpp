#include "engine/staging.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <set>

#include "engine/answer_fields.h"
#include "engine/path_rule.h"
#include "platform/files.h"
#include "platform/sha256.h"

namespace engine {

namespace {

constexpr std::string_view partEnd = ".kestrel-part";
constexpr std::string_view noteEnd = ".kestrel-resume";
constexpr std::string_view asideEnd = ".kestrel-old";
constexpr std::string_view noteHeading = "kestrel-resume 1";
// Most file systems take names up to 255 bytes; the marks must fit beside the name.
constexpr std::size_t longestName = 255 - 1 - 21 - 20;

std::string fileNameOf(const std::string& path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name's place in the staging names: the name itself, or for a very long one its digest.
std::string stem(const std::string& name) {
  if (name.size() <= longestName) return name;
  platform::SHA256 digest;
  digest.update(std::as_bytes(std::span(name.data(), name.size())));
  return platform::hexDigest(digest.finish()).substr(0, 32);
}

bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

StagingNames stagingNamesFor(const std::string& path) {
  std::string folder = platform::parentFolder(path);
  std::string prefix = (folder.empty() ? "" : folder + "/") + "." + stem(fileNameOf(path));
  return StagingNames{path, prefix + std::string(partEnd), prefix + std::string(noteEnd)};
}

std::string StagingNames::aside() const {
  // Unique for the life of the machine: no earlier copy, still running, stands in the way.
  static std::atomic<unsigned> count{0};
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string folder = platform::parentFolder(target);
  return (folder.empty() ? "" : folder + "/") + "." + stem(fileNameOf(target)) + "." +
         std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) +
         std::to_string(count++) + std::string(asideEnd);
}

bool isStagingName(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return false;
  for (std::string_view end : {partEnd, noteEnd, asideEnd}) {
    if (name.size() > end.size() + 1 && endsWith(name, end)) return true;
  }
  return false;
}

std::optional<ResumeNote> readResumeNote(const std::string& path) {
  auto file = platform::File::openForReading(path);
  if (!file) return std::nullopt;
  char buffer[4096];
  auto got = file->read(std::as_writable_bytes(std::span(buffer)));
  if (!got || *got == sizeof buffer) return std::nullopt;
  std::string_view text(buffer, *got);
  ResumeNote note;
  bool headed = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // cut off while written
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (!headed) {
      if (line != noteHeading) return std::nullopt;
      headed = true;
      continue;
    }
    std::size_t blank = line.find(' ');
    std::string_view key = line.substr(0, blank);
    std::string_view value = blank == std::string_view::npos ? "" : line.substr(blank + 1);
    if (key == "sha256") {
      note.sha256 = value;
    } else if (key == "length") {
      note.length = wholeNumber(value);
      if (!note.length) return std::nullopt;
    } else if (key == "validator") {
      note.validator = value;
    }
  }
  if (!headed || note.sha256.empty()) return std::nullopt;
  return note;
}

platform::MaybeError writeResumeNote(const std::string& path, const ResumeNote& note) {
  std::string text = std::string(noteHeading) + "\nsha256 " + note.sha256 + "\n";
  if (note.length) text += "length " + std::to_string(*note.length) + "\n";
  if (!note.validator.empty()) text += "validator " + note.validator + "\n";
  // Mostly nothing stands there: only a name taken costs the removal.
  auto file = platform::File::createHidden(path);
  if (!file) {
    platform::removeFile(path);
    file = platform::File::createHidden(path);
  }
  if (!file) return file.error();
  return file->write(std::as_bytes(std::span(text.data(), text.size())));
}

namespace {

std::string lowerASCII(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A path that names its file one way only: plain ASCII, "/" between names, no "." or ".."
// step, and none of what Windows reads as another name of the same file (a name ending in a dot
// or a space, a short name's "~", a stream's ":").
bool plainPath(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view name = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (name.empty() || name == "." || name == ".." || name.back() == '.' || name.back() == ' ') {
      return false;
    }
    for (char c : name) {
      if (static_cast<unsigned char>(c) >= 0x80 || c == '\\' || c == ':' || c == '~') return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Folders go by their path as written: on a system that tells letter case apart, "Data" and
// "data" are two folders, and on one that does not, two listings of one folder agree.
std::string folderKey(const std::string& path) {
  return platform::parentFolder(path);
}

}  // namespace

StagedLeftovers::Folder& StagedLeftovers::folderOf(const std::string& path,
                                                   std::unique_lock<std::mutex>& lock) {
  return folderAt(platform::parentFolder(path), lock);
}

StagedLeftovers::Folder& StagedLeftovers::folderAt(const std::string& folder,
                                                   std::unique_lock<std::mutex>& lock) {
  const std::string& key = folder;
  if (auto found = folders_.find(key); found != folders_.end()) return found->second;
  // Listed without the lock: other folders' downloads need not wait for this one.
  lock.unlock();
  auto listing = platform::listFolder(folder.empty() ? "." : folder);
  lock.lock();
  auto [entry, made] = folders_.try_emplace(key);
  if (!made) return entry->second;  // another download listed it meanwhile
  Folder& listed = entry->second;
  if (!listing) return listed;  // cannot be listed: every name is looked for
  if (!listing->has_value()) {
    listed.listed = true;  // not there: nothing staged in it
    listed.linkFree = true;
    return listed;
  }
  listed.stands = true;
  if ((*listing)->links) return listed;
  listed.listed = true;
  listed.linkFree = true;
  for (const std::string& name : (*listing)->names) listed.names.insert(lowerASCII(name));
  return listed;
}

StagedLeftovers::Found StagedLeftovers::at(const StagingNames& names) {
  std::unique_lock lock(mutex_);
  if (!plainPath(names.target) || !plainPath(names.part)) return Found{};
  // Asked before in this pass: its download may have left a part or a note since.
  if (!asked_.insert(lowerASCII(names.part)).second) return Found{};
  Folder& folder = folderOf(names.target, lock);
  if (!folder.listed) return Found{};
  auto stands = [&](const std::string& path) {
    std::size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder.names.count(lowerASCII(name)) > 0;
  };
  return Found{stands(names.part), stands(names.note)};
}

std::optional<std::string> StagedLeftovers::soleName(const std::string& path) {
  if (!plainPath(path)) return std::nullopt;
  std::unique_lock lock(mutex_);
  // From the game folder down to the path's own folder. One that is not there has nothing
  // below it yet, and what the pass makes there is folders and files, never a link.
  std::string folder;
  for (std::size_t next = 0;;) {
    const Folder& listed = folderAt(folder, lock);
    if (!listed.linkFree) return std::nullopt;
    std::size_t slash = path.find('/', next);
    if (!listed.stands || slash == std::string::npos) break;
    folder = path.substr(0, slash);
    next = slash + 1;
  }
  return lowerASCII(path);
}

bool StagedLeftovers::folderStands(const std::string& path) {
  std::unique_lock lock(mutex_);
  auto found = folders_.find(folderKey(path));
  return found != folders_.end() && found->second.stands;
}

void StagedLeftovers::folderMade(const std::string& path) {
  std::unique_lock lock(mutex_);
  // Only a folder listed already: a later listing finds it there by itself.
  if (auto found = folders_.find(folderKey(path)); found != folders_.end()) {
    found->second.stands = true;
  }
}

platform::Error aboutTarget(const platform::Error& error, const StagingNames& names) {
  std::string message = error.message;
  for (const std::string* staged : {&names.part, &names.note}) {
    std::size_t at = message.find(" " + *staged + ":");
    if (at != std::string::npos) message.replace(at + 1, staged->size(), names.target);
  }
  return platform::Error{std::move(message)};
}

bool sweepStaging(const std::vector<FileEntry>& files) {
  std::set<std::string> folders, listed;
  for (const FileEntry& entry : files) {
    if (!isInsideGameFolder(entry.Path)) continue;
    std::string folder = platform::parentFolder(entry.Path);
    folders.insert(folder);
    listed.insert((folder.empty() ? "" : folder + "/") + fileNameOf(entry.Path));
  }
  bool clean = true;
  for (const std::string& folder : folders) {
    auto names = platform::folderEntries(folder.empty() ? "." : folder);
    if (!names) {
      clean = false;
      continue;
    }
    for (const std::string& name : *names) {
      std::string path = folder.empty() ? name : folder + "/" + name;
      // A listed file keeps its name, whatever it looks like.
      if (!isStagingName(name) || listed.count(path)) continue;
      // A copy set aside that its program still runs from stays until a later pass.
      if (platform::removeFile(path)) clean = false;
    }
  }
  return clean;
}

}  // namespace engine
