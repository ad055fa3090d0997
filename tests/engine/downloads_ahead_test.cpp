// Later entries' files downloaded while the pass reports on earlier ones: the pass's lines,
// progress values, outcome, requests and the game folder afterwards are those of a pass that
// downloads one file at a time, against servers that fail, cut answers off, and serve files
// larger than the window ahead; no more connections are used than asked for; and a rate cap
// holds for all of them together.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>

#include "engine/downloads_ahead.h"
#include "engine/update_pass.h"
#include "tests/engine/patch_server.h"
#include "tests/support/recording.h"
#include "tests/support/temp_folder.h"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using engine::Downloads;
using engine::LookAhead;
using Clock = std::chrono::steady_clock;

namespace {

// How the server answers one listed file.
struct Answer {
  std::chrono::milliseconds delay = 10ms;
  bool missing = false;  // 404
  // The first answer hangs up after this many bytes of its body; later ones come whole, and
  // as the rest of the file to a request for a range.
  std::optional<std::size_t> cutFirstAfter = std::nullopt;
};

// Serves each listed file as its Answer says, with an ETag, and keeps count of the answers
// under way, of when each path was first asked for and answered, and of how often each path was
// asked for.
class SlowServer {
 public:
  explicit SlowServer(std::chrono::milliseconds delay) : delay_(delay) {}

  // Publishes the list; entry i's file is answered as answers[i] says, or after the server's
  // delay.
  void publish(std::vector<ListedFile> files, const std::map<std::size_t, Answer>& answers = {}) {
    server.publish(files);
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (!files[i].url.empty() && files[i].url.find("/files/") == std::string::npos) continue;
      const std::string path = "/files/" + files[i].name;
      const std::string content = files[i].content;
      Answer answer = answers.count(i) ? answers.at(i) : Answer{delay_};
      server.route(path, [this, path, content, answer](const httplib::Request&,
                                                       httplib::Response& response) {
        bool first = note(path, Event::asked);
        int now = ++underWay_;
        for (int most = mostUnderWay_;
             now > most && !mostUnderWay_.compare_exchange_weak(most, now);) {
        }
        std::this_thread::sleep_for(answer.delay);
        response.set_header("ETag", "\"v1\"");
        if (answer.missing) {
          response.status = 404;
        } else if (first && answer.cutFirstAfter) {
          std::size_t cut = *answer.cutFirstAfter;
          response.set_content_provider(
              content.size(), "application/octet-stream",
              [content, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset >= cut) return false;  // hang up
                sink.write(content.data() + offset, cut - offset);
                return true;
              });
        } else {
          response.set_content(content, "application/octet-stream");
        }
        --underWay_;
        note(path, Event::answered);
      });
    }
  }

  enum class Event { asked, answered };
  std::optional<Clock::time_point> when(const std::string& name, Event event) const {
    std::lock_guard lock(mutex_);
    auto found = events_.find({"/files/" + name, event});
    if (found == events_.end()) return std::nullopt;
    return found->second;
  }
  int mostUnderWay() const { return mostUnderWay_; }
  // How often each file was asked for, by name.
  std::map<std::string, int> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  PatchServer server;

 private:
  // Whether this is the first time the path was asked for.
  bool note(const std::string& path, Event event) {
    std::lock_guard lock(mutex_);
    events_.emplace(std::pair{path, event}, Clock::now());
    if (event == Event::asked) return ++requests_[path.substr(7)] == 1;
    return false;
  }

  const std::chrono::milliseconds delay_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, Event>, Clock::time_point> events_;
  std::map<std::string, int> requests_;
  std::atomic<int> underWay_{0};
  std::atomic<int> mostUnderWay_{0};
};

// Everything that can be seen of one pass.
struct PassRecord {
  std::vector<std::string> texts;
  std::vector<double> values;
  std::string error;
  std::map<std::string, std::string> folder;  // every file with its content, every folder
  bool operator==(const PassRecord&) const = default;
};

void PrintTo(const PassRecord& record, std::ostream* out) {
  *out << "error \"" << record.error << "\", " << record.texts.size() << " texts, "
       << record.values.size() << " values, in the folder:";
  for (const auto& [path, content] : record.folder) *out << " " << path;
}

