#include "engine/downloads_ahead.h"

#include <algorithm>
#include <cctype>

#include "engine/path_rule.h"
#include "engine/staging.h"

namespace engine {

namespace {

constexpr auto meterInterval = std::chrono::milliseconds(100);

// A path as the game folder's file system takes it, the same for every way of writing it:
// separators, "." and ".." steps (".." takes back the name before it, as the pass's file
// access reads it) and letter case.
std::string pathKey(const std::string& path) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(start, end - start);
    if (name == ".." && !names.empty() && names.back() != "..") {
      names.pop_back();
    } else if (!name.empty() && name != ".") {
      names.push_back(std::move(name));
    }
    start = end + 1;
  }
  std::string key;
  for (const std::string& name : names) key += (key.empty() ? "" : "/") + name;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// Which part file a path writes.
std::string partKey(const std::string& path) {
  return pathKey(stagingNamesFor(path).part);
}

}  // namespace

DownloadsAhead::DownloadsAhead(const std::vector<FileEntry>& files, const Downloads& settings,
                               std::size_t window)
    : files_(files),
      connections_(std::max(settings.connections, 1u)),
      // A cap makes a download wait inside the transfers' thread, which holds up every other
      // download on it: one started ahead could wait there, unread, until its server drops it.
      fetchesAhead_(settings.connections > 1 && settings.bytesPerSecond == 0),
      window_(window),
      bytesWindow_(settings.bytesAhead),
      meter_(settings.meter),
      transfers_(std::max(settings.connections, 1u)) {
  if (settings.bytesPerSecond > 0)
    rateLimit_ = std::make_unique<RateLimit>(settings.bytesPerSecond);
  if (fetchesAhead_) {
    namedBefore_.resize(files.size());
    sameBefore_.resize(files.size());
    std::set<std::string> named;
    std::set<std::pair<std::string, std::uint64_t>> contents;
    for (std::size_t i = 0; i < files.size(); ++i) {
      namedBefore_[i] = !named.insert(partKey(files[i].Path)).second;
      const FileEntry& entry = files[i];
      sameBefore_[i] =
          entry.Size && *entry.Size > 0 && !contents.emplace(entry.SHA256, *entry.Size).second;
    }
  }
}

DownloadsAhead::~DownloadsAhead() {
  stop();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    return std::none_of(jobs_.begin(), jobs_.end(), [](const auto& job) {
      return job.second.state == State::preparing || job.second.state == State::running;
    });
  });
  // Every job left is one the pass did not reach.
  for (auto& [index, job] : jobs_) {
    job.download->undo();
    noteFoldersMade(*job.download);
  }
  removeFoldersMade();
}

void DownloadsAhead::noteFoldersMade(const Download& download) {
  for (const std::string& folder : download.foldersMade()) {
    foldersMade_.emplace(pathKey(folder), folder);
  }
}

// A folder made for a download that the pass did not reach goes once it is empty, deepest first
// (a folder's key is longer than its parent's); one that an entry the pass reached used stays,
// as a download in its turn would have left it.
void DownloadsAhead::removeFoldersMade() {
  std::vector<std::pair<std::string, std::string>> folders(foldersMade_.begin(),
                                                           foldersMade_.end());
  std::sort(folders.begin(), folders.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [key, path] : folders) {
    if (!foldersUsed_.count(key)) platform::removeFolder(path);
  }
}

void DownloadsAhead::stop() {
  stopping_ = true;
  std::lock_guard lock(mutex_);
  for (auto& [index, job] : jobs_) {
    if (job.state == State::running) transfers_.cancel(job.transfer);
  }
}

Download::Hooks DownloadsAhead::hooks() {
  Download::Hooks hooks;
  hooks.rateLimit = rateLimit_.get();
  hooks.received = [this](std::size_t bytes) { received(bytes); };
  hooks.leftovers = &leftovers_;
  return hooks;
}

