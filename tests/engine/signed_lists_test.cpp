// Signed file lists: the pass with a public key, against a loopback patch server that serves the
// list and its minisign signature. A list that the key did not sign, one signed for another
// path, dated ahead of the clock or older than one this machine accepted, or one that would let
// a download grow without bound, must fail the pass before any game file is read or written,
// and leave the accepted timestamps as they were.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "engine/accepted_lists.h"
#include "engine/texts.h"
#include "engine/update_pass.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/signatures.h"
#include "tests/engine/patch_server.h"
#include "tests/support/recording.h"
#include "tests/support/signing.h"
#include "tests/support/system.h"
#include "tests/support/temp_folder.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string signaturePath = std::string(PatchServer::listPath) + ".minisig";

// Every file and folder under the game folder, with its content; the folder's lock, which every
// pass takes before it asks for the list, left out.
std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(".")) {
    if (entry.path().filename() == engine::GameFolderLock::fileName) continue;
    std::string path = entry.path().generic_string();
    files[path] = entry.is_regular_file() ? readFile(entry.path()) : "<folder>";
  }
  return files;
}

// Every file in the state folder, with its content; nothing when there is no folder.
std::map<std::string, std::string> stateContent(const StateFolder& state) {
  std::map<std::string, std::string> files;
  std::error_code missing;
  for (const auto& entry : fs::directory_iterator(state.path(), missing)) {
    files[entry.path().filename().string()] = readFile(entry.path());
  }
  return files;
}

// The signature in the legacy form ("Ed") with the same bytes: what someone on the network
// path makes of a prehashed one, serving the list's BLAKE2b-512 as the list.
std::string turnedLegacy(const std::string& signature) {
  std::size_t start = signature.find('\n') + 1, end = signature.find('\n', start);
  auto bytes = platform::decodeBase64(signature.substr(start, end - start)).value();
  bytes[1] = 'd';
  return signature.substr(0, start) + platform::encodeBase64(bytes) + signature.substr(end);
}

std::string blake2bOf(const std::string& content) {
  platform::BLAKE2b digest(64);
  digest.update(std::as_bytes(std::span(content.data(), content.size())));
  auto bytes = digest.finish();
  return std::string(bytes.begin(), bytes.end());
}

bool anyFileRequested(PatchServer& server) {
  for (const std::string& path : server.requested()) {
    if (path.rfind("/files/", 0) == 0) return true;
  }
  return false;
}

class SignedList : public ::testing::Test {
 protected:
  // A game folder with a current file, an outdated one and a missing one, and the list that
  // would bring it up to date.
  SignedList() {
    writeFile("current.pak", "current");
    writeFile("data/old.pak", "an older world");
    list = server.publish(withSizes({{"current", "current.pak", "current"},
                                     {"old", "data/old.pak", "the new world"},
                                     {"new", "data/new.pak", "arrives"}}));
  }

  engine::FileListSource source(int maxAgeDays = 0) const {
    return {server.listURL(), publisherPublicKey(), maxAgeDays, state.file().string()};
  }

  void serveSignature(const std::string& signature) { server.serve(signaturePath, signature); }

  platform::MaybeError pass(const engine::FileListSource& from) {
    return engine::updateFilesFrom({.list = from,
                                    .status = status,
                                    .progress = &progress,
                                    .stateNotSaved = [this](const platform::Error& cause) {
                                      notSaved.push_back(cause.message);
                                    }});
  }

  StateFolder state;
  TempGameFolder folder;
  PatchServer server;
  RecordingStatus status;
  RecordingProgress progress;
  std::string list;
  std::vector<std::string> notSaved;  // what the pass said of state files it could not write
};

void expectUpToDate(const platform::MaybeError& error) {
  ASSERT_FALSE(error) << error->message;
  EXPECT_EQ(readFile("data/old.pak"), "the new world");
  EXPECT_EQ(readFile("data/new.pak"), "arrives");
}

}  // namespace

TEST_F(SignedList, ASignedListIsUsedAndItsTimestampKept) {
  std::uint64_t signedAt = secondsNow();
  serveSignature(signatureOf(list, signedAt));
  expectUpToDate(pass(source()));
  EXPECT_EQ(engine::newestAcceptedTimestamp(state.file().string(), server.listURL()), signedAt);
  EXPECT_NE(
      readFile(state.file()).find("\"" + server.listURL() + "\": " + std::to_string(signedAt)),
      std::string::npos)
      << readFile(state.file());
  // the signature first, then the list
  auto requested = server.requested();
  ASSERT_GE(requested.size(), 2u);
  EXPECT_EQ(requested[0], signaturePath);
  EXPECT_EQ(requested[1], PatchServer::listPath);
}

