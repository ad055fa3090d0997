// The integrity monitor with a short interval, against a loopback patch server.
//
// The monitor's task never ends, so each test stops it the only way the launcher's own code
// allows: its status line stops answering. From then on the task blocks at its next status
// text, before it touches another file, and the test's folder can go.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/folder_lock.h"
#include "engine/texts.h"
#include "launcher/gui/integrity_monitor.h"
#include "platform/file_lock.h"
#include "platform/threads.h"
#include "tests/engine/patch_server.h"
#include "tests/support/raw_server.h"
#include "tests/support/signing.h"
#include "tests/support/temp_folder.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

class MonitorStatus : public engine::StatusLine {
 public:
  void setText(const std::string& text) override {
    std::unique_lock lock(mutex_);
    if (stopped_) {
      ++blocked_;
      changed_.notify_all();
      changed_.wait(lock, [] { return false; });  // for good
    }
    texts_.push_back(text);
    times_.push_back(Clock::now());
    changed_.notify_all();
  }

  // When the text at index was set.
  Clock::time_point timeOf(std::size_t index) {
    std::lock_guard lock(mutex_);
    return times_.at(index);
  }

  // Waits until the texts from `from` on contain `text`; returns its index or -1.
  int waitFor(const std::string& text, std::size_t from = 0, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mutex_);
    int found = -1;
    changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < texts_.size(); ++i) {
        if (texts_[i] == text ||
            (text.back() == '*' && texts_[i].rfind(text.substr(0, text.size() - 1), 0) == 0)) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return texts_.size();
  }

  // Blocks the monitor at its next text, and waits until it is blocked there.
  void stopMonitor() {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    changed_.wait_for(lock, 60s, [&] { return blocked_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
  std::vector<Clock::time_point> times_;
  bool stopped_ = false;
  int blocked_ = 0;
};

// The monitor keeps its status line for the life of the process.
MonitorStatus& newStatus() {
  return *new MonitorStatus;
}

constexpr auto interval = 200ms;

// What most monitor tests start from: a game folder, the loopback server that lists its files,
// and the status line the monitor keeps.
struct MonitoredFolder {
  TempGameFolder folder;
  PatchServer server;
  MonitorStatus& status = newStatus();

  // Publishes the files and writes each one into the folder as listed: a folder that is current.
  std::string publishCurrent(const std::vector<ListedFile>& files) {
    for (const ListedFile& file : files) writeFile(file.path, file.content);
    return server.publish(files);
  }

  // The monitor on this server's list.
  void start(std::chrono::milliseconds every = interval,
             launcher::MonitorCheckOptions options = {}) {
    launcher::startFileIntegrityMonitorWith(status, every, server.listURL(), options);
  }
};

}  // namespace

TEST(IntegrityMonitor, ReportsEachEntryThenTheOutcomeAndRepairsWhatWasDeleted) {
  MonitoredFolder monitored;
  monitored.publishCurrent({{"a", "a.pak", "A"}, {"b", "data/b.pak", "B"}});
  MonitorStatus& status = monitored.status;

  monitored.start();
  int done = status.waitFor(engine::texts::integrityChecked);
  ASSERT_GE(done, 0);
  EXPECT_EQ(status.texts(),
            (std::vector<std::string>{"Kontrol ediliyor: a", "Güncel: a", "Kontrol ediliyor: b",
                                      "Güncel: b", "Dosya bütünlüğü kontrol edildi."}));

  std::filesystem::remove("data/b.pak");
  std::size_t mark = status.count();
  int downloaded = status.waitFor("İndiriliyor: b", mark);
  ASSERT_GE(downloaded, 0);
  ASSERT_GE(status.waitFor(engine::texts::integrityChecked, static_cast<std::size_t>(downloaded)),
            0);
  EXPECT_EQ(readFile("data/b.pak"), "B");
  status.stopMonitor();
}

// The list is fetched whole once; later passes ask whether it changed, and a 304 pass checks
// and repairs exactly as one that fetched it.
TEST(IntegrityMonitor, AsksForTheListAgainWithItsValidatorAndRepairsOnA304) {
  MonitoredFolder monitored;
  PatchServer& server = monitored.server;
  monitored.publishCurrent({{"a", "a.pak", "A"}});
  const std::string list = engine::encodeFileList(
      {{{"a", engine::fileURL(server.url("/files"), "a"), "a.pak", sha256Of("A")}}});
  std::mutex mutex;
  std::vector<std::string> asked;  // each list request's If-None-Match, or "-"
  server.route(PatchServer::listPath,
               [&](const httplib::Request& request, httplib::Response& response) {
                 std::string tag = request.get_header_value("If-None-Match");
                 {
                   std::lock_guard lock(mutex);
                   asked.push_back(tag.empty() ? "-" : tag);
                 }
                 response.set_header("ETag", "\"v1\"");
                 if (tag == "\"v1\"") {
                   response.status = 304;
                   return;
                 }
                 response.set_content(list, "application/json");
               });
  MonitorStatus& status = monitored.status;

  monitored.start();
  int first = status.waitFor(engine::texts::integrityChecked);
  ASSERT_GE(first, 0);
  std::filesystem::remove("a.pak");
  int downloaded = status.waitFor("İndiriliyor: a", static_cast<std::size_t>(first));
  ASSERT_GE(downloaded, 0);
  ASSERT_GE(status.waitFor(engine::texts::integrityChecked, static_cast<std::size_t>(downloaded)),
            0);
  status.stopMonitor();
  EXPECT_EQ(readFile("a.pak"), "A");
  std::lock_guard lock(mutex);
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0], "-");
  for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_EQ(asked[i], "\"v1\"") << i;
}