DownloadsAhead::Job& DownloadsAhead::newJob(std::size_t index, bool ahead) {
  const FileEntry& entry = files_[index];
  Job& job = jobs_[index];
  job.download =
      std::make_unique<Download>(entry.URL, entry.Path, entry.SHA256, entry.Size, hooks());
  job.key = partKey(entry.Path);
  job.ahead = ahead;
  keys_.insert(job.key);
  return job;
}

void DownloadsAhead::differs(std::size_t index) {
  if (!fetchesAhead_ || !transfers_.running() || stopping_) return;
  const FileEntry& entry = files_[index];
  if (!isInsideGameFolder(entry.Path)) return;  // the pass fails there; nothing to fetch
  // Only what can be staged whole within the window: nothing ahead is dropped for its length.
  if (!entry.Size || *entry.Size > bytesWindow_) return;
  // A later entry of one file: downloaded in its turn, once the first one's is in place.
  if (namedBefore_[index]) return;
  // A later entry of one content: made from the first in its turn.
  if (sameBefore_[index]) return;
  std::unique_lock lock(mutex_);
  if (index < reached_ || jobs_.count(index) || keys_.count(partKey(entry.Path))) return;
  newJob(index, true);
  prepare(index, lock);
  startWaiting(lock);
}

// Reads what an earlier pass left, with the lock released: the job is the caller's meanwhile.
void DownloadsAhead::prepare(std::size_t index, std::unique_lock<std::mutex>& lock) {
  Job& job = jobs_.at(index);
  job.state = State::preparing;
  lock.unlock();
  job.download->prepare(&stopping_);
  lock.lock();
  job.state = State::waiting;
  changed_.notify_all();
}

// Starts waiting jobs ahead, in list order, while connections and the window allow. One that
// does not fit in what is left of the window waits, and the later ones with it: the window
// frees up as the pass takes the earlier ones.
void DownloadsAhead::startWaiting(std::unique_lock<std::mutex>&) {
  for (auto& [index, job] : jobs_) {
    if (stopping_ || passWaitsForSlot_ || slotsTaken_ >= connections_) return;
    if (job.state != State::waiting || !job.ahead) continue;
    std::uint64_t size = *files_[index].Size;  // differs() takes only entries with one
    if (size > bytesWindow_ - bytesAhead_) return;
    job.budgeted = size;
    bytesAhead_ += size;
    ++slotsTaken_;
    job.holdsSlot = true;
    start(index, job);
  }
}

// The download the pass needs next waits for a connection that comes free; none goes to a
// download ahead meanwhile. Downloads ahead end within the window, so one comes free.
void DownloadsAhead::takeSlot(Job& job, std::unique_lock<std::mutex>& lock) {
  passWaitsForSlot_ = true;
  changed_.wait(lock, [&] { return slotsTaken_ < connections_; });
  passWaitsForSlot_ = false;
  ++slotsTaken_;
  job.holdsSlot = true;
}

void DownloadsAhead::start(std::size_t index, Job& job) {
  auto request = job.download->nextRequest();
  if (!request) {
    finish(job);  // whole already: an earlier pass's part
    return;
  }
  job.state = State::running;
  job.transfer = transfers_.start(std::move(*request), *job.download,
                                  [this, index](std::optional<platform::HTTPFailure> failure) {
                                    transferFinished(index, failure);
                                  });
}

void DownloadsAhead::finish(Job& job) {
  job.state = State::done;
  if (job.holdsSlot) {
    job.holdsSlot = false;
    --slotsTaken_;
  }
  changed_.notify_all();
}

void DownloadsAhead::transferFinished(std::size_t index,
                                      const std::optional<platform::HTTPFailure>& failure) {
  Job* job;
  {
    std::lock_guard lock(mutex_);
    job = &jobs_.at(index);
  }
  // Nobody else touches a running job's download.
  job->download->finished(failure);
  std::unique_lock lock(mutex_);
  if (!stopping_) {
    // The answer did not continue the part: the whole file, on the same connection.
    if (auto request = job->download->nextRequest()) {
      job->transfer = transfers_.start(
          std::move(*request), *job->download,
          [this, index](std::optional<platform::HTTPFailure> nextFailure) {
            transferFinished(index, nextFailure);
          },
          job->transfer);
      return;
    }
  }
  finish(*job);
  startWaiting(lock);
}