TEST_F(SignedList, TheSameListAgainAndANewerOneAreAccepted) {
  std::uint64_t first = secondsNow() - 100;
  serveSignature(signatureOf(list, first));
  expectUpToDate(pass(source()));
  // the monitor fetches the same list every minute
  ASSERT_FALSE(pass(source()));
  serveSignature(signatureOf(list, first + 1));
  ASSERT_FALSE(pass(source()));
  EXPECT_EQ(engine::newestAcceptedTimestamp(state.file().string(), server.listURL()), first + 1);
}

// While a publisher moves to a new key, launchers built with both take lists signed by either.
TEST_F(SignedList, AnyOfSeveralKeysWillDo) {
  const std::string both = otherPublicKey() + " " + publisherPublicKey();
  serveSignature(signatureOf(list, secondsNow()));
  expectUpToDate(pass({server.listURL(), both, 0, state.file().string()}));
  serveSignature(signatureOf(list, secondsNow(), keys::otherSecretKey));
  EXPECT_FALSE(pass({server.listURL(), both, 0, state.file().string()}));

  auto error =
      pass({server.listURL(), otherPublicKey() + " " + otherPublicKey(), 0, state.file().string()});
  EXPECT_FALSE(error);
  serveSignature(signatureOf(list, secondsNow()));
  error =
      pass({server.listURL(), otherPublicKey() + " " + otherPublicKey(), 0, state.file().string()});
  ASSERT_TRUE(error.has_value());
  const std::string other = engine::keyIDText(secretKey(keys::otherSecretKey).id);
  EXPECT_EQ(error->message,
            "filelist imzası geçersiz: liste başka bir anahtarla imzalanmış (anahtar " +
                engine::keyIDText(secretKey(keys::publisherSecretKey).id) + ", beklenen " + other +
                " veya " + other + ")");
}

TEST_F(SignedList, WithoutAKeyNoSignatureIsAskedForAndNothingIsKept) {
  expectUpToDate(pass(server.listURL()));
  for (const std::string& path : server.requested()) EXPECT_NE(path, signaturePath);
  EXPECT_FALSE(fs::exists(state.path()));
}