TEST(IntegrityMonitor, AServerThatGoesAwayIsReportedAndTheNextPassRecovers) {
  TempGameFolder folder;
  auto server = std::make_unique<PatchServer>();
  std::string listURL = server->listURL();
  server->publish({{"a", "a.pak", "A"}});
  writeFile("a.pak", "A");
  MonitorStatus& status = newStatus();

  launcher::startFileIntegrityMonitorWith(status, interval, listURL);
  ASSERT_GE(status.waitFor(engine::texts::integrityChecked), 0);
  server.reset();
  std::size_t mark = status.count();
  int failed = status.waitFor(
      "Dosya bütünlüğü sorunu: filelist alınamadı: Get \"" + listURL + "\": *", mark);
  ASSERT_GE(failed, 0) << status.texts().back();

  // back on the same port
  auto again = std::make_unique<httplib::Server>();
  std::string host = "127.0.0.1";
  int port = std::stoi(listURL.substr(listURL.rfind(':') + 1));
  again->Get(PatchServer::listPath, [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"files":[]})", "application/json");
  });
  again->set_keep_alive_max_count(1);
  ASSERT_TRUE(again->bind_to_port(host, port));
  std::thread serving([&] { again->listen_after_bind(); });
  EXPECT_GE(status.waitFor(engine::texts::integrityChecked, static_cast<std::size_t>(failed)), 0);
  status.stopMonitor();
  again->stop();
  serving.join();
}

// Another pass holds the game folder (a second launcher, kestrel-sync): the monitor's turns are
// skipped without a word, and once the folder is free a turn runs as usual.
TEST(IntegrityMonitor, SkipsItsTurnsWhileAnotherPassHoldsTheFolder) {
  MonitoredFolder monitored;
  monitored.publishCurrent({{"a", "a.pak", "A"}});
  auto other = platform::FileLock::take(std::string(engine::GameFolderLock::fileName));
  ASSERT_TRUE(other) << other.error().message;
  MonitorStatus& status = monitored.status;

  monitored.start();
  std::this_thread::sleep_for(interval * 5);
  EXPECT_TRUE(status.texts().empty());
  EXPECT_TRUE(monitored.server.requested().empty());

  *other = platform::FileLock();
  EXPECT_GE(status.waitFor(engine::texts::integrityChecked), 0);
  EXPECT_EQ(status.texts().front(), "Kontrol ediliyor: a");
  status.stopMonitor();
}