void DownloadsAhead::received(std::size_t bytes) {
  std::uint64_t total = bytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (!meter_) return;
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto last = metered_.load(std::memory_order_relaxed);
  if (now - last < std::chrono::steady_clock::duration(meterInterval).count()) return;
  metered_ = now;
  std::uint64_t expected;
  double done;
  {
    std::lock_guard lock(mutex_);
    expected = expectedBytes(total);
    done = progress();
  }
  meter_->downloaded(total, expected, done);
}

// What is known: the bytes received and those still to come of the downloads begun. What is
// not: the entries past the digests' window, guessed at the bytes per entry so far.
std::uint64_t DownloadsAhead::expectedBytes(std::uint64_t received) const {
  std::uint64_t coming = 0;
  for (const auto& [index, job] : jobs_) {
    auto length = job.download->length();
    if (length && *length > job.download->received()) coming += *length - job.download->received();
  }
  std::size_t seen = std::min(files_.size(), reached_ + window_);
  if (seen == 0) return 0;
  std::uint64_t known = received + coming;
  return known + known / seen * (files_.size() - seen);
}

// The pass's progress value, moved on by the share of the file it waits for that has arrived.
double DownloadsAhead::progress() const {
  double n = static_cast<double>(files_.size());
  double entry = reached_ > 0 ? static_cast<double>(reached_ - 1) : 0.0;
  double share = 0;
  if (waitedFor_) {
    if (auto job = jobs_.find(*waitedFor_); job != jobs_.end()) {
      if (auto length = job->second.download->length(); length && *length > 0) {
        share = std::min(1.0, static_cast<double>(job->second.download->received()) /
                                  static_cast<double>(*length));
      }
    }
  }
  return n > 0 ? (entry + share) / n : 0;
}

void DownloadsAhead::forget(std::map<std::size_t, Job>::iterator job, bool taken) {
  const Download& download = *job->second.download;
  noteFoldersMade(download);
  if (taken) {
    takenKey_ = job->second.key;
    // Reached: whatever its download did to the folders stays, as it would have in its turn.
    std::string folder = platform::parentFolder(files_[job->first].Path);
    while (download.usedItsFolder() && !folder.empty() &&
           foldersUsed_.insert(pathKey(folder)).second) {
      folder = platform::parentFolder(folder);
    }
  } else {
    keys_.erase(job->second.key);
  }
  bytesAhead_ -= std::min(bytesAhead_, job->second.budgeted);
  jobs_.erase(job);
}

// The pass asks for its next entry only once the file it took for the one before is in its
// place, gone, or kept for a later pass: a download ahead may begin on that part again.
void DownloadsAhead::passMovesOn() {
  if (takenKey_) keys_.erase(*takenKey_);
  takenKey_.reset();
}

// The job goes, with whatever it made.
void DownloadsAhead::drop(std::map<std::size_t, Job>::iterator found,
                          std::unique_lock<std::mutex>& lock) {
  Job& job = found->second;
  job.ahead = false;
  changed_.wait(lock, [&] { return job.state != State::preparing; });
  if (job.state == State::running) {
    transfers_.cancel(job.transfer);
    changed_.wait(lock, [&] { return job.state != State::running; });
  }
  job.download->undo();
  forget(found);
}

void DownloadsAhead::current(std::size_t index) {
  std::unique_lock lock(mutex_);
  passMovesOn();
  reached_ = std::max(reached_, index + 1);
  auto found = jobs_.find(index);
  if (found == jobs_.end()) return;
  drop(found, lock);
  startWaiting(lock);
}