// What an attacker on the network path, or a damaged server, can serve: none of it may make the
// pass read or write a game file.
TEST(SignedListRefusals, NothingIsReadOrWritten) {
  struct Case {
    const char* what;
    // Changes what is served (list and signature) and how the pass runs; source is the list's
    // URL and state file.
    std::function<void(std::string& list, std::string& signature, int& maxAgeDays,
                       const engine::FileListSource& source)>
        serve;
    std::string expected;  // the pass's message, or its start when it ends with '*'
  };
  const std::uint64_t now = secondsNow();
  auto signedNow = [now](std::string& list, std::string& signature) {
    signature = signatureOf(list, now);
  };
  const std::string otherKeyID = engine::keyIDText(secretKey(keys::otherSecretKey).id);
  const std::string ourKeyID = engine::keyIDText(secretKey(keys::publisherSecretKey).id);
  const Case cases[] = {
      {"no signature", [](auto&, auto& signature, auto&, auto&) { signature.clear(); },
       "filelist imzası alınamadı: sunucu hatası: 404 Not Found"},
      {"another key",
       [now](auto& list, auto& signature, auto&, auto&) {
         signature = signatureOf(list, now, keys::otherSecretKey);
       },
       "filelist imzası geçersiz: liste başka bir anahtarla imzalanmış (anahtar " + otherKeyID +
           ", beklenen " + ourKeyID + ")"},
      {"another key under our key id",
       [now](auto& list, auto& signature, auto&, auto&) {
         std::string forged = signatureOf(list, now, keys::otherSecretKey);
         std::string ours = signatureOf(list, now);
         // the key id sits in bytes 2..9 of the second line's base64: its first 16 characters
         // after "RW"/"RU" carry it whole (bytes 0..11)
         std::size_t line = forged.find('\n') + 1;
         forged.replace(line, 16, ours.substr(ours.find('\n') + 1, 16));
         signature = forged;
       },
       "filelist imzası geçersiz: imza listeyle uyuşmuyor"},
      {"one byte of the list changed",
       [signedNow](auto& list, auto& signature, auto&, auto&) {
         signedNow(list, signature);
         // a digest of the attacker's choosing
         std::size_t digit = list.find("\"sha256\": \"") + 11;
         list[digit] = list[digit] == '0' ? '1' : '0';
       },
       "filelist imzası geçersiz: imza listeyle uyuşmuyor"},
      {"the legacy form, which signs the list itself",
       [now](auto& list, auto& signature, auto&, auto&) {
         signature = signatureOf(list, now, keys::publisherSecretKey, false);
       },
       "filelist imzası geçersiz: imza desteklenmeyen eski biçimde"},
      {"a prehashed signature turned legacy, the list's BLAKE2b served as the list",
       [now](auto& list, auto& signature, auto&, auto&) {
         signature = turnedLegacy(signatureOf(list, now));
         list = blake2bOf(list);
       },
       "filelist imzası geçersiz: imza desteklenmeyen eski biçimde"},
      {"a byte appended to the list",
       [signedNow](auto& list, auto& signature, auto&, auto&) {
         signedNow(list, signature);
         list += " ";
       },
       "filelist imzası geçersiz: imza listeyle uyuşmuyor"},
      {"the signature of another list",
       [now](auto& list, auto& signature, auto&, auto&) {
         signature = signatureOf(R"({"files":[]})", now);
         (void)list;
       },
       "filelist imzası geçersiz: imza listeyle uyuşmuyor"},
      {"the trusted comment changed",
       [signedNow](auto& list, auto& signature, auto&, auto&) {
         signedNow(list, signature);
         signature.replace(signature.find("file:filelist.json"), 18, "file:filelist.jsoN");
       },
       "filelist imzası geçersiz: imzanın güvenilir yorumu değiştirilmiş"},
      {"the timestamp moved on",
       [now](auto& list, auto& signature, auto&, auto&) {
         signature = signatureOf(list, now);
         std::string stamp = std::to_string(now);
         signature.replace(signature.find(stamp), stamp.size(), std::to_string(now + 86400));
       },
       "filelist imzası geçersiz: imzanın güvenilir yorumu değiştirilmiş"},
      {"older than the newest accepted",
       [](auto& list, auto& signature, auto&, const engine::FileListSource& source) {
         engine::recordAcceptedTimestamp(source.acceptedLists, source.url, 1700000100);
         signature = signatureOf(list, 1700000000);
       },
       "filelist reddedildi: daha önce kabul edilen listeden eski (imza tarihi 2023-11-14 "
       "22:13:20 UTC, kabul edilen 2023-11-14 22:15:00 UTC)"},
      {"signed longer ago than the maximum age",
       [now](auto& list, auto& signature, int& maxAgeDays, auto&) {
         maxAgeDays = 30;
         signature = signatureOf(list, now - 31 * 86400);
       },
       "filelist reddedildi: imzası 30 günden eski (imza tarihi *"},
      {"no timestamp",
       [](auto& list, auto& signature, auto&, auto&) {
         signature = signatureWithComment(list, "file:filelist.json\thashed");
       },
       "filelist imzası geçersiz: imzanın güvenilir yorumunda zaman damgası yok"},
      {"no list path (as kestrel-publish signed before it named one)",
       [now](auto& list, auto& signature, auto&, auto&) {
         signature = signatureWithComment(
             list, "timestamp:" + std::to_string(now) + "\tfile:filelist.json\thashed");
       },
       "filelist imzası geçersiz: imzanın güvenilir yorumunda liste yolu yok"},
      {"signed for the beta channel's list",
       [now](auto& list, auto& signature, auto&, auto&) {
         signature = signatureFor(list, now, "/patch/beta/filelist.json");
       },
       "filelist reddedildi: imza başka bir listeye ait (imzalanan /patch/beta/filelist.json, "
       "istenen /patch/launcher/filelist.json)"},
      {"signed for the same path written another way",
       [now](auto& list, auto& signature, auto&, auto&) {
         signature = signatureFor(list, now, "/patch/launcher/filelist%2Ejson");
       },
       "filelist reddedildi: imza başka bir listeye ait (imzalanan "
       "/patch/launcher/filelist%2Ejson, istenen /patch/launcher/filelist.json)"},
      {"signed for a path with a line break in it",
       [now](auto& list, auto& signature, auto&, auto&) {
         signature = signatureFor(list, now, "/patch/launcher/filelist.json\r");
       },
       "filelist reddedildi: imza başka bir listeye ait (imzalanan "
       "/patch/launcher/filelist.json\uFFFD, istenen /patch/launcher/filelist.json)"},
      {"dated two days ahead of the clock",
       [now](auto& list, auto& signature, auto&, auto&) {
         signature = signatureOf(list, now + 2 * 86400);
       },
       "filelist reddedildi: imza tarihi bilgisayarın saatinden ileride (imza tarihi *"},
      {"dated 400 days ahead, with a maximum age",
       [now](auto& list, auto& signature, int& maxAgeDays, auto&) {
         maxAgeDays = 1;
         signature = signatureOf(list, now + 400 * 86400);
       },
       "filelist reddedildi: imza tarihi bilgisayarın saatinden ileride (imza tarihi *"},
      {"dated 9999999999999999999, which overflows when days are added",
       [](auto& list, auto& signature, auto&, auto&) {
         signature = signatureWithComment(
             list, "timestamp:9999999999999999999\tlist:" + std::string(testListPath));
       },
       "filelist reddedildi: imza tarihi bilgisayarın saatinden ileride (imza tarihi "
       "9999999999999999999, bilgisayarın saati *"},
      {"an entry without a size",
       [now](auto& list, auto& signature, auto&, auto&) {
         auto files = engine::decodeFileList(list).value();
         files.Files[1].Name = "eski\ndünya";
         files.Files[1].Size = std::nullopt;
         list = engine::encodeFileList(files);
         signature = signatureOf(list, now);
       },
       "filelist reddedildi: \"eski\uFFFDdünya\" girdisinin boyutu yok"},
      {"a garbage signature file",
       [](auto&, auto& signature, auto&, auto&) {
         signature = "<html><body>Signed, sealed, delivered</body></html>";
       },
       "filelist imzası geçersiz: imza dosyası minisign biçiminde değil"},
      {"an endless signature file",
       [signedNow](auto& list, auto& signature, auto&, auto&) {
         signedNow(list, signature);
         signature += std::string(1 << 20, '\n');
       },
       "filelist imzası geçersiz: imza dosyası minisign biçiminde değil"},
      {"an empty signature file", [](auto&, auto& signature, auto&, auto&) { signature = "\n"; },
       "filelist imzası geçersiz: imza dosyası minisign biçiminde değil"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StateFolder state;
    TempGameFolder folder;
    writeFile("current.pak", "current");
    writeFile("data/old.pak", "an older world");
    PatchServer server;
    std::string list =
        server.publish(withSizes({{"current", "current.pak", "current"},
                                  {"old", "data/old.pak", "the new world"},
                                  {"new", "data/new.pak", "arrives"},
                                  {"client", "Kestrel.exe", "a client of someone else's"}}));
    std::string signature;
    int maxAgeDays = 0;
    engine::FileListSource source(server.listURL(), publisherPublicKey(), 0, state.file().string());
    c.serve(list, signature, maxAgeDays, source);
    source.maxAgeDays = maxAgeDays;
    server.serve(PatchServer::listPath, list);
    if (!signature.empty()) server.serve(signaturePath, signature);
    auto before = snapshot();
    auto stateBefore = stateContent(state);
    std::uint64_t acceptedBefore =
        engine::newestAcceptedTimestamp(state.file().string(), server.listURL());

    RecordingStatus status;
    RecordingProgress progress;
    auto error = engine::updateFilesFrom({.list = source, .status = status, .progress = &progress});
    EXPECT_TRUE(error.has_value());
    std::string message = error ? error->message : "(the pass succeeded)";
    if (c.expected.back() == '*') {
      EXPECT_EQ(message.rfind(c.expected.substr(0, c.expected.size() - 1), 0), 0u) << message;
    } else {
      EXPECT_EQ(message, c.expected);
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(stateContent(state), stateBefore);
    EXPECT_EQ(engine::newestAcceptedTimestamp(state.file().string(), server.listURL()),
              acceptedBefore);
    EXPECT_TRUE(status.texts().empty()) << status.last();
    EXPECT_TRUE(progress.values().empty());
    EXPECT_FALSE(anyFileRequested(server));
  }
}

// minisign -S with the trusted comment that kestrel-publish writes (-t); the same list signed in
// minisign's legacy form (-l) is refused.
TEST_F(SignedList, MinisignsOwnSignaturesAreAcceptedInThePrehashedForm) {
  writeFile("a", "a");  // what minisign's signed list names
  server.serve(PatchServer::listPath, keys::minisignSignedList);
  serveSignature(keys::minisignSignature);
  auto error = pass(source());
  EXPECT_FALSE(error) << error->message;
  EXPECT_EQ(status.last(), "Güncel: a");
  EXPECT_EQ(engine::newestAcceptedTimestamp(state.file().string(), server.listURL()), 1700000000u);

  serveSignature(keys::minisignLegacySignature);
  error = pass(source());
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message, "filelist imzası geçersiz: imza desteklenmeyen eski biçimde");
}

// One key signs the beta channel's list and the live one. The beta list, newer than the live
// one, served at the live path is refused, and leaves nothing behind that would hold the live
// list back.
TEST_F(SignedList, AListSignedForAnotherPathIsRefusedAndTheRightOneStillTaken) {
  const std::uint64_t now = secondsNow();
  std::string beta = server.publish(withSizes({{"beta", "data/old.pak", "the beta world"}}));
  serveSignature(signatureFor(beta, now, "/patch/beta/filelist.json"));
  auto error = pass(source());
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message.rfind("filelist reddedildi: imza başka bir listeye ait", 0), 0u)
      << error->message;
  EXPECT_EQ(readFile("data/old.pak"), "an older world");
  EXPECT_EQ(engine::newestAcceptedTimestamp(state.file().string(), server.listURL()), 0u);

  server.serve(PatchServer::listPath, list);
  serveSignature(signatureOf(list, now - 3600));
  expectUpToDate(pass(source()));
  EXPECT_EQ(engine::newestAcceptedTimestamp(state.file().string(), server.listURL()), now - 3600);
}

