// The picture widget's file handling and the theme font's letters; neither needs a window.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "png_file.h"
#include "toolkit/internal/fonts.h"
#include "toolkit/widgets.h"

namespace {

toolkit::Metrics anyMetrics() {
  return toolkit::Metrics(1, [](std::string_view, float, bool) { return 0.0f; });
}

class PictureFile : public testing::Test {
 protected:
  std::string path = testing::TempDir() + "toolkit_picture_" +
                     testing::UnitTest::GetInstance()->current_test_info()->name() + ".png";
  toolkit::Picture picture{path};

  void TearDown() override { std::remove(path.c_str()); }

  // Lays the picture out and returns what it wrote to standard error.
  std::string layOut() {
    testing::internal::CaptureStderr();
    picture.layout({0, 0, 100, 50}, anyMetrics());
    return testing::internal::GetCapturedStderr();
  }

  void writeGarbage() { std::ofstream(path, std::ios::binary) << "not a picture at all"; }
};

TEST_F(PictureFile, MissingIsReportedOnceAndRetriedUntilItAppears) {
  std::string first = layOut();
  EXPECT_FALSE(picture.loaded());
  EXPECT_NE(first.find(path), std::string::npos) << first;
  EXPECT_EQ(layOut(), "");  // the same failure again: retried, not reported again

  ASSERT_TRUE(toolkit_test::writePNG(path, toolkit_test::solidImage(3, 2, {10, 20, 30, 255})));
  EXPECT_EQ(layOut(), "");
  ASSERT_TRUE(picture.loaded());
  EXPECT_EQ(picture.image()->width, 3);
  EXPECT_EQ(picture.image()->height, 2);
  EXPECT_EQ(picture.image()->rgba[0], 10);
  EXPECT_EQ(picture.rect(), (toolkit::Rect{0, 0, 100, 50}));
}

TEST_F(PictureFile, CorruptIsReportedAsUndecodable) {
  writeGarbage();
  std::string report = layOut();
  EXPECT_FALSE(picture.loaded());
  EXPECT_NE(report.find("decode"), std::string::npos) << report;
}

TEST_F(PictureFile, IsKeptOnceDecoded) {
  ASSERT_TRUE(toolkit_test::writePNG(path, toolkit_test::solidImage(4, 4, {1, 2, 3, 255})));
  layOut();
  ASSERT_TRUE(picture.loaded());
  writeGarbage();  // a later layout must not read the file again
  EXPECT_EQ(layOut(), "");
  EXPECT_TRUE(picture.loaded());
  EXPECT_EQ(picture.image()->width, 4);
}

// Every text the launcher shows, with each Turkish letter it uses.
const char* const launcherTexts[] = {
    "Kestrelmoor Launcher",
    "Oyunu Başlat",
    "Site",
    "Kestrelmoor güncelleyici",
    "Kestrelmoor Güncelleyici",
    "Dosyalar kontrol ediliyor...",
    "Güncel! Oyuna hazırsın.",
    "Oyna",
    "Dosya bütünlüğü kontrol edildi.",
    "İndiriliyor: ",
    "Kontrol ediliyor: ",
    "Hata: ",
    "ş Ş ı İ ğ Ğ ü Ü ö Ö ç Ç 100%",
};

TEST(ThemeFont, DrawsEveryLetterOfTheLauncherRegularAndBold) {
  for (bool bold : {false, true}) {
    for (const char* text : launcherTexts) {
      EXPECT_TRUE(toolkit::internal::missingLetters(text, bold).empty())
          << text << (bold ? " (bold)" : "");
    }
  }
}

TEST(ThemeFont, ReportsLettersOutsideItsRanges) {
  // Not in the atlas ranges: would be drawn as the fallback glyph.
  EXPECT_EQ(toolkit::internal::missingLetters("a\u4E2Db", false), std::vector<char32_t>{0x4E2D});
}

}  // namespace