void DownloadsAhead::inTurn(std::size_t index) {
  std::unique_lock lock(mutex_);
  passMovesOn();
  reached_ = std::max(reached_, index + 1);
  const std::string key = partKey(files_[index].Path);
  for (auto job = jobs_.begin(); job != jobs_.end();) {
    auto next = std::next(job);
    if (job->first == index || job->second.key == key) drop(job, lock);
    job = next;
  }
  // Held as a taken download's part is, until the pass asks for its next entry.
  keys_.insert(key);
  takenKey_ = key;
  startWaiting(lock);
}

platform::Result<StagedFile> DownloadsAhead::take(std::size_t index) {
  std::unique_lock lock(mutex_);
  passMovesOn();
  reached_ = std::max(reached_, index + 1);
  if (auto found = jobs_.find(index); found != jobs_.end()) {
    Job& job = found->second;
    job.ahead = false;
    changed_.wait(lock, [&] { return job.state != State::preparing; });
    // Whatever became of it ahead is the entry's outcome, failure included.
    auto result = waitFor(index, job, lock);
    forget(found, true);
    startWaiting(lock);
    return result;
  }
  // No download ahead stands on this entry's part: only the first entry naming a file is
  // fetched ahead, and the pass has reached it if this is not it.
  Job& job = newJob(index, false);
  prepare(index, lock);
  auto result = waitFor(index, job, lock);
  forget(jobs_.find(index), true);
  startWaiting(lock);
  return result;
}

platform::Result<StagedFile> DownloadsAhead::waitFor(std::size_t index, Job& job,
                                                     std::unique_lock<std::mutex>& lock) {
  if (job.state == State::waiting) {
    if (transfers_.running()) {
      takeSlot(job, lock);
      start(index, job);
    } else {
      // No thread for the transfers: the download runs here, as in a pass without them.
      job.state = State::running;
      lock.unlock();
      Download& download = *job.download;
      while (auto request = download.nextRequest()) {
        download.finished(platform::httpGet(*request, download));
      }
      lock.lock();
      finish(job);
    }
  }
  waitedFor_ = index;
  changed_.wait(lock, [&] { return job.state == State::done; });
  waitedFor_.reset();
  return job.download->outcome();
}

void DownloadsAhead::runAll(std::vector<SideFetch>& fetches, const std::atomic<bool>& stop) {
  if (rateLimit_ || !transfers_.running()) return runInTurn(fetches, stop);
  std::unique_lock lock(mutex_);
  passWaitsForSlot_ = true;  // what comes free goes to the ranges
  std::size_t next = 0, running = 0, ended = 0;
  bool failed = false;
  std::vector<platform::HTTPTransfers::TransferId> ids(fetches.size(), 0);
  std::vector<char> done(fetches.size(), 0);
  auto stopping = [&] { return failed || stop.load() || stopping_.load(); };
  while (next < fetches.size() || running > 0) {
    while (next < fetches.size() && !stopping() && slotsTaken_ < connections_) {
      std::size_t i = next++;
      ++slotsTaken_;
      ++running;
      ids[i] = transfers_.start(fetches[i].request, *fetches[i].receiver,
                                [this, &fetches, &done, &running, &ended, &failed,
                                 i](std::optional<platform::HTTPFailure> failure) {
                                  std::lock_guard inner(mutex_);
                                  fetches[i].failure = std::move(failure);
                                  fetches[i].ended = ++ended;
                                  if (fetches[i].failure) failed = true;
                                  done[i] = 1;
                                  --slotsTaken_;
                                  --running;
                                  changed_.notify_all();
                                });
    }
    if (stopping()) {
      next = fetches.size();
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] && !done[i] && !fetches[i].cancelled) {
          fetches[i].cancelled = true;
          transfers_.cancel(ids[i]);
        }
      }
    }
    if (running == 0 && next >= fetches.size()) break;
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
  passWaitsForSlot_ = false;
  startWaiting(lock);
}

}  // namespace engine