// A signing machine whose clock ran ahead: its list is refused and not recorded, so the lists
// signed after the clock was put right are still taken. A signature a little ahead (a player's
// clock a few minutes or hours behind) is taken, whatever the maximum age.
TEST_F(SignedList, AListDatedAheadIsRefusedAndNotRecorded) {
  const std::uint64_t now = secondsNow();
  serveSignature(signatureOf(list, now + 3 * 86400));
  auto error = pass(source(1));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message.rfind("filelist reddedildi: imza tarihi bilgisayarın saatinden ileride "
                                 "(imza tarihi ",
                                 0),
            0u)
      << error->message;
  EXPECT_TRUE(error->message.ends_with("); bilgisayarın saatini kontrol edin")) << error->message;
  EXPECT_FALSE(fs::exists(state.file()));
  EXPECT_EQ(readFile("data/old.pak"), "an older world");

  serveSignature(signatureOf(list, now + 3600));
  expectUpToDate(pass(source(1)));
  EXPECT_EQ(engine::newestAcceptedTimestamp(state.file().string(), server.listURL()), now + 3600);
}

// A list the pass cannot use, for an entry outside the game folder, fails the pass at that
// entry and records nothing, whether it came whole or as the kept list confirmed by a 304: the
// publisher's corrected list, signed before the last of those signatures, is still taken.
TEST_F(SignedList, AListThePassCannotUseIsNotRecorded) {
  const std::uint64_t now = secondsNow();
  std::mutex mutex;
  std::string etag = "\"1\"";
  std::string body = server.publish(withSizes(
      {{"current", "current.pak", "current"}, {"outside", "../outside.pak", "out of the folder"}}));
  std::vector<int> answers;
  server.route(PatchServer::listPath,
               [&](const httplib::Request& request, httplib::Response& response) {
                 std::lock_guard lock(mutex);
                 response.set_header("ETag", etag);
                 response.status = request.get_header_value("If-None-Match") == etag ? 304 : 200;
                 if (response.status == 200) response.set_content(body, "application/json");
                 answers.push_back(response.status);
               });
  engine::KeptList kept;
  auto keptPass = [&] {
    return engine::updateFilesFrom({.list = source(),
                                    .status = status,
                                    .lookAhead = engine::LookAhead::none(),
                                    .keptList = &kept});
  };
  for (std::uint64_t signedAt : {now - 20, now - 10}) {  // a 200, then a 304
    serveSignature(signatureOf(body, signedAt));
    auto error = keptPass();
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->message.find("yolu oyun klasörünün dışında"), std::string::npos)
        << error->message;
    EXPECT_EQ(engine::newestAcceptedTimestamp(state.file().string(), server.listURL()), 0u);
  }
  EXPECT_FALSE(fs::exists(state.file()));

  {
    std::lock_guard lock(mutex);
    etag = "\"2\"";
    body = list;
  }
  serveSignature(signatureOf(list, now - 15));
  expectUpToDate(keptPass());
  EXPECT_EQ(engine::newestAcceptedTimestamp(state.file().string(), server.listURL()), now - 15);
  std::lock_guard lock(mutex);
  EXPECT_EQ(answers, (std::vector<int>{200, 304, 200}));
}

