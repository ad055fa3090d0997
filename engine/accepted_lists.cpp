#include "engine/accepted_lists.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>

#include "platform/file_lock.h"
#include "platform/files.h"

namespace engine {

namespace {

using Timestamps = std::map<std::string, std::uint64_t>;

// Far more than any machine's lists need; a bigger file is not ours.
constexpr std::size_t stateFileLimit = 1 << 20;

std::optional<std::string> readSmallFile(const std::string& path) {
  auto file = platform::File::openForReading(path);
  if (!file) return std::nullopt;
  std::string text;
  std::byte buffer[16 << 10];
  for (;;) {
    auto got = file->read(buffer);
    if (!got) return std::nullopt;
    if (*got == 0) return text;
    text.append(reinterpret_cast<const char*>(buffer), *got);
    if (text.size() > stateFileLimit) return std::nullopt;
  }
}

// {"lists": {"<list URL>": <timestamp>, ...}}. Whatever does not read as that counts as
// nothing; an entry of another shape is skipped.
Timestamps readState(const std::string& path) {
  Timestamps timestamps;
  auto text = readSmallFile(path);
  if (!text) return timestamps;
  auto document = nlohmann::json::parse(*text, nullptr, false);
  if (!document.is_object()) return timestamps;
  auto lists = document.find("lists");
  if (lists == document.end() || !lists->is_object()) return timestamps;
  for (const auto& [url, timestamp] : lists->items()) {
    if (timestamp.is_number_unsigned()) timestamps[url] = timestamp.get<std::uint64_t>();
  }
  return timestamps;
}

platform::MaybeError writeState(const std::string& path, const Timestamps& timestamps) {
  nlohmann::json lists = nlohmann::json::object();
  for (const auto& [url, timestamp] : timestamps) lists[url] = timestamp;
  // URLs are the program's own or a publisher's, but a stray byte must not stop the write.
  std::string text = nlohmann::json{{"lists", lists}}.dump(
      2, ' ', false, nlohmann::json::error_handler_t::replace);
  text += '\n';
  auto bytes = std::as_bytes(std::span(text.data(), text.size()));

  if (!platform::replaceableByRename(path)) {
    // Not a plain file (someone pointed it at /dev/null): written where it stands.
    auto file = platform::File::createOrTruncate(path);
    if (!file) return file.error();
    return file->write(bytes);
  }
  // A name of its own: a program that does not take the lock must still never share it.
  std::random_device random;
  std::string temporary = path + "." + std::to_string(random()) + ".tmp";
  {
    auto file = platform::File::createOrTruncate(temporary);
    if (!file) return file.error();
    platform::MaybeError failure = file->write(bytes);
    if (!failure) failure = file->sync();
    if (failure) {
      file = platform::File();  // closed before it is removed (Windows)
      platform::removeFile(temporary);
      return failure;
    }
  }
  auto failure = platform::replaceFile(temporary, path);
  if (failure) platform::removeFile(temporary);
  return failure;
}

std::string lockFileBeside(const std::string& stateFile) {
  return platform::parentFolder(stateFile) + "/accepted-lists.lock";
}

// What this process has accepted, by state file and list URL: kept even when the state file
// cannot be written. Keyed by the file too, so that tests with folders of their own never see
// each other's lists.
// process-wide state: listed in docs/architecture.md ("Process-wide state").
std::mutex stateLock;
std::map<std::pair<std::string, std::string>, std::uint64_t>& acceptedHere() {
  static auto* accepted = new std::map<std::pair<std::string, std::string>, std::uint64_t>;
  return *accepted;
}

}  // namespace

std::optional<std::string> acceptedListsFile() {
  auto folder = platform::userStateFolder("Kestrelmoor");
  if (!folder) return std::nullopt;
  return *folder + "/" + acceptedListsName;
}

std::uint64_t newestAcceptedTimestamp(const std::optional<std::string>& path,
                                      const std::string& listURL) {
  std::string key = path.value_or("");
  std::lock_guard hold(stateLock);
  std::uint64_t newest = 0;
  auto here = acceptedHere().find({key, listURL});
  if (here != acceptedHere().end()) newest = here->second;
  if (path) {
    // Without the lock (no folder yet, none can be made there) the file is read all the same:
    // it is only ever replaced whole, so what is read is one that was written.
    auto lock = platform::FileLock::take(lockFileBeside(*path));
    Timestamps onDisk = readState(*path);
    auto found = onDisk.find(listURL);
    if (found != onDisk.end()) newest = std::max(newest, found->second);
  }
  return newest;
}

platform::MaybeError recordAcceptedTimestamp(const std::optional<std::string>& path,
                                             const std::string& listURL, std::uint64_t timestamp) {
  std::lock_guard hold(stateLock);
  std::uint64_t& here = acceptedHere()[{path.value_or(""), listURL}];
  here = std::max(here, timestamp);
  if (!path) return platform::Error{"the system gives no folder for the state file"};
  if (auto error = platform::makeDirectories(platform::parentFolder(*path))) return error;
  auto lock = platform::FileLock::take(lockFileBeside(*path));
  if (!lock) return lock.error();
  // Read again under the lock, just before the write: another program of this user may have
  // accepted a list meanwhile, and its entries stay.
  Timestamps onDisk = readState(*path);
  auto found = onDisk.find(listURL);
  if (found != onDisk.end() && found->second >= here) return std::nullopt;
  onDisk[listURL] = here;
  return writeState(*path, onDisk);
}

}  // namespace engine