TEST(IntegrityMonitor, WaitsBeforeItsFirstPass) {
  MonitoredFolder monitored;
  monitored.publishCurrent({});
  MonitorStatus& status = monitored.status;
  monitored.start(1500ms);
  std::this_thread::sleep_for(300ms);  // well inside the first wait
  EXPECT_EQ(status.count(), 0u);
  EXPECT_GE(status.waitFor(engine::texts::integrityChecked), 0);
  status.stopMonitor();
}

TEST(IntegrityMonitor, WaitsFromTheEndOfOnePassToTheStartOfTheNext) {
  MonitoredFolder monitored;
  std::mutex mutex;
  std::vector<Clock::time_point> requests;  // when each pass asked for the list
  // Each pass takes longer than the interval: a monitor that counted the interval from the
  // start of a pass would begin the next one as soon as this one ends.
  constexpr auto passLength = 3 * interval;
  monitored.server.route(PatchServer::listPath,
                         [&](const httplib::Request&, httplib::Response& response) {
                           {
                             std::lock_guard lock(mutex);
                             requests.push_back(Clock::now());
                           }
                           std::this_thread::sleep_for(passLength);
                           response.set_content("{}", "application/json");
                         });
  MonitorStatus& status = monitored.status;
  monitored.start();
  std::vector<Clock::time_point> ends;
  for (std::size_t from = 0; ends.size() < 3;) {
    int done = status.waitFor(engine::texts::integrityChecked, from);
    ASSERT_GE(done, 0);
    ends.push_back(status.timeOf(static_cast<std::size_t>(done)));
    from = static_cast<std::size_t>(done) + 1;
  }
  status.stopMonitor();
  std::lock_guard lock(mutex);
  ASSERT_GE(requests.size(), 3u);
  for (std::size_t k = 0; k + 1 < ends.size(); ++k) {
    EXPECT_GE(requests[k + 1] - ends[k], interval) << "between pass " << k << " and the next";
    EXPECT_GE(requests[k + 1] - requests[k], interval + passLength);
  }
}

// A list answer without end costs a monitor pass no more than the first pass: the blanks after
// the value are never received, and a list past the bound fails.
TEST(IntegrityMonitor, ReadsAListAnswerOnlyToItsEndAndWithinTheBound) {
  TempGameFolder folder;
  std::atomic<int> answers{0};
  RawServer server([&](RawConnection& connection) {
    connection.readRequest();
    switch (answers++) {
      case 0: connection.sendLongBody("{}", ' ', 2 * engine::maxListBytes, ""); break;
      case 1: connection.sendLongBody(R"({"x":")", 'x', 2 * engine::maxListBytes, R"("})"); break;
      default: connection.sendLongBody("{}", ' ', 0, "");  // quickly, for the passes after
    }
  });
  MonitorStatus& status = newStatus();
  launcher::startFileIntegrityMonitorWith(status, interval, server.url("/list"));
  EXPECT_EQ(status.waitFor(engine::texts::integrityChecked), 0);
  EXPECT_EQ(status.waitFor(std::string(engine::texts::integrityProblemPrefix) + "*", 1, 150s), 1);
  status.stopMonitor();
  EXPECT_EQ(status.texts().at(1),
            "Dosya bütünlüğü sorunu: filelist alınamadı: the list is larger than 64 MiB");
}