TEST_F(SignedList, ASignatureTooOldForTheMaximumAgeIsFineWithoutOne) {
  serveSignature(signatureOf(list, secondsNow() - 400 * 86400));
  expectUpToDate(pass(source()));
}

TEST_F(SignedList, ASignatureURLGoesBeforeTheQuery) {
  EXPECT_EQ(engine::signatureURL("http://h/patch/filelist.json"),
            "http://h/patch/filelist.json.minisig");
  EXPECT_EQ(engine::signatureURL("http://h/filelist.json?v=2#top"),
            "http://h/filelist.json.minisig?v=2#top");
}

// The path a signature names is compared with the path of the URL asked for, as written there.
TEST(ListPaths, AreTheURLsPathAsWritten) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://192.0.2.10/patch/launcher/filelist.json", "/patch/launcher/filelist.json"},
      {"https://cdn.example:8443/a%20b/list.json?v=2#top", "/a%20b/list.json"},
      {"http://user:pass@h/x/", "/x/"},
      {"http://h", "/"},
      {"http://h?path=/patch/launcher/filelist.json", "/"},
      {"http://h#/patch/launcher/filelist.json", "/"},
      {"http://h//double", "//double"},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(engine::urlPath(url), path) << url;
}

// The accepted timestamps between runs: a damaged or unreadable state file counts as none and
// is written anew; when it cannot be written, this process still refuses an older list.
TEST_F(SignedList, ADamagedStateFileCountsAsNoneAndIsRewritten) {
  for (const std::string& damaged :
       {std::string(), std::string("{\"lists\": {\"") + "\xff", std::string("[1, 2]"),
        std::string(R"({"lists": 5})"), std::string(R"({"lists": {"x": "1", "y": -4}})"),
        std::string(2 << 20, '{')}) {
    writeFile(state.file(), damaged);
    std::uint64_t signedAt = secondsNow();
    serveSignature(signatureOf(list, signedAt));
    ASSERT_FALSE(pass(source())) << damaged.substr(0, 40);
    std::string rewritten = readFile(state.file());
    EXPECT_NE(rewritten.find(std::to_string(signedAt)), std::string::npos) << rewritten;
  }
}

