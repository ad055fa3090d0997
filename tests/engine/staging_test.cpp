// Downloads go to a part beside their file and take its place only whole and verified; a pass
// cut off costs the next one only what was missing, as long as the server still has the same
// file; and a pass that finds everything current leaves nothing staged.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "engine/download.h"
#include "engine/staging.h"
#include "engine/texts.h"
#include "engine/update_pass.h"
#include "engine/verified_files.h"
#include "tests/engine/patch_server.h"
#include "tests/engine/range_server.h"
#include "tests/support/raw_server.h"
#include "tests/support/recording.h"
#include "tests/support/system.h"
#include "tests/support/temp_folder.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Different at every offset, so that a piece in the wrong place shows; several read blocks.
std::string contentOf(const std::string& seed, std::size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) text += seed + std::to_string(i) + ",";
  text.resize(size);
  return text;
}

const std::string content = contentOf("kestrel", 600'000);
const std::string part = ".f.pak.kestrel-part";

// Every name in the game folder, hidden ones and folders too, but for the folder's lock, which
// stays for good once a pass has taken it.
std::vector<std::string> namesInFolder() {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(".")) {
    if (entry.path().filename() == engine::GameFolderLock::fileName) continue;
    names.push_back(entry.path().lexically_relative(".").generic_string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool asksForARange(const std::string& head) {
  return RangeServer::field(head, "Range").has_value();
}

// A game folder whose one entry, "f", comes from a RangeServer; f.pak holds an old copy.
class Resume : public ::testing::Test {
 protected:
  Resume() {
    writeFile("f.pak", "old");
    listContent(content);
  }

  void listContent(const std::string& listed) {
    list.publish({{"f", "f.pak", "", sha256Of(listed), file.url()}});
  }

  // With verified, a pass of the integrity monitor's `changed` check.
  platform::MaybeError runPass(engine::VerifiedFiles* verified = nullptr) {
    RecordingStatus status;
    return engine::updateFilesFrom(
        {.list = list.listURL(), .status = status, .verified = verified});
  }

  // The pass that is cut off after `bytes` of the body: the old file stays, the part holds
  // what came when it can be gone on with.
  void cutAfter(std::size_t bytes, RangeServer::Answers answers,
                engine::VerifiedFiles* verified = nullptr) {
    answers.cutAfter = bytes;
    file.set(answers);
    auto error = runPass(verified);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "indirme hatası (f): yazma hatası: transfer closed with " +
                                  std::to_string(answers.content.size() - bytes) +
                                  " bytes remaining to read");
    EXPECT_EQ(readFile("f.pak"), "old") << "nothing half-written stands where the file belongs";
    file.forget();
  }

  TempGameFolder folder;
  PatchServer list;
  RangeServer file{{.content = content}};
};

}  // namespace

TEST_F(Resume, ACutDownloadGoesOnWhereItStopped) {
  struct Case {
    std::size_t cut;
    RangeServer::Answers answers;
    std::string validator;  // what If-Range must say
  };
  const std::string date = "Tue, 15 Dec 2026 09:00:00 GMT";
  const std::vector<Case> cases = {
      {1, {content}, "\"v1\""},
      {65'536, {content}, "\"v1\""},
      {content.size() / 2, {content}, "\"v1\""},
      {content.size() - 1, {content}, "\"v1\""},
      {300'001, {content, "", date}, date},            // no ETag: the date stands for the file
      {300'001, {content, "W/\"weak\"", date}, date},  // a weak ETag cannot
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("cut after " + std::to_string(c.cut) + ", " + c.validator);
    fs::remove_all(part);
    cutAfter(c.cut, c.answers);
    ASSERT_TRUE(fs::exists(part));
    EXPECT_EQ(readFile(part), content.substr(0, c.cut));

    file.set(c.answers);
    auto error = runPass();
    ASSERT_FALSE(error) << error->message;
    EXPECT_EQ(readFile("f.pak"), content);
    ASSERT_EQ(file.requests().size(), 1u);
    const std::string request = file.requests()[0];
    EXPECT_EQ(RangeServer::field(request, "Range"), "bytes=" + std::to_string(c.cut) + "-");
    EXPECT_EQ(RangeServer::field(request, "If-Range"), c.validator);
    EXPECT_EQ(file.bodyBytesSent(), content.size() - c.cut) << "only the rest was sent";
    EXPECT_EQ(namesInFolder(), (std::vector<std::string>{"f.pak"}));
    writeFile("f.pak", "old");
  }
}

TEST_F(Resume, WhenTheAnswerDoesNotContinueThePartTheWholeFileComes) {
  const std::string changed = contentOf("changed", 500'000);
  struct Case {
    std::string label;
    RangeServer::Answers cut;   // the server when the first pass is cut off
    RangeServer::Answers next;  // ... and in the next pass
    std::string listed;         // what the list says in the next pass
    std::vector<bool> ranges;   // whether each request of the next pass asks for a range
    std::size_t sent;           // bytes of body sent in the next pass
    std::function<void()> between = [] {};
  };
  const RangeServer::Answers plain{.content = content};
  const std::vector<Case> cases = {
      {"the list names a new file",
       plain,
       {.content = changed, .etag = "\"v2\""},
       changed,
       {false},
       changed.size()},
      {"the server has another file (a new ETag)",
       plain,
       {.content = content, .etag = "\"v2\""},
       content,
       {true},
       content.size()},
      {"a server without ranges",
       plain,
       {content, "\"v1\"", "", false},
       content,
       {true},
       content.size()},
      {"a 206 for another range",
       plain,
       {content, "\"v1\"", "", true, true},
       content,
       {true, false},
       content.size() - 300'001 + content.size()},
      {"the part was damaged",
       plain,
       plain,
       content,
       {true, false},
       content.size() - 300'000 + content.size(),
       [] {
         std::fstream damaged(part, std::ios::in | std::ios::out | std::ios::binary);
         damaged.seekp(1000);
         damaged.put('#');
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    listContent(content);
    cutAfter(300'000, c.cut);
    ASSERT_TRUE(fs::exists(part));
    c.between();

    listContent(c.listed);
    file.set(c.next);
    auto error = runPass();
    ASSERT_FALSE(error) << error->message;
    EXPECT_EQ(readFile("f.pak"), c.listed);
    std::vector<bool> ranges;
    for (const std::string& request : file.requests()) ranges.push_back(asksForARange(request));
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_EQ(file.bodyBytesSent(), c.sent);
    EXPECT_EQ(namesInFolder(), (std::vector<std::string>{"f.pak"}));
    file.forget();
    writeFile("f.pak", "old");
  }
}

TEST_F(Resume, NothingIsKeptThatCouldNotBeGoneOnWith) {
  struct Case {
    std::string label;
    RangeServer::Answers answers;
  };
  for (const Case& c :
       {Case{"no validator", {content, ""}}, Case{"gzip-encoded: its bytes are not the file's",
                                                  {content, "\"v1\"", "", true, false, true}}}) {
    SCOPED_TRACE(c.label);
    RangeServer::Answers answers = c.answers;
    answers.cutAfter = 300'000;
    file.set(answers);
    ASSERT_TRUE(runPass());
    EXPECT_EQ(namesInFolder(), (std::vector<std::string>{"f.pak"}));
    EXPECT_EQ(readFile("f.pak"), "old");
    file.forget();
    file.set(c.answers);
    ASSERT_FALSE(runPass());
    ASSERT_EQ(file.requests().size(), 1u);
    EXPECT_FALSE(asksForARange(file.requests()[0]));
    EXPECT_EQ(readFile("f.pak"), content);
    writeFile("f.pak", "old");
    file.forget();
  }
}

// The download went well but could not take the file's place (a folder stands there): it waits
// whole, and the next pass puts it in place without asking the server again.
TEST_F(Resume, AWholeDownloadThatCouldNotTakeItsPlaceIsPutThereByTheNextPass) {
  fs::remove("f.pak");
  fs::create_directory("f.pak");
  writeFile("f.pak/inside", "x");
  auto error = runPass();
  ASSERT_TRUE(error);
  EXPECT_EQ(
      error->message.rfind(engine::texts::entryFailed(
                               "f", std::string(engine::texts::fileNotCreated) + ": open f.pak: "),
                           0),
      0u)
      << error->message;
  EXPECT_EQ(readFile(part), content);

  fs::remove_all("f.pak");
  file.forget();
  ASSERT_FALSE(runPass());
  EXPECT_TRUE(file.requests().empty());
  EXPECT_EQ(readFile("f.pak"), content);
  EXPECT_EQ(namesInFolder(), (std::vector<std::string>{"f.pak"}));
}

// The monitor's `changed` passes look for staged names only when something may have been staged
// since their last clean sweep. A part left by a pass that was cut off goes with the next pass
// that gets through, although that pass downloads nothing: the file came right meanwhile.
TEST_F(Resume, AMonitorPassSweepsWhatAnEarlierPassLeft) {
  engine::VerifiedFiles verified(std::chrono::minutes(30));
  writeFile("f.pak", content);
  ASSERT_FALSE(runPass(&verified));
  writeFile("f.pak", "old");
  cutAfter(300'000, {content}, &verified);
  ASSERT_TRUE(fs::exists(part));
  writeFile("f.pak", content);
  ASSERT_FALSE(runPass(&verified));
  EXPECT_TRUE(file.requests().empty());
  EXPECT_EQ(namesInFolder(), (std::vector<std::string>{"f.pak"}));
}

// A note costs file operations on every download it is written for: only files large enough
// for a resume to pay get one. A cut-off download below the size leaves nothing and the next
// pass fetches the file whole; from the size on, the part and its note stay and the next pass
// asks for the rest.
TEST_F(Resume, OnlyAFileLargeEnoughForAResumeToPayKeepsWhatACutLeft) {
  const std::string note = ".f.pak.kestrel-resume";
  for (std::uint64_t size : {engine::resumeNoteFrom - 1, engine::resumeNoteFrom}) {
    const bool kept = size >= engine::resumeNoteFrom;
    SCOPED_TRACE(std::to_string(size) + " bytes");
    const std::string body = contentOf("sized", static_cast<std::size_t>(size));
    const std::size_t cut = body.size() / 2;
    listContent(body);
    cutAfter(cut, {body});
    EXPECT_EQ(namesInFolder(), kept ? (std::vector<std::string>{part, note, "f.pak"})
                                    : (std::vector<std::string>{"f.pak"}));

    file.set({body});
    auto error = runPass();
    ASSERT_FALSE(error) << error->message;
    EXPECT_EQ(readFile("f.pak"), body);
    ASSERT_EQ(file.requests().size(), 1u);
    EXPECT_EQ(RangeServer::field(file.requests()[0], "Range"),
              kept ? std::optional("bytes=" + std::to_string(cut) + "-") : std::nullopt);
    EXPECT_EQ(file.bodyBytesSent(), kept ? body.size() - cut : body.size());
    EXPECT_EQ(namesInFolder(), (std::vector<std::string>{"f.pak"}));
    file.forget();
    writeFile("f.pak", "old");
  }
}

// What an earlier pass left is found from the folder's listing, whose names are compared as
// Windows compares them: a part and note whose letter case differs from the pass's names are,
// on Windows, that very part and note, and the pass goes on from them; elsewhere they are other
// names, which the pass's sweep clears. A part with no note is of no use either way.
TEST_F(Resume, LeftoversUnderAnotherLetterCaseAreTheFilesPartOnWindowsOnly) {
  const std::string cut = content.substr(0, 300'000);
  const std::string noteText = "kestrel-resume 1\nsha256 " + sha256Of(content) + "\nlength " +
                               std::to_string(content.size()) + "\nvalidator \"v1\"\n";
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> left;
    bool goesOn;
  };
  for (const Case& c : std::vector<Case>{
           {"part and note, other case",
            {{".F.PAK.kestrel-part", cut}, {".F.pak.kestrel-resume", noteText}},
            thisSystem.windows},
           {"part and note, the pass's own names",
            {{part, cut}, {".f.pak.kestrel-resume", noteText}},
            true},
           {"a part without its note, other case", {{".f.PAK.kestrel-part", "junk"}}, false},
       }) {
    SCOPED_TRACE(c.label);
    for (const auto& [name, text] : c.left) writeFile(name, text);
    file.set({content});
    auto error = runPass();
    ASSERT_FALSE(error) << error->message;
    EXPECT_EQ(readFile("f.pak"), content);
    ASSERT_EQ(file.requests().size(), 1u);
    EXPECT_EQ(asksForARange(file.requests()[0]), c.goesOn);
    EXPECT_EQ(namesInFolder(), (std::vector<std::string>{"f.pak"}));
    file.forget();
    writeFile("f.pak", "old");
  }
}

// What one listing of each folder tells the downloads of a pass, and where it tells nothing for
// sure, so that each name is looked for as without a listing.
TEST(Staging, LeftoversFoundFromTheListing) {
  TempGameFolder folder;
  writeFile("data/.a.pak.kestrel-part", "left");
  writeFile("data/.B.PAK.KESTREL-RESUME", "left");
  writeFile("data/.e.pak.kestrel-part", "left");
  writeFile("flat", "a file where a folder would be");
  writeFile("linked/.c.pak.kestrel-part", "left");
  std::error_code noLinks;
  fs::create_directory_symlink("../data", "linked/link", noLinks);
  using Found = engine::StagedLeftovers::Found;
  struct Case {
    std::string path;
    Found found;
  };
  std::vector<Case> cases = {
      {"data/a.pak", {true, false}},
      {"data/b.pak", {false, true}},  // letter case ignored, as Windows does
      {"data/c.pak", {false, false}},
      {"data/a.pak", {true, true}},       // asked again in this pass: looked for
      {"DATA/A.PAK", {true, true}},       // ... under any letter case
      {"missing/x.pak", {false, false}},  // a folder that is not there holds nothing
      {"flat/x.pak", {true, true}},       // one that cannot be listed tells nothing
      {"data/ä.pak", {true, true}},       // nor does a name whose case Windows may ignore
      {"data/./d.pak", {true, true}},     // nor another way of naming the same file
  };
  if (!noLinks) cases.push_back({"linked/c.pak", {true, true}});  // a link may lead anywhere
  // Another folder where letter case counts, the same one where it does not.
  cases.push_back({"Data/e.pak", thisSystem.windows ? Found{true, false} : Found{false, false}});
  engine::StagedLeftovers leftovers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Found found = leftovers.at(engine::stagingNamesFor(c.path));
    EXPECT_EQ(found.part, c.found.part);
    EXPECT_EQ(found.note, c.found.note);
  }
  EXPECT_TRUE(leftovers.folderStands("data/e.pak"));
  EXPECT_FALSE(leftovers.folderStands("missing/e.pak"));
  leftovers.folderMade("missing/e.pak");
  EXPECT_TRUE(leftovers.folderStands("missing/f.pak"));
  EXPECT_FALSE(leftovers.folderStands("unasked/f.pak"));
}

// A name that the listing showed free but that is taken by the time the part is made (another
// program's file, or a leftover under another letter case that the listing could not match):
// it is removed and the part made again, as a pass without a listing would.
TEST(Staging, APartNameTakenSinceTheListingIsMadeAgain) {
  TempGameFolder folder;
  RangeServer file{{.content = content}};
  engine::StagedLeftovers leftovers;
  engine::Download::Hooks hooks;
  hooks.leftovers = &leftovers;
  engine::Download download(file.url(), "sub/f.pak", sha256Of(content), content.size(), hooks);
  download.prepare();
  writeFile("sub/" + part, "taken since");
  writeFile("sub/.f.pak.kestrel-resume", "taken since");
  while (auto request = download.nextRequest())
    download.finished(platform::httpGet(*request, download));
  auto staged = download.outcome();
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ(staged->sha256(), sha256Of(content));
  ASSERT_FALSE(staged->install());
  EXPECT_EQ(readFile("sub/f.pak"), content);
  EXPECT_EQ(namesInFolder(), (std::vector<std::string>{"sub", "sub/f.pak"}));
}

TEST(Staging, WhatASweepCouldNotRemoveIsSweptAgainByLaterPasses) {
  TempGameFolder folder;
  PatchServer server;
  server.publish({{"a", "a.pak", "A"}});
  writeFile("a.pak", "A");
  // A copy set aside that cannot go yet, as when its program still runs: a folder by its name.
  const std::string aside = ".Kestrel.exe.1.kestrel-old";
  writeFile(aside + "/held", "x");
  engine::VerifiedFiles verified(std::chrono::minutes(30));
  auto monitorPass = [&] {
    RecordingStatus status;
    return engine::updateFilesFrom({.list = server.listURL(),
                                    .status = status,
                                    .lookAhead = engine::LookAhead::none(),
                                    .verified = &verified});
  };
  ASSERT_FALSE(monitorPass());
  EXPECT_TRUE(fs::exists(aside));
  fs::remove_all(aside);
  writeFile(aside, "its program has ended");
  ASSERT_FALSE(monitorPass());
  EXPECT_EQ(namesInFolder(), (std::vector<std::string>{"a.pak"}));
}

// Another program writes to the part while a pass downloads into it: one that takes no lock on
// the folder, such as an older launcher or a copy tool. Whatever it does, the listed file keeps
// its old bytes or gets the listed ones, the pass succeeds only with the listed ones, and what
// that program made stays where it put it. On Windows nobody else may write, delete or rename a
// part while the pass holds it, so nothing it tries gets through there.
TEST(Staging, WhatAnotherProgramPutsInThePartIsNeverInstalled) {
  const std::string listed = contentOf("listed", 1'048'576);
  const std::string staged = ".Kestrel.exe.kestrel-part";
  // What the other program does; false when the system did not let it.
  auto replaceWith = [&](std::string bytes) {
    return [&staged, bytes] {
      std::error_code refused;
      if (!fs::remove(staged, refused) || refused) return false;
      writeFile(staged, bytes);
      return true;
    };
  };
  struct Case {
    std::string label;
    std::size_t written;          // what the pass has written to the part when it happens
    std::function<bool()> other;  // what happens
    bool throughALink = false;    // the listed file is a link to the game's real one
  };
  const std::vector<Case> cases = {
      {"another file with other bytes under its name", listed.size() / 2,
       replaceWith(contentOf("other", listed.size()))},
      {"a shorter file under its name, as another pass starting over writes it", listed.size() / 2,
       replaceWith(listed.substr(0, 300'000))},
      {"cut short in place", listed.size() / 2,
       [&] {
         std::error_code refused;
         fs::resize_file(staged, 300'000, refused);
         return !refused;
       }},
      {"the listed bytes followed by more, as another pass's continuation appends them",
       listed.size(),
       [&] {
         std::ofstream appending(staged, std::ios::binary | std::ios::app);
         return appending && (appending << listed.substr(458'753)) && appending.flush();
       }},
      {"another file under its name, the listed file a link", listed.size() / 2,
       replaceWith(contentOf("other", listed.size())), true},
  };
  for (const Case& c : cases) {
    if (c.throughALink && thisSystem.windows) continue;  // links need a privilege there
    SCOPED_TRACE(c.label);
    TempGameFolder folder;
    std::string target = "Kestrel.exe";
    if (c.throughALink) {
      writeFile("real/Kestrel.exe", "old");
      fs::create_symlink("real/Kestrel.exe", "Kestrel.exe");
      target = "real/Kestrel.exe";
    } else {
      writeFile("Kestrel.exe", "old");
    }
    std::atomic<bool> otherGotIn{false};
    RawServer raw([&](RawConnection& connection) {
      connection.readRequest();
      auto chunk = [](std::string_view bytes) {
        char size[20];
        std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
        return std::string(size) + std::string(bytes) + "\r\n";
      };
      connection.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                      chunk(std::string_view(listed).substr(0, c.written)));
      for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
           std::chrono::steady_clock::now() < end;) {
        std::error_code gone;
        if (fs::file_size(staged, gone) >= c.written && !gone) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      otherGotIn = c.other();
      std::string rest = listed.substr(c.written);
      connection.send((rest.empty() ? "" : chunk(rest)) + "0\r\n\r\n");
    });
    PatchServer list;
    list.publish({{"k", "Kestrel.exe", "", sha256Of(listed), raw.url("/k")}});
    RecordingStatus status;
    auto error = engine::updateFilesFrom({.list = list.listURL(), .status = status});
    EXPECT_EQ(otherGotIn, !thisSystem.windows);
    const std::string installed = readFile(target);
    if (otherGotIn) {
      EXPECT_EQ(error ? error->message
                      : "Güncel, with " + std::to_string(installed.size()) + " bytes in place",
                "indirme hatası (k): yazılan dosyanın SHA-256 özeti listedekiyle uyuşmuyor");
      EXPECT_TRUE(installed == "old") << installed.size() << " bytes in place";
      EXPECT_TRUE(fs::exists(staged)) << "what the other program made stays";
    } else {
      EXPECT_FALSE(error) << error->message;
      EXPECT_TRUE(installed == listed) << installed.size() << " bytes in place";
    }
  }
}

TEST(Staging, AFailedVerificationLeavesTheOldFileAndNoPart) {
  TempGameFolder folder;
  PatchServer server;
  writeFile("w.pak", "the old file");
  server.publish({{"w", "w.pak", "new content", std::string(64, '0')}});
  RecordingStatus status;
  auto error = engine::updateFilesFrom({.list = server.listURL(), .status = status});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message,
            "indirme hatası (w): yazılan dosyanın SHA-256 özeti listedekiyle uyuşmuyor");
  EXPECT_EQ(namesInFolder(), (std::vector<std::string>{"w.pak"}));
  EXPECT_EQ(readFile("w.pak"), "the old file");
}

// As writing over it kept them: a program listed with a new version stays executable.
TEST(Staging, AReplacedFileKeepsItsPermissionBits) {
  if (thisSystem.windows) GTEST_SKIP() << "Windows keeps no permission bits";
  TempGameFolder folder;
  PatchServer server;
  writeFile("server.bin", "version 1");
  writeFile("notes.txt", "old notes");
  fs::permissions("server.bin",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::permissions("notes.txt", fs::perms::owner_read | fs::perms::owner_write);
  server.publish({{"s", "server.bin", "version 2"}, {"n", "notes.txt", "new notes"}});
  RecordingStatus status;
  ASSERT_FALSE(engine::updateFilesFrom({.list = server.listURL(), .status = status}));
  EXPECT_EQ(readFile("server.bin"), "version 2");
  EXPECT_EQ(fs::status("server.bin").permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(fs::status("notes.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Staging, APassThatFindsEverythingCurrentLeavesNothingStaged) {
  TempGameFolder folder;
  PatchServer server;
  server.publish({{"a", "a.pak", "A"},
                  {"b", "data/b.pak", "B"},
                  {"odd", "data/.odd.kestrel-part", "a listed file with a name like a part"}});
  writeFile("a.pak", "A");
  writeFile("data/b.pak", "B");
  writeFile("data/.odd.kestrel-part", "a listed file with a name like a part");
  // Left by earlier passes: parts of entries that are current now or gone from the list, their
  // notes, and copies of programs set aside. A name in a folder the list does not use, and
  // names that only look alike, are none of the pass's business.
  for (const char* left : {".a.pak.kestrel-part", ".gone.pak.kestrel-part",
                           ".gone.pak.kestrel-resume", "data/.b.pak.kestrel-part",
                           "data/.b.pak.kestrel-resume", ".Kestrel.exe.1234.kestrel-old"}) {
    writeFile(left, "left over");
  }
  for (const char* kept :
       {"elsewhere/.x.kestrel-part", "a.kestrel-part", "data/.kestrel-old.txt"}) {
    writeFile(kept, "not ours");
  }
  RecordingStatus status;
  ASSERT_FALSE(engine::updateFilesFrom({.list = server.listURL(), .status = status}));
  EXPECT_EQ(namesInFolder(),
            (std::vector<std::string>{"a.kestrel-part", "a.pak", "data", "data/.kestrel-old.txt",
                                      "data/.odd.kestrel-part", "data/b.pak", "elsewhere",
                                      "elsewhere/.x.kestrel-part"}));
  // The lock stays: a pass that waits for it holds it open.
  EXPECT_TRUE(fs::is_regular_file(engine::GameFolderLock::fileName));
}

TEST(Staging, NamesBesideTheFile) {
  struct Case {
    std::string path, part, note;
  };
  const std::string longName(250, 'n');
  for (const Case& c : std::vector<Case>{
           {"a.pak", ".a.pak.kestrel-part", ".a.pak.kestrel-resume"},
           {"data/sub/b.pak", "data/sub/.b.pak.kestrel-part", "data/sub/.b.pak.kestrel-resume"},
           {"data\\c.pak", "data/.c.pak.kestrel-part", "data/.c.pak.kestrel-resume"},
       }) {
    auto names = engine::stagingNamesFor(c.path);
    EXPECT_EQ(names.part, c.part);
    EXPECT_EQ(names.note, c.note);
    EXPECT_TRUE(engine::isStagingName(fs::path(names.part).filename().string()));
    EXPECT_TRUE(engine::isStagingName(fs::path(names.note).filename().string()));
    EXPECT_TRUE(engine::isStagingName(fs::path(names.aside()).filename().string()));
    EXPECT_NE(names.aside(), names.aside()) << "every copy set aside gets a name of its own";
  }
  // A name too long to take the marks beside it: its digest stands in for it.
  auto names = engine::stagingNamesFor("data/" + longName);
  EXPECT_LE(fs::path(names.part).filename().string().size(), 255u);
  EXPECT_LE(fs::path(names.aside()).filename().string().size(), 255u);
  EXPECT_FALSE(engine::isStagingName("a.pak"));
  EXPECT_FALSE(engine::isStagingName(".kestrel-part"));
}
