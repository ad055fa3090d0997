#pragma once

// Every text a player sees, in the one place it is written: the windows' words, the status
// line's, and the errors the engine gives them. The engine, the windows, kestrel-sync and the
// tests take them from here, so that a word changed here is changed everywhere at once.
//
// Texts with a part that varies are functions that return the whole text; the fixed part is a
// constant beside it, for the code and the tests that look for it at the start of a line. The
// texts are Turkish, in UTF-8, and exact: tests/unit/texts_test.cpp holds every one of them
// spelt out, and fails on any change to a byte.
//
// Nothing here but the standard library: the table has no other dependency.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace engine::texts {

namespace detail {
inline std::string joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) text += part;
  return text;
}
}  // namespace detail

// ---- The start window ----
// Its title, its heading, and the title of the message box that says why no window came.
inline constexpr char launcherName[] = "Kestrelmoor Launcher";
inline constexpr char startButton[] = "Oyunu Başlat";
inline constexpr char siteButton[] = "Site";

// A launcher that cannot show a window says why (on standard error and in a message box).
inline constexpr char noWindowingSystem[] =
    "Kestrelmoor Launcher açılamadı: pencere sistemi başlatılamadı.";
inline constexpr char noOpenGL21[] =
    "Kestrelmoor Launcher açılamadı: ekran kartı sürücüsü OpenGL 2.1 desteklemiyor.";
inline constexpr char noWindowMade[] = "Kestrelmoor Launcher açılamadı: pencere oluşturulamadı.";

// The web site opener's line on standard output when the site cannot be opened.
inline constexpr char siteNotOpenedPrefix[] = "Site açılamadı: ";
inline std::string siteNotOpened(std::string_view reason) {
  return detail::joined({siteNotOpenedPrefix, reason});
}

// ---- The update window ----
inline constexpr char updateWindowTitle[] = "Kestrelmoor güncelleyici";
inline constexpr char updateHeading[] = "Kestrelmoor Güncelleyici";
inline constexpr char firstStatus[] = "Dosyalar kontrol ediliyor...";
inline constexpr char playButton[] = "Oyna";

// ---- The status line: a pass, its outcome, the monitor, the game ----
inline constexpr char checkingPrefix[] = "Kontrol ediliyor: ";
inline constexpr char currentPrefix[] = "Güncel: ";
inline constexpr char downloadingPrefix[] = "İndiriliyor: ";
inline std::string checking(std::string_view entry) {
  return detail::joined({checkingPrefix, entry});
}
inline std::string current(std::string_view entry) {
  return detail::joined({currentPrefix, entry});
}
inline std::string downloading(std::string_view entry) {
  return detail::joined({downloadingPrefix, entry});
}

// The check run's (and kestrel-sync's) last line.
inline constexpr char allCurrent[] = "Güncel! Oyuna hazırsın.";
inline constexpr char failedPrefix[] = "Hata: ";
inline std::string failed(std::string_view reason) {
  return detail::joined({failedPrefix, reason});
}

// The integrity monitor's line after each of its passes.
inline constexpr char integrityProblemPrefix[] = "Dosya bütünlüğü sorunu: ";
inline constexpr char integrityChecked[] = "Dosya bütünlüğü kontrol edildi.";
inline std::string integrityProblem(std::string_view reason) {
  return detail::joined({integrityProblemPrefix, reason});
}

inline constexpr char gameNotStartedPrefix[] = "Oyun başlatılamadı: ";
inline std::string gameNotStarted(std::string_view reason) {
  return detail::joined({gameNotStartedPrefix, reason});
}

// ---- A pass's errors: the list ----
// Prefixes put before a cause as "prefix: cause" (platform::wrapError).
inline constexpr char listNotFetched[] = "filelist alınamadı";
inline constexpr char listJSONError[] = "filelist JSON hatası";

inline constexpr char listRefusedPrefix[] = "filelist reddedildi: ";
inline std::string listRefused(std::string_view reason) {
  return detail::joined({listRefusedPrefix, reason});
}
// A signed list with an entry that gives no size.
inline std::string entryWithoutSize(std::string_view entry) {
  return detail::joined({listRefusedPrefix, "\"", entry, "\" girdisinin boyutu yok"});
}