// No thread for the monitor: the launcher goes on without it, and nothing is checked or said.
TEST(IntegrityMonitor, WithoutAThreadThereIsNone) {
  TempGameFolder folder;
  PatchServer server;
  server.publish({{"a", "a.pak", "A"}});
  // Held where the leak checker sees it: no task holds this one.
  static MonitorStatus& status = newStatus();
  platform::refuseDetachedTasks(true);
  launcher::startFileIntegrityMonitorWith(status, 10ms, server.listURL());
  platform::refuseDetachedTasks(false);
  std::this_thread::sleep_for(500ms);  // fifty intervals
  EXPECT_EQ(status.count(), 0u);
  EXPECT_FALSE(std::filesystem::exists("a.pak"));
}

// With a key, every monitor pass checks the list's signature first: a list swapped for another,
// or an older signed one, fails the pass and leaves the files as they were.
TEST(IntegrityMonitor, WithAKeyUsesOnlyListsItSigned) {
  StateFolder state;
  MonitoredFolder monitored;
  PatchServer& server = monitored.server;
  const std::string signaturePath = std::string(PatchServer::listPath) + ".minisig";
  std::string list = monitored.publishCurrent(withSizes({{"a", "a.pak", "A"}}));
  std::uint64_t now = secondsNow();
  server.serve(signaturePath, signatureOf(list, now));
  MonitorStatus& status = monitored.status;

  launcher::startFileIntegrityMonitorWith(
      status, interval, {server.listURL(), publisherPublicKey(), 0, state.file().string()});
  ASSERT_GE(status.waitFor(engine::texts::integrityChecked), 0);

  std::string swapped = server.publish(withSizes({{"a", "a.pak", "someone else's A"}}));
  std::size_t mark = status.count();
  EXPECT_GE(status.waitFor(
                "Dosya bütünlüğü sorunu: filelist imzası geçersiz: imza listeyle uyuşmuyor", mark),
            0);
  EXPECT_EQ(readFile("a.pak"), "A");

  server.serve(signaturePath, signatureOf(swapped, now - 1));
  mark = status.count();
  EXPECT_GE(status.waitFor(engine::texts::integrityProblem(engine::texts::listRefused("*")), mark),
            0);
  EXPECT_EQ(readFile("a.pak"), "A");
}

// The `changed` check. Each case changes b.pak under a running monitor after its passes have
// verified it and taken its stamp, and says how soon a pass must notice and repair it.

namespace {

// A file system on which the writer of a file can set both of its times back: the stamp of a
// file marked here keeps the times it had when it was marked, as long as its size stays.
class RestorableTimes {
 public:
  void restoreTimes(const std::string& path, const platform::FileStamp& before) {
    std::lock_guard lock(mutex_);
    restored_[path] = before;
  }

  engine::VerifiedFiles::StampOf stampOf(std::shared_ptr<RestorableTimes> self) {
    return [self](const std::string& path) -> platform::Result<platform::FileStamp> {
      auto stamp = platform::fileStampAt(path);
      std::lock_guard lock(self->mutex_);
      auto found = self->restored_.find(path);
      if (stamp && found != self->restored_.end() && stamp->size == found->second.size) {
        stamp->lastWrite = found->second.lastWrite;
        stamp->change = found->second.change;
      }
      return stamp;
    };
  }