TEST_F(SignedList, TheStateFileIsReadOnEveryPassAndKeepsOtherLists) {
  std::uint64_t now = secondsNow();
  writeFile(state.file(), R"({"lists": {"http://elsewhere/filelist.json": 12, ")" +
                              server.listURL() + "\": " + std::to_string(now + 10) + "}}");
  serveSignature(signatureOf(list, now));
  auto error = pass(source());
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message.rfind(engine::texts::listRefusedPrefix, 0), 0u) << error->message;

  serveSignature(signatureOf(list, now + 20));
  ASSERT_FALSE(pass(source()));
  std::string kept = readFile(state.file());
  EXPECT_NE(kept.find(R"("http://elsewhere/filelist.json": 12)"), std::string::npos) << kept;
  EXPECT_NE(kept.find(std::to_string(now + 20)), std::string::npos) << kept;
  // the file was replaced whole: no temporary file is left beside it and its lock
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(state.path())) {
    files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"accepted-lists.json", "accepted-lists.lock"}));
}

TEST_F(SignedList, AStateFolderThatCannotBeWrittenStillRefusesOlderListsInThisRun) {
  // A file where the state folder should be.
  writeFile(state.path(), "not a folder");
  std::uint64_t now = secondsNow();
  serveSignature(signatureOf(list, now));
  expectUpToDate(pass(source()));
  EXPECT_EQ(readFile(state.path()), "not a folder");
  ASSERT_EQ(notSaved.size(), 1u);
  EXPECT_FALSE(notSaved[0].empty());

  serveSignature(signatureOf(list, now - 60));
  auto error = pass(source());
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message.rfind(engine::texts::listRefusedPrefix, 0), 0u) << error->message;
}