// ---- A pass's errors: the list's signature ----
inline constexpr char signatureNotFetched[] = "filelist imzası alınamadı";  // "prefix: cause"
inline constexpr char signatureInvalidPrefix[] = "filelist imzası geçersiz: ";
inline std::string signatureInvalid(std::string_view reason) {
  return detail::joined({signatureInvalidPrefix, reason});
}
// The reasons of an invalid signature (after signatureInvalidPrefix).
inline std::string publicKeyUnreadable(std::string_view reason) {
  return detail::joined({"genel anahtar okunamadı (", reason, ")"});
}
inline constexpr char legacySignature[] = "imza desteklenmeyen eski biçimde";
inline constexpr char notMinisignSignature[] = "imza dosyası minisign biçiminde değil";
inline constexpr char unknownSignatureAlgorithm[] = "imza bilinmeyen bir algoritmayla yapılmış";
// The key ids expected, one after the other with keyAlternative between them.
inline constexpr char keyAlternative[] = " veya ";
inline std::string signedByOtherKey(std::string_view keyID, std::string_view expected) {
  return detail::joined(
      {"liste başka bir anahtarla imzalanmış (anahtar ", keyID, ", beklenen ", expected, ")"});
}
inline constexpr char signatureMismatch[] = "imza listeyle uyuşmuyor";
inline constexpr char trustedCommentChanged[] = "imzanın güvenilir yorumu değiştirilmiş";
inline constexpr char noTimestamp[] = "imzanın güvenilir yorumunda zaman damgası yok";
inline constexpr char noListPath[] = "imzanın güvenilir yorumunda liste yolu yok";
// The reasons of a refused list (after listRefusedPrefix); times as "2026-03-01 14:05:09 UTC".
inline std::string signedForOtherList(std::string_view signedPath, std::string_view askedPath) {
  return detail::joined(
      {"imza başka bir listeye ait (imzalanan ", signedPath, ", istenen ", askedPath, ")"});
}
inline std::string signedAheadOfClock(std::string_view signedAt, std::string_view clock) {
  return detail::joined({"imza tarihi bilgisayarın saatinden ileride (imza tarihi ", signedAt,
                         ", bilgisayarın saati ", clock, "); bilgisayarın saatini kontrol edin"});
}
inline std::string olderThanAccepted(std::string_view signedAt, std::string_view accepted) {
  return detail::joined({"daha önce kabul edilen listeden eski (imza tarihi ", signedAt,
                         ", kabul edilen ", accepted, ")"});
}
inline std::string signatureTooOld(int maxAgeDays, std::string_view signedAt) {
  return detail::joined(
      {"imzası ", std::to_string(maxAgeDays), " günden eski (imza tarihi ", signedAt, ")"});
}

// ---- A pass's errors: an entry ----
// "indirme hatası (name): cause", every error of one entry.
inline std::string entryFailed(std::string_view entry, std::string_view cause) {
  return detail::joined({"indirme hatası (", entry, "): ", cause});
}
inline std::string outsideGameFolder(std::string_view path) {
  return detail::joined({"\"", path, "\" yolu oyun klasörünün dışında"});
}
inline constexpr char nothingDownloaded[] = "dosya indirilemedi (0 byte yazıldı)";
// What the pass says when a download does not give the listed file: its digest differs, or its
// part is no longer only what was written to it.
inline constexpr char notTheListedFile[] = "yazılan dosyanın SHA-256 özeti listedekiyle uyuşmuyor";
inline constexpr char serverErrorPrefix[] = "sunucu hatası: ";
inline std::string serverError(std::string_view status) {
  return detail::joined({serverErrorPrefix, status});
}
// Prefixes put before a cause as "prefix: cause" (platform::wrapError).
inline constexpr char downloadError[] = "indirme hatası";
inline constexpr char writeError[] = "yazma hatası";
inline constexpr char fileNotCreated[] = "dosya oluşturulamadı";
inline constexpr char folderNotCreated[] = "klasör oluşturulamadı";
// An answer that goes on past the size the list gives.
inline std::string answerTooLarge(std::uint64_t listedSize) {
  return detail::joined(
      {writeError, ": yanıt listedeki boyutu (", std::to_string(listedSize), " byte) aşıyor"});
}

}  // namespace engine::texts