 private:
  std::mutex mutex_;
  std::map<std::string, platform::FileStamp> restored_;
};

// Writes content at path as a new file with a name of its own, then moves it over path.
void replaceFile(const std::string& path, const std::string& content) {
  writeFile(path + ".new", content);
  std::filesystem::rename(path + ".new", path);
}

struct ChangedCase {
  const char* name;
  // Changes b.pak, whose content is "BBBB" and whose stamp was before.
  void (*change)(RestorableTimes& times, const platform::FileStamp& before);
  std::chrono::milliseconds everyByteWithin;
  // Else by the rolling share, within everyByteWithin (that no stamp shows it is the next test's
  // case).
  bool foundByTheNextPass;
};

constexpr auto halfAnHour = std::chrono::minutes(30);
constexpr auto shortBound = std::chrono::seconds(3);

const ChangedCase changedCases[] = {
    {"RewrittenWithANewSize",
     [](RestorableTimes&, const platform::FileStamp&) { writeFile("b.pak", "BBBBBB"); }, halfAnHour,
     true},
    {"SameSizeNewTime",
     [](RestorableTimes&, const platform::FileStamp&) { writeFile("b.pak", "XXXX"); }, halfAnHour,
     true},
    {"Deleted",
     [](RestorableTimes&, const platform::FileStamp&) { std::filesystem::remove("b.pak"); },
     halfAnHour, true},
    {"ReplacedByAnotherFileWithTheSameSizeAndTimes",
     [](RestorableTimes& times, const platform::FileStamp& before) {
       replaceFile("b.pak", "XXXX");
       times.restoreTimes("b.pak", before);
     },
     halfAnHour, true},
    {"SameSizeAndRestoredTimesFoundByTheRollingShare",
     [](RestorableTimes& times, const platform::FileStamp& before) {
       writeFile("b.pak", "XXXX");
       times.restoreTimes("b.pak", before);
     },
     shortBound, false},
};

void PrintTo(const ChangedCase& c, std::ostream* out) {
  *out << c.name;
}

class ChangedCheck : public testing::TestWithParam<ChangedCase> {};

int outcomesBetween(const std::vector<std::string>& texts, std::size_t from, std::size_t to) {
  int count = 0;
  for (std::size_t i = from; i < to && i < texts.size(); ++i) {
    if (texts[i].rfind("Dosya bütünlüğü", 0) == 0) ++count;
  }
  return count;
}

// The stamp that a pass takes once the file has settled (a stamp younger than a couple of
// seconds proves nothing: see verified_files.cpp).
constexpr auto settle = std::chrono::milliseconds(2500);

}  // namespace

TEST_P(ChangedCheck, FindsAndRepairsTheChange) {
  const ChangedCase& c = GetParam();
  MonitoredFolder monitored;
  monitored.publishCurrent(
      {{"a", "a.pak", "AAAA"}, {"b", "b.pak", "BBBB"}, {"c", "c.pak", "CCCC"}});
  auto times = std::make_shared<RestorableTimes>();
  MonitorStatus& status = monitored.status;
  monitored.start(interval,
                  {settings::MonitorCheck::changed, c.everyByteWithin, times->stampOf(times)});

  // Passes until every file has settled and been verified with its stamp since.
  std::this_thread::sleep_for(settle);
  std::size_t settled = status.count();
  ASSERT_GE(status.waitFor(engine::texts::integrityChecked, settled), 0);
  auto before = platform::fileStampAt("b.pak");
  ASSERT_TRUE(before);

  std::size_t changedAt = status.count();
  c.change(*times, *before);
  auto limit = std::chrono::duration_cast<std::chrono::seconds>(c.everyByteWithin) + 20s;
  int repaired = status.waitFor("İndiriliyor: b", changedAt, c.foundByTheNextPass ? 20s : limit);
  ASSERT_GE(repaired, 0) << "never noticed";
  ASSERT_GE(status.waitFor(engine::texts::integrityChecked, static_cast<std::size_t>(repaired)), 0);
  EXPECT_EQ(readFile("b.pak"), "BBBB");
  auto texts = status.texts();
  if (c.foundByTheNextPass) {
    // The pass under way when the change was made may have looked at b already; the next one
    // must not pass it by.
    EXPECT_LE(outcomesBetween(texts, changedAt, static_cast<std::size_t>(repaired)), 1);
  }
  // Nothing else was ever downloaded: the other files counted as current.
  for (const std::string& text : texts) {
    EXPECT_TRUE(text != "İndiriliyor: a" && text != "İndiriliyor: c") << text;
  }
  status.stopMonitor();
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedCheck, testing::ValuesIn(changedCases),
                         [](const testing::TestParamInfo<ChangedCase>& instance) {
                           return std::string(instance.param.name);
                         });

