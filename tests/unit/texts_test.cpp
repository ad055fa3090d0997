// The table of player-visible texts against the words it must hold, spelt out here byte for
// byte: a text changed by accident in engine/texts.h fails here, whichever code uses it. The
// texts with a varying part are composed with sample values, so that the fixed words around
// them, their order and their spacing are checked too.

#include "engine/texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace texts = engine::texts;

struct Golden {
  const char* name;
  std::string table;  // what the table gives
  std::string words;  // what it must give
};

std::vector<Golden> goldenList() {
  return {
      // The start window.
      {"launcherName", texts::launcherName, "Kestrelmoor Launcher"},
      {"startButton", texts::startButton, "Oyunu Başlat"},
      {"siteButton", texts::siteButton, "Site"},
      {"noWindowingSystem", texts::noWindowingSystem,
       "Kestrelmoor Launcher açılamadı: pencere sistemi başlatılamadı."},
      {"noOpenGL21", texts::noOpenGL21,
       "Kestrelmoor Launcher açılamadı: ekran kartı sürücüsü "
       "OpenGL 2.1 desteklemiyor."},
      {"noWindowMade", texts::noWindowMade,
       "Kestrelmoor Launcher açılamadı: pencere oluşturulamadı."},
      {"siteNotOpenedPrefix", texts::siteNotOpenedPrefix, "Site açılamadı: "},
      {"siteNotOpened", texts::siteNotOpened("no handler"), "Site açılamadı: no handler"},
      // The update window.
      {"updateWindowTitle", texts::updateWindowTitle, "Kestrelmoor güncelleyici"},
      {"updateHeading", texts::updateHeading, "Kestrelmoor Güncelleyici"},
      {"firstStatus", texts::firstStatus, "Dosyalar kontrol ediliyor..."},
      {"playButton", texts::playButton, "Oyna"},
      // The status line.
      {"checkingPrefix", texts::checkingPrefix, "Kontrol ediliyor: "},
      {"checking", texts::checking("oyun verisi"), "Kontrol ediliyor: oyun verisi"},
      {"currentPrefix", texts::currentPrefix, "Güncel: "},
      {"current", texts::current("a"), "Güncel: a"},
      {"downloadingPrefix", texts::downloadingPrefix, "İndiriliyor: "},
      {"downloading", texts::downloading("b"), "İndiriliyor: b"},
      {"allCurrent", texts::allCurrent, "Güncel! Oyuna hazırsın."},
      {"failedPrefix", texts::failedPrefix, "Hata: "},
      {"failed", texts::failed("x: y"), "Hata: x: y"},
      {"integrityProblemPrefix", texts::integrityProblemPrefix, "Dosya bütünlüğü sorunu: "},
      {"integrityProblem", texts::integrityProblem("z"), "Dosya bütünlüğü sorunu: z"},
      {"integrityChecked", texts::integrityChecked, "Dosya bütünlüğü kontrol edildi."},
      {"gameNotStartedPrefix", texts::gameNotStartedPrefix, "Oyun başlatılamadı: "},
      {"gameNotStarted", texts::gameNotStarted("fork/exec ./Kestrel.exe: gone"),
       "Oyun başlatılamadı: fork/exec ./Kestrel.exe: gone"},
      // The list.
      {"listNotFetched", texts::listNotFetched, "filelist alınamadı"},
      {"listJSONError", texts::listJSONError, "filelist JSON hatası"},
      {"listRefusedPrefix", texts::listRefusedPrefix, "filelist reddedildi: "},
      {"listRefused", texts::listRefused("r"), "filelist reddedildi: r"},
      {"entryWithoutSize", texts::entryWithoutSize("eski dünya"),
       "filelist reddedildi: \"eski dünya\" girdisinin boyutu yok"},
      // The list's signature.
      {"signatureNotFetched", texts::signatureNotFetched, "filelist imzası alınamadı"},
      {"signatureInvalidPrefix", texts::signatureInvalidPrefix, "filelist imzası geçersiz: "},
      {"signatureInvalid", texts::signatureInvalid("c"), "filelist imzası geçersiz: c"},
      {"publicKeyUnreadable", texts::publicKeyUnreadable("bad key"),
       "genel anahtar okunamadı (bad key)"},
      {"legacySignature", texts::legacySignature, "imza desteklenmeyen eski biçimde"},
      {"notMinisignSignature", texts::notMinisignSignature,
       "imza dosyası minisign biçiminde değil"},
      {"unknownSignatureAlgorithm", texts::unknownSignatureAlgorithm,
       "imza bilinmeyen bir algoritmayla yapılmış"},
      {"keyAlternative", texts::keyAlternative, " veya "},
      {"signedByOtherKey", texts::signedByOtherKey("AB", "CD veya EF"),
       "liste başka bir anahtarla imzalanmış (anahtar AB, beklenen CD veya EF)"},
      {"signatureMismatch", texts::signatureMismatch, "imza listeyle uyuşmuyor"},
      {"trustedCommentChanged", texts::trustedCommentChanged,
       "imzanın güvenilir yorumu değiştirilmiş"},
      {"noTimestamp", texts::noTimestamp, "imzanın güvenilir yorumunda zaman damgası yok"},
      {"noListPath", texts::noListPath, "imzanın güvenilir yorumunda liste yolu yok"},
      {"signedForOtherList", texts::signedForOtherList("/patch/beta/filelist.json", "/p/f.json"),
       "imza başka bir listeye ait (imzalanan /patch/beta/filelist.json, istenen /p/f.json)"},
      {"signedAheadOfClock", texts::signedAheadOfClock("T1", "T2"),
       "imza tarihi bilgisayarın saatinden ileride (imza tarihi T1, bilgisayarın saati "
       "T2); bilgisayarın saatini kontrol edin"},
      {"olderThanAccepted", texts::olderThanAccepted("T1", "T2"),
       "daha önce kabul edilen listeden eski (imza tarihi T1, kabul edilen T2)"},
      {"signatureTooOld", texts::signatureTooOld(30, "T1"),
       "imzası 30 günden eski (imza tarihi T1)"},
      // An entry.
      {"entryFailed", texts::entryFailed("data.pak", "sunucu hatası: 404 Not Found"),
       "indirme hatası (data.pak): sunucu hatası: 404 Not Found"},
      {"outsideGameFolder", texts::outsideGameFolder("../outside.pak"),
       "\"../outside.pak\" yolu oyun klasörünün dışında"},
      {"nothingDownloaded", texts::nothingDownloaded, "dosya indirilemedi (0 byte yazıldı)"},
      {"notTheListedFile", texts::notTheListedFile,
       "yazılan dosyanın SHA-256 özeti listedekiyle uyuşmuyor"},
      {"serverErrorPrefix", texts::serverErrorPrefix, "sunucu hatası: "},
      {"serverError", texts::serverError("404 Not Found"), "sunucu hatası: 404 Not Found"},
      {"downloadError", texts::downloadError, "indirme hatası"},
      {"writeError", texts::writeError, "yazma hatası"},
      {"fileNotCreated", texts::fileNotCreated, "dosya oluşturulamadı"},
      {"folderNotCreated", texts::folderNotCreated, "klasör oluşturulamadı"},
      {"answerTooLarge", texts::answerTooLarge(18446744073709551615u),
       "yazma hatası: yanıt listedeki boyutu (18446744073709551615 byte) aşıyor"},
  };
}

// Every entry, one line each with its bytes in hex when they differ, so that a failure shows
// which text moved and where.
std::string hex(const std::string& text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(PlayerTexts, TheTableHoldsEveryTextByteForByte) {
  for (const Golden& golden : goldenList()) {
    EXPECT_EQ(golden.table, golden.words)
        << golden.name << "\n  table: " << hex(golden.table) << "\n  words: " << hex(golden.words);
  }
}

// The letters as bytes: both lists above could be saved in another encoding (Latin-5, a
// decomposed İ) and still agree with each other.
TEST(PlayerTexts, TheTableIsUTF8InPrecomposedLetters) {
  EXPECT_EQ(std::string(texts::downloadingPrefix).substr(0, 2), "\xC4\xB0");  // İ, U+0130
  EXPECT_EQ(std::string(texts::startButton), "Oyunu Ba\xC5\x9Flat");          // ş, U+015F
}

}  // namespace