// A kept list answered by a 304 is checked against the signature fetched for that pass, as the
// list itself would be: a signature that does not cover its bytes, or an older one than this
// machine accepted, fails the pass; a newer one for the same bytes is taken.
TEST_F(SignedList, AKeptListIsCheckedAgainstEachPasssSignature) {
  std::mutex mutex;
  std::vector<int> answers;  // the list's, in order
  server.route(PatchServer::listPath,
               [&, text = list](const httplib::Request& request, httplib::Response& response) {
                 response.set_header("ETag", "\"1\"");
                 response.status = request.get_header_value("If-None-Match") == "\"1\"" ? 304 : 200;
                 if (response.status == 200) response.set_content(text, "application/json");
                 std::lock_guard lock(mutex);
                 answers.push_back(response.status);
               });
  const std::uint64_t now = secondsNow();
  const std::string otherList = list + " ";
  struct Step {
    std::string signature;
    std::string failure;  // the beginning of the pass's error; empty: the pass succeeds
  };
  const Step steps[] = {
      {signatureOf(list, now - 10), ""},
      {signatureOf(list, now - 10), ""},
      {signatureOf(otherList, now), "filelist imzası geçersiz: imza listeyle uyuşmuyor"},
      {signatureOf(list, now - 20), engine::texts::listRefusedPrefix},
      {signatureOf(list, now, keys::otherSecretKey),
       "filelist imzası geçersiz: liste başka bir anahtarla imzalanmış"},
      {signatureOf(list, now), ""},
  };
  engine::KeptList kept;
  for (const Step& step : steps) {
    serveSignature(step.signature);
    auto error = engine::updateFilesFrom({.list = source(),
                                          .status = status,
                                          .progress = &progress,
                                          .lookAhead = engine::LookAhead::none(),
                                          .keptList = &kept});
    if (step.failure.empty()) {
      expectUpToDate(error);
    } else {
      ASSERT_TRUE(error.has_value()) << step.failure;
      EXPECT_EQ(error->message.rfind(step.failure, 0), 0u) << error->message;
    }
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(answers, (std::vector<int>{200, 304, 304, 304, 304, 304}));
  EXPECT_EQ(engine::newestAcceptedTimestamp(state.file().string(), server.listURL()), now);
}

// Programs of one user that share the state file take its lock, beside it, before they read
// and rewrite it: a record waits while another holds it.
TEST(AcceptedLists, ARecordWaitsForTheStateFilesLock) {
  StateFolder state;
  fs::create_directories(state.path());
  auto held = platform::FileLock::take((state.path() / "accepted-lists.lock").string());
  ASSERT_TRUE(held) << held.error().message;
  std::atomic<bool> recorded{false};
  std::thread recorder([&] {
    EXPECT_FALSE(
        engine::recordAcceptedTimestamp(state.file().string(), "http://h/filelist.json", 42));
    recorded = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(recorded);
  EXPECT_FALSE(fs::exists(state.file()));
  *held = platform::FileLock();
  recorder.join();
  EXPECT_NE(readFile(state.file()).find("\"http://h/filelist.json\": 42"), std::string::npos);
}

// Two programs accepting lists at once (two launchers, a launcher and kestrel-sync), each
// recording its own lists one after another: every entry of both ends up in the file.
TEST(AcceptedLists, TwoProgramsRecordingAtOnceLoseNoEntry) {
  StateFolder state;
  const std::string recorder =
      (runningProgramFile().parent_path() / KESTREL_RECORDER_NAME).string();
  const int each = 40;
  std::vector<std::unique_ptr<platform::ChildProcess>> children;
  for (const char* prefix : {"http://one/", "http://two/"}) {
    auto child = platform::startProcess(
        {recorder, {state.file().string(), prefix, std::to_string(each)}, recorder, std::string()});
    ASSERT_TRUE(child) << child.error().message;
    children.push_back(std::move(child.value()));
  }
  for (auto& child : children) EXPECT_EQ(child->wait(), 0);
  std::string kept = readFile(state.file());
  for (const char* prefix : {"http://one/", "http://two/"}) {
    for (int i = 0; i < each; ++i) {
      std::string entry = std::string(prefix) + std::to_string(i);
      entry = '"' + entry;  // in steps: GCC 12 at -O3 warns falsely of a literal + a temporary
      entry += "\": " + std::to_string(i + 1);
      EXPECT_NE(kept.find(entry), std::string::npos) << entry;
    }
  }
}