// What the rolling share cannot do without: a change that no stamp shows stays unnoticed for
// as long as the share leaves the file alone.
TEST(ChangedCheckBlindSpot, ARestoredStampGoesUnnoticedUntilTheFileIsDue) {
  MonitoredFolder monitored;
  monitored.publishCurrent({{"b", "b.pak", "BBBB"}});
  auto times = std::make_shared<RestorableTimes>();
  MonitorStatus& status = monitored.status;
  monitored.start(interval, {settings::MonitorCheck::changed, halfAnHour, times->stampOf(times)});
  std::this_thread::sleep_for(settle);
  ASSERT_GE(status.waitFor(engine::texts::integrityChecked, status.count()), 0);
  auto before = platform::fileStampAt("b.pak");
  ASSERT_TRUE(before);
  writeFile("b.pak", "XXXX");
  times->restoreTimes("b.pak", *before);
  std::size_t changedAt = status.count();
  // Five whole passes later, still not looked at.
  std::size_t from = changedAt;
  for (int pass = 0; pass < 5; ++pass) {
    int done = status.waitFor(engine::texts::integrityChecked, from);
    ASSERT_GE(done, 0);
    from = static_cast<std::size_t>(done) + 1;
  }
  auto texts = status.texts();
  for (std::size_t i = changedAt; i < texts.size(); ++i) EXPECT_NE(texts[i], "İndiriliyor: b");
  EXPECT_EQ(readFile("b.pak"), "XXXX");
  status.stopMonitor();
}

// Files of one content: the monitor's passes fetch it once and copy it for the others, and
// repair a deleted copy from a file that holds it, without a request, whichever check they make.
TEST(IntegrityMonitor, FilesOfOneContentAreFetchedOnceAndRepairedFromEachOther) {
  for (auto check : {settings::MonitorCheck::full, settings::MonitorCheck::changed}) {
    SCOPED_TRACE(check == settings::MonitorCheck::full ? "full" : "changed");
    MonitoredFolder monitored;
    std::string shared(300 << 10, '\0');
    for (std::size_t i = 0; i < shared.size(); ++i) shared[i] = static_cast<char>(i * 7 + i / 251);
    monitored.server.publish(withSizes({{"s", "shared.pak", shared},
                                        {"o", "other.pak", "O"},
                                        {"c1", "copy1.pak", shared},
                                        {"c2", "sub/copy2.pak", shared}}));
    MonitorStatus& status = monitored.status;
    auto asked = [&](const std::string& path) {
      auto requested = monitored.server.requested();
      return std::count(requested.begin(), requested.end(), path);
    };

    monitored.start(interval, {.check = check});
    int first = status.waitFor("Dosya bütünlüğü kontrol edildi.");
    ASSERT_GE(first, 0);
    EXPECT_EQ(status.texts(),
              (std::vector<std::string>{
                  "Kontrol ediliyor: s", "İndiriliyor: s", "Kontrol ediliyor: o", "İndiriliyor: o",
                  "Kontrol ediliyor: c1", "İndiriliyor: c1", "Kontrol ediliyor: c2",
                  "İndiriliyor: c2", "Dosya bütünlüğü kontrol edildi."}));
    for (const char* path : {"shared.pak", "copy1.pak", "sub/copy2.pak"}) {
      EXPECT_EQ(readFile(path), shared) << path;
    }

    std::filesystem::remove("sub/copy2.pak");
    int repaired = status.waitFor("İndiriliyor: c2", static_cast<std::size_t>(first) + 1);
    ASSERT_GE(repaired, 0);
    ASSERT_GE(status.waitFor("Dosya bütünlüğü kontrol edildi.", static_cast<std::size_t>(repaired)),
              0);
    status.stopMonitor();
    EXPECT_EQ(readFile("sub/copy2.pak"), shared);
    EXPECT_EQ(asked("/files/s"), 1);
    EXPECT_EQ(asked("/files/o"), 1);
    EXPECT_EQ(asked("/files/c1"), 0);
    EXPECT_EQ(asked("/files/c2"), 0);
  }
}