struct Setting {
  std::string label;
  LookAhead lookAhead;
  Downloads downloads;
};
const Setting oneAtATime{"one at a time", LookAhead::none(), {}};
const std::vector<Setting> ahead = {
    {"8 connections", LookAhead::otherCores(), {.connections = 8}},
    {"2 connections", LookAhead::otherCores(), {.connections = 2}},
    {"1 connection", LookAhead::otherCores(), {.connections = 1}},
    {"8 connections, a window of 3 files", LookAhead{1, 3}, {.connections = 8}},
};

struct List {
  std::string label;
  std::vector<ListedFile> files = {};
  std::map<std::string, std::string> before = {};  // the game folder before the pass
  std::map<std::size_t, Answer> answers = {};      // by entry; the others come after 10 ms
  std::uint64_t bytesAhead = Downloads{}.bytesAhead;
  bool fails = false;
};

// Every file with its listed size, as kestrel-publish writes them.
std::vector<ListedFile> sized(std::vector<ListedFile> files) {
  for (ListedFile& file : files) file.size = file.content.size();
  return files;
}

std::vector<List> lists() {
  std::vector<List> all;
  List current{"all current"}, missing{"all missing"}, mixed{"mixed"}, failing{"failing"};
  for (int i = 0; i < 12; ++i) {
    std::string name = "c" + std::to_string(i), path = "data/" + name + ".pak";
    current.files.push_back({name, path, "content of " + name});
    current.before[path] = "content of " + name;
  }
  for (int i = 0; i < 30; ++i) {
    std::string name = "m" + std::to_string(i);
    missing.files.push_back({name, "pack" + std::to_string(i % 3) + "/sub/" + name + ".pak",
                             "content of " + name + std::string(i % 5 == 0 ? 400'000 : 10, '#')});
  }
  // Current, missing, damaged; a file that two entries name with different contents; one an
  // entry makes that a later entry finds current; one given in two spellings.
  mixed.files = {{"cur", "a/cur.pak", "current"},
                 {"miss", "a/new/miss.pak", "missing"},
                 {"dmg", "b/dmg.pak", "repaired"},
                 {"twice-1", "b/twice.pak", "first"},
                 {"made", "c/made.pak", "made"},
                 {"twice-2", "b/twice.pak", "second"},
                 {"made-again", "c/made.pak", "made"},
                 {"spelled", "c\\made.pak", "spelled"},
                 {"big", "d/big.pak", std::string(1'500'000, 'B')}};
  mixed.before = {{"a/cur.pak", "current"}, {"b/dmg.pak", "damaged"}, {"b/twice.pak", "old"}};
  // Entry 5 fails after the later ones have been asked for; they make folders of their own.
  for (int i = 0; i < 20; ++i) {
    std::string name = "f" + std::to_string(i);
    std::string path = i < 5 ? "early/" + name + ".pak" : "late/" + name + "/" + name + ".pak";
    failing.files.push_back({name, path, "content of " + name});
  }
  failing.before["late/f7/f7.pak"] = "old f7";
  failing.answers[5] = {.delay = 400ms, .missing = true};
  failing.fails = true;
  all = {current, missing, mixed, failing};

  // An answer cut off, slowly enough for the entries after it to be fetched meanwhile: the
  // pass fails there, the part stays for the next pass, and nothing asks for the rest now.
  List cut{"cut off"};
  for (int i = 0; i < 8; ++i) {
    std::string name = "k" + std::to_string(i);
    cut.files.push_back({name, "cut/" + name + ".pak", name + std::string(100'000, 'k')});
  }
  cut.answers[3] = {.delay = 300ms, .cutFirstAfter = 40'000};
  cut.fails = true;
  all.push_back(cut);

  // Two downloads ahead share a folder that did not exist; the pass fails before either.
  List shared{"a new folder shared ahead"};
  shared.files = {{"first", "first.pak", "first"},
                  {"gate", "gate.pak", "gate"},
                  {"a", "Late/a.pak", "late a"},
                  {"b", "Late/b.pak", "late b"}};
  shared.answers[1] = {.delay = 400ms, .missing = true};
  shared.answers[3] = {.delay = 100ms};
  shared.fails = true;
  all.push_back(shared);

  // Files larger than the window ahead, and larger than what is left of it once the others
  // are fetched: each is asked for once, when it may come whole.
  List large{"larger than the window ahead"};
  for (int i = 0; i < 10; ++i) {
    std::string name = "w" + std::to_string(i);
    std::size_t size = i == 2 ? 700'000 : i == 6 ? 250'000 : 60'000;
    large.files.push_back({name, "w/" + name + ".pak", name + std::string(size, 'w')});
  }
  large.bytesAhead = 300'000;
  all.push_back(large);

  for (List& list : all) list.files = sized(list.files);
  return all;
}

struct Observed {
  PassRecord record;
  std::map<std::string, int> requests;
};

Observed run(const Setting& setting, const List& list, SlowServer& server) {
  TempGameFolder folder;
  for (const auto& [path, content] : list.before) writeFile(path, content);
  server.publish(list.files, list.answers);
  RecordingStatus status;
  RecordingProgress progress;
  Downloads downloads = setting.downloads;
  downloads.bytesAhead = list.bytesAhead;
  auto error = engine::updateFilesFrom({.list = server.server.listURL(),
                                        .status = status,
                                        .progress = &progress,
                                        .lookAhead = setting.lookAhead,
                                        .downloads = downloads});
  return {
      PassRecord{status.texts(), progress.values(), error ? error->message : "", folderContent()},
      server.requests()};
}

}  // namespace

TEST(DownloadsAhead, ThePassIsThatOfOneDownloadAtATime) {
  for (const List& list : lists()) {
    SlowServer server(10ms);
    const Observed inTurn = run(oneAtATime, list, server);
    EXPECT_EQ(inTurn.record.error.empty(), !list.fails)
        << list.label << ": " << inTurn.record.error;
    for (const Setting& setting : ahead) {
      SCOPED_TRACE(list.label + ", " + setting.label);
      SlowServer aheadServer(10ms);
      const Observed fetched = run(setting, list, aheadServer);
      EXPECT_EQ(fetched.record, inTurn.record);
      // What the pass reached was asked for as often as in its turn; nothing twice.
      for (const auto& [name, count] : inTurn.requests) {
        EXPECT_EQ(fetched.requests.count(name) ? fetched.requests.at(name) : 0, count) << name;
      }
      for (const auto& [name, count] : fetched.requests) EXPECT_LE(count, 1) << name;
    }
  }
}

// The downloads ahead did run in the cases above: the entries after the one that fails were
// asked for before its answer came, and yet the folder holds nothing of them.
TEST(DownloadsAhead, TheFailingCasesDidFetchAhead) {
  for (const List& list : lists()) {
    if (!list.fails) continue;
    SlowServer server(10ms);
    run(ahead[0], list, server);
    std::string failing, later;
    for (const auto& [index, answer] : list.answers) {
      if (answer.missing || answer.cutFirstAfter) {
        failing = list.files[index].name;
        later = list.files[index + 1].name;
      }
    }
    auto failed = server.when(failing, SlowServer::Event::answered);
    auto asked = server.when(later, SlowServer::Event::asked);
    ASSERT_TRUE(failed && asked) << list.label;
    EXPECT_LT(*asked, *failed) << list.label;
  }
}

// The digests ahead report entries in any order: a thread that digests an earlier entry may be
// held up while another reports a later one. Of two entries that name one file, a download
// ahead of the later one would stand on the part that the earlier one needs in its turn: it
// would be dropped then and asked for again in its own turn. So only the first entry naming a
// file is fetched ahead, however the reports come; the later one is downloaded in its turn.
TEST(DownloadsAhead, OfEntriesNamingOneFileOnlyTheFirstIsFetchedAhead) {
  for (const std::string later : {"b/twice.pak", "b\\.\\twice.pak"}) {
    SCOPED_TRACE(later);
    TempGameFolder folder;
    writeFile("b/twice.pak", "old");
    SlowServer server(10ms);
    const std::vector<ListedFile> listed =
        sized({{"twice-1", "b/twice.pak", "first"}, {"twice-2", later, "second"}});
    server.publish(listed);
    std::vector<engine::FileEntry> files;
    for (const ListedFile& file : listed) {
      files.push_back({file.name, engine::fileURL(server.server.url("/files"), file.name),
                       file.path, sha256Of(file.content), file.size});
    }
    std::map<std::string, int> requests;
    {
      engine::DownloadsAhead ahead(files, {.connections = 2}, 64);
      ahead.differs(1);  // the later entry's digest first
      ahead.differs(0);
      // The first entry is fetched before the pass reaches it.
      auto deadline = Clock::now() + 5s;
      while (!server.when("twice-1", SlowServer::Event::asked) && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_TRUE(server.when("twice-1", SlowServer::Event::asked)) << "not fetched ahead";
      auto first = ahead.take(0);
      ASSERT_TRUE(first) << first.error().message;
      ASSERT_FALSE(first->install());
      const auto turn = Clock::now();
      auto second = ahead.take(1);
      ASSERT_TRUE(second) << second.error().message;
      ASSERT_FALSE(second->install());
      auto asked = server.when("twice-2", SlowServer::Event::asked);
      ASSERT_TRUE(asked);
      EXPECT_TRUE(*asked >= turn) << "the later entry was fetched ahead";
      requests = server.requests();
    }
    EXPECT_EQ(requests, (std::map<std::string, int>{{"twice-1", 1}, {"twice-2", 1}}));
    EXPECT_EQ(folderContent(), (std::map<std::string, std::string>{{"./b", "(folder)"},
                                                                   {"./b/twice.pak", "second"}}));
  }
}

TEST(DownloadsAhead, NoMoreAtOnceThanTheConnectionsAllow) {
  std::vector<ListedFile> files;
  for (int i = 0; i < 24; ++i) {
    // Each its own content: a file of another entry's content would be copied, not fetched.
    files.push_back(
        {"n" + std::to_string(i), "n" + std::to_string(i) + ".pak", "n" + std::to_string(i)});
  }
  for (unsigned connections : {1u, 3u, 8u}) {
    TempGameFolder folder;
    SlowServer server(40ms);
    server.publish(sized(files));
    RecordingStatus status;
    ASSERT_FALSE(engine::updateFilesFrom({.list = server.server.listURL(),
                                          .status = status,
                                          .downloads = {.connections = connections}}));
    EXPECT_LE(server.mostUnderWay(), static_cast<int>(connections));
    if (connections == 1) {
      EXPECT_EQ(server.mostUnderWay(), 1);
    } else {
      EXPECT_GE(server.mostUnderWay(), 2) << connections << " connections";
    }
  }
}

// Each entry is downloaded in its turn: without a listed size, nothing says whether a file fits
// in the window ahead; with a rate cap, a download waiting for it on the transfers' thread
// would hold up the others there until their servers dropped them.
TEST(DownloadsAhead, WithoutSizesOrWithACapNothingIsFetchedAhead) {
  std::vector<ListedFile> files;
  for (int i = 0; i < 12; ++i) {
    files.push_back({"u" + std::to_string(i), "u" + std::to_string(i) + ".pak", "u"});
  }
  struct Case {
    std::string label;
    std::vector<ListedFile> files;
    std::uint64_t bytesPerSecond;
  };
  for (const Case& c :
       {Case{"without sizes", files, 0}, Case{"with a cap", sized(files), 1 << 30}}) {
    TempGameFolder folder;
    SlowServer server(20ms);
    server.publish(c.files);
    RecordingStatus status;
    ASSERT_FALSE(engine::updateFilesFrom(
        {.list = server.server.listURL(),
         .status = status,
         .downloads = {.connections = 8, .bytesPerSecond = c.bytesPerSecond}}));
    EXPECT_EQ(server.mostUnderWay(), 1) << c.label;
  }
}

TEST(DownloadsAhead, TheRateCapHoldsForAllDownloadsTogether) {
  TempGameFolder folder;
  PatchServer server;
  // About 20 seconds' worth at the cap, in files that would go on several connections without
  // one.
  constexpr std::uint64_t cap = 1 << 20;
  std::vector<ListedFile> files;
  for (int i = 0; i < 8; ++i) {
    files.push_back({"r" + std::to_string(i), "r" + std::to_string(i) + ".pak",
                     std::string(cap * 20 / 8, static_cast<char>('a' + i))});
  }
  server.publish(sized(files));
  RecordingStatus status;
  auto started = Clock::now();
  auto error = engine::updateFilesFrom({.list = server.listURL(),
                                        .status = status,
                                        .downloads = {.connections = 8, .bytesPerSecond = cap}});
  ASSERT_FALSE(error) << error->message;
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  double rate = static_cast<double>(cap * 20) / seconds;
  EXPECT_LE(rate, 1.1 * cap) << seconds << " s";
  EXPECT_GE(rate, 0.5 * cap) << seconds << " s: the cap holds the downloads back far more";
}
