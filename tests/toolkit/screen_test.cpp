// What real windows show: screenshots of both launcher window kinds, pictures that are missing,
// broken or late, Turkish letters, and a window that grows with its content.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "gui_test_support.h"
#include "launcher/gui/start_window.h"
#include "launcher/gui/update_window.h"
#include "png_file.h"
#include "settings/settings.h"
#include "tests/support/temp_folder.h"
#include "toolkit/containers.h"
#include "toolkit/theme.h"
#include "toolkit/widgets.h"

namespace {

using toolkit::Color;
using toolkit::Image;
using toolkit::Rect;
using toolkit::Size;
using toolkit_test::GuiTest;

// Checks take a pixel near this colour for bare picture, so whatever is drawn over it has to
// differ by more than their tolerance.
const Color pictureColor{180, 30, 120, 255};

Color pixel(const Image& image, int x, int y) {
  const std::uint8_t* p =
      &image.rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                   static_cast<std::size_t>(x)) *
                  4];
  return {p[0], p[1], p[2], p[3]};
}

// The largest difference in a single channel, not a sum; alpha is ignored. (180, 30, 120) and (70,
// 131, 197) are 110 apart.
int distance(Color a, Color b) {
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

bool near(Color a, Color b, int tolerance = 2) {
  return distance(a, b) <= tolerance;
}

// The longest text, "(255, 255, 255)", takes 16 bytes with its terminator.
std::string describe(Color c) {
  char text[32];
  std::snprintf(text, sizeof text, "(%d, %d, %d)", c.r, c.g, c.b);
  return text;
}

// Rows and columns of the pixels in area that differ from ground.
struct Ink {
  // Both ends are inclusive, and -1 stands for no ink found yet.
  int top = -1, bottom = -1, left = -1, right = -1;
  bool any() const { return top >= 0; }
};

// The right and bottom edges of area are exclusive, and area must lie within the image. The
// tolerance of 24 leaves out the faintest edge pixels of a letter.
Ink inkIn(const Image& image, const Rect& area, Color ground) {
  Ink ink;
  for (int y = static_cast<int>(area.y); y < static_cast<int>(area.bottom()); ++y) {
    for (int x = static_cast<int>(area.x); x < static_cast<int>(area.right()); ++x) {
      if (near(pixel(image, x, y), ground, 24)) continue;
      // The first hit sets all four sides; otherwise std::min would hold top and left at -1.
      if (!ink.any()) ink = {y, y, x, x};
      ink.top = std::min(ink.top, y);
      ink.bottom = std::max(ink.bottom, y);
      ink.left = std::min(ink.left, x);
      ink.right = std::max(ink.right, x);
    }
  }
  return ink;
}

// Screenshots are kept for a person to look at, beside the test program (its folder is the
// current one when it starts; each test then works in a game folder of its own).
const std::filesystem::path screenshots = std::filesystem::current_path() / "screenshots";

// The result of the write is ignored: a screenshot that can't be saved does not fail the test.
void keep(const Image& image, const std::string& name) {
  std::filesystem::create_directories(screenshots);
  toolkit_test::writePNG((screenshots / (name + ".png")).string(), image);
}

class Screen : public GuiTest {
 protected:
  // The launcher's windows read their picture from the game folder.
  testing_support::TempGameFolder gameFolder;
  std::string picturePath = settings::backgroundPicture;

  // Has to run before the layout that is expected to find the picture. A failed assertion leaves
  // only this helper, not the calling test.
  void writePicture() {
    ASSERT_TRUE(
        toolkit_test::writePNG(picturePath, toolkit_test::solidImage(64, 48, pictureColor)));
  }

  // Checks take their coordinates from the screenshot and the layout rather than from units,
  // because the window's scale also has a say.
  std::shared_ptr<toolkit::Window> show(const std::string& title,
                                        std::shared_ptr<toolkit::Widget> content, Size units) {
    auto window = app.newWindow(title);
    window->resize(units.width, units.height);
    window->setContent(std::move(content));
    window->show();
    return window;
  }

  Image screenshot(toolkit::Window& window) {
    return onMain([&] { return window.screenshot(); });
  }

  // Only the spacing is asked of these metrics, so they get no function for measuring text.
  float spacing(toolkit::Window& window) {
    return toolkit::Metrics(onMain([&] { return window.scale(); }), nullptr).spacing();
  }

  // The picture covers exactly the area inside the inset; the inset shows the background.
  void expectPictureFillsInsetArea(const Image& shot, int inset) {
    // Last column and row still inside the inset: with a width of 700 and an inset of 10 that is
    // 689, leaving 690 to 699 as the margin.
    int right = shot.width - inset - 1;
    int bottom = shot.height - inset - 1;
    // The four corners of the picture stand for the whole area.
    for (auto [x, y] :
         {std::pair{inset, inset}, {right, inset}, {inset, bottom}, {right, bottom}}) {
      EXPECT_TRUE(near(pixel(shot, x, y), pictureColor))
          << "at " << x << "," << y << ": " << describe(pixel(shot, x, y));
    }
    // One pixel beyond the left, right and top edges, so a picture drawn even slightly too large
    // is noticed.
    for (auto [x, y] : {std::pair{inset - 1, inset}, {right + 1, bottom}, {inset, inset - 1}}) {
      EXPECT_FALSE(near(pixel(shot, x, y), pictureColor)) << "at " << x << "," << y;
    }
  }

  // Column centred in the inset area, to the pixel (odd remainders go right and down).
  static void expectCentred(const Rect& column, const Image& shot, float inset) {
    float left = column.x - inset;
    float right = static_cast<float>(shot.width) - inset - column.right();
    float top = column.y - inset;
    float below = static_cast<float>(shot.height) - inset - column.bottom();
    EXPECT_LE(std::abs(left - right), 1) << left << " vs " << right;
    EXPECT_LE(std::abs(top - below), 1) << top << " vs " << below;
  }

  // A button face covers its whole layout rectangle and nothing beside it.
  static void expectButtonAt(const Image& shot, const Rect& button) {
    // Halfway down the button, the third pixel inside each edge must be face and the second pixel
    // outside must be picture. This needs bare picture on both sides of the button.
    int y = static_cast<int>(button.y + button.height / 2);
    EXPECT_FALSE(near(pixel(shot, static_cast<int>(button.x) + 2, y), pictureColor));
    EXPECT_FALSE(near(pixel(shot, static_cast<int>(button.right()) - 3, y), pictureColor));
    EXPECT_TRUE(near(pixel(shot, static_cast<int>(button.x) - 2, y), pictureColor));
    EXPECT_TRUE(near(pixel(shot, static_cast<int>(button.right()) + 1, y), pictureColor));
  }
};

TEST_F(Screen, StartWindowStretchesThePictureAndCentresTheColumn) {
  writePicture();
  auto content = launcher::startWindowContent([] {}, [] {});
  auto window = show("Kestrelmoor Launcher", content.root, {700, 500});
  runWith([&] {
    Image shot = screenshot(*window);
    keep(shot, "start-window");
    float inset = spacing(*window);
    ASSERT_EQ(shot.width, static_cast<int>(onMain([&] { return window->size(); }).width));
    expectPictureFillsInsetArea(shot, static_cast<int>(inset));
    Rect column = onMain([&] { return content.column->rect(); });
    expectCentred(column, shot, inset);
    Rect start = onMain([&] { return content.start->rect(); });
    Rect site = onMain([&] { return content.site->rect(); });
    EXPECT_EQ(start.width, column.width);
    EXPECT_EQ(site.width, column.width);
    expectButtonAt(shot, start);
    expectButtonAt(shot, site);
    // The heading's letters sit in the middle of the column.
    Ink heading = inkIn(shot, onMain([&] { return content.heading->rect(); }), pictureColor);
    ASSERT_TRUE(heading.any());
    EXPECT_LE(std::abs(static_cast<float>(heading.left + heading.right) / 2.0f -
                       (column.x + column.width / 2)),
              2);
    // Nothing is drawn for the spacer: the picture shows below the site button.
    Rect spacer = onMain([&] { return content.spacer->rect(); });
    EXPECT_FALSE(inkIn(shot, spacer, pictureColor).any());
  });
}

TEST_F(Screen, UpdateWindowShowsTitleStatusProgressAndPlay) {
  writePicture();
  auto content = launcher::updateWindowContent([](engine::StatusLine&) {});
  content.progress->setValue(2.0 / 3);
  auto window = show("Kestrelmoor güncelleyici", content.root, {700, 500});
  runWith([&] {
    Image shot = screenshot(*window);
    keep(shot, "update-window");
    float inset = spacing(*window);
    expectPictureFillsInsetArea(shot, static_cast<int>(inset));
    Rect column = onMain([&] { return content.column->rect(); });
    expectCentred(column, shot, inset);
    expectButtonAt(shot, onMain([&] { return content.play->rect(); }));

    // The title's colour is premultiplied: 155/255 of (0, 197, 247) over the picture.
    Rect title = onMain([&] { return content.title->rect(); });
    EXPECT_EQ(title.x, column.x);
    Color strongest = pictureColor;
    for (int y = static_cast<int>(title.y); y < static_cast<int>(title.bottom()); ++y) {
      for (int x = static_cast<int>(title.x); x < static_cast<int>(title.right()); ++x) {
        if (distance(pixel(shot, x, y), pictureColor) > distance(strongest, pictureColor)) {
          strongest = pixel(shot, x, y);
        }
      }
    }
    auto blend = [](int over, int under) { return (over * 155 + under * 100) / 255; };
    Color expected{static_cast<std::uint8_t>(blend(0, pictureColor.r)),
                   static_cast<std::uint8_t>(blend(197, pictureColor.g)),
                   static_cast<std::uint8_t>(blend(247, pictureColor.b)), 255};
    EXPECT_TRUE(near(strongest, expected, 8))
        << describe(strongest) << " vs " << describe(expected);

    EXPECT_TRUE(inkIn(shot, onMain([&] { return content.status->rect(); }), pictureColor).any());

    // Two thirds filled from the left: fill colour up to there, track colour after.
    Rect bar = onMain([&] { return content.progress->rect(); });
    int y = static_cast<int>(bar.y) + 3;
    int edge = static_cast<int>(bar.x + bar.width * 2 / 3);
    Color fill = pixel(shot, static_cast<int>(bar.x) + 6, y);
    Color track = pixel(shot, static_cast<int>(bar.right()) - 6, y);
    EXPECT_GT(distance(fill, track), 40);
    EXPECT_TRUE(near(pixel(shot, edge - 2, y), fill));
    EXPECT_TRUE(near(pixel(shot, edge + 2, y), track));
    EXPECT_EQ(onMain([&] { return content.progress->text(); }), "66%");
  });
}

// A fallback glyph would look the same for both letters of a pair; the real ones differ by
// their marks: the cedilla below, the dot, breve or diaeresis above, the dotless i.
struct LetterPair {
  const char* plain;
  const char* marked;
  // Says how the marked letter's ink must differ from the plain one's. Since y grows downwards, a
  // lower edge has the larger number; the dotless i has a lower top because its dot is gone.
  enum { lowerBottom, higherTop, lowerTop } difference;
};

// The parameter is the weight, true for bold.
class TurkishLetters : public Screen, public testing::WithParamInterface<bool> {};

TEST_P(TurkishLetters, AreDrawnWithTheirMarks) {
  bool bold = GetParam();
  const LetterPair pairs[] = {
      {"s", "ş", LetterPair::lowerBottom}, {"c", "ç", LetterPair::lowerBottom},
      {"I", "İ", LetterPair::higherTop},   {"g", "ğ", LetterPair::higherTop},
      {"u", "ü", LetterPair::higherTop},   {"o", "ö", LetterPair::higherTop},
      {"i", "ı", LetterPair::lowerTop},
  };
  toolkit::Children labels;
  for (const LetterPair& pair : pairs) {
    labels.push_back(std::make_shared<toolkit::Label>(pair.plain, toolkit::Align::leading, bold));
    labels.push_back(std::make_shared<toolkit::Label>(pair.marked, toolkit::Align::leading, bold));
  }
  auto window = show("Türkçe", std::make_shared<toolkit::VBox>(labels), {200, 200});
  runWith([&] {
    Image shot = screenshot(*window);
    keep(shot, bold ? "turkish-letters-bold" : "turkish-letters");
    Color ground = pixel(shot, 1, 1);
    for (std::size_t i = 0; i < std::size(pairs); ++i) {
      Ink plain = inkIn(shot, onMain([&] { return labels[2 * i]->rect(); }), ground);
      Ink marked = inkIn(shot, onMain([&] { return labels[2 * i + 1]->rect(); }), ground);
      ASSERT_TRUE(plain.any() && marked.any()) << pairs[i].marked;
      // Each label's rows, relative to its own top.
      float plainTop = onMain([&] { return labels[2 * i]->rect().y; });
      float markedTop = onMain([&] { return labels[2 * i + 1]->rect().y; });
      float plainInkTop = static_cast<float>(plain.top) - plainTop;
      float markedInkTop = static_cast<float>(marked.top) - markedTop;
      float plainInkBottom = static_cast<float>(plain.bottom) - plainTop;
      float markedInkBottom = static_cast<float>(marked.bottom) - markedTop;
      switch (pairs[i].difference) {
        case LetterPair::lowerBottom:
          EXPECT_GT(markedInkBottom, plainInkBottom) << pairs[i].marked;
          break;
        case LetterPair::higherTop: EXPECT_LT(markedInkTop, plainInkTop) << pairs[i].marked; break;
        case LetterPair::lowerTop: EXPECT_GT(markedInkTop, plainInkTop) << pairs[i].marked; break;
      }
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Weights, TurkishLetters, testing::Values(false, true),
                         [](const auto& instance) { return instance.param ? "Bold" : "Regular"; });

// name ends up in both the test's name and its screenshot's, so it may hold only letters and
// digits, as GoogleTest asks. Without writeGarbage there is no file at all.
struct BrokenPicture {
  const char* name;
  bool writeGarbage;
};

class BrokenPictures : public Screen, public testing::WithParamInterface<BrokenPicture> {};

TEST_P(BrokenPictures, LeaveTheBackgroundAndTheRestWorking) {
  if (GetParam().writeGarbage) std::ofstream(picturePath, std::ios::binary) << "\x89PNG broken";
  std::atomic<int> taps{0};
  auto content = launcher::updateWindowContent([&](engine::StatusLine&) { ++taps; });
  testing::internal::CaptureStderr();
  auto window = show("Kestrelmoor güncelleyici", content.root, {500, 300});
  runWith([&] {
    Image shot = screenshot(*window);
    keep(shot, std::string("picture-") + GetParam().name);
    int inset = static_cast<int>(spacing(*window));
    Color background = pixel(shot, 1, 1);
    EXPECT_TRUE(near(pixel(shot, inset + 1, inset + 1), background));
    EXPECT_TRUE(near(pixel(shot, shot.width - inset - 2, shot.height - inset - 2), background));

    content.status->setText("Hata: dosya yok");
    content.play->enable();
    content.play->tap();
    ASSERT_TRUE(actionsDone(*window));
    EXPECT_EQ(taps, 1);
    EXPECT_EQ(onMain([&] { return content.status->text(); }), "Hata: dosya yok");
  });
  std::string diagnostics = testing::internal::GetCapturedStderr();
  EXPECT_NE(diagnostics.find(picturePath), std::string::npos) << diagnostics;
}

INSTANTIATE_TEST_SUITE_P(Kinds, BrokenPictures,
                         testing::Values(BrokenPicture{"missing", false},
                                         BrokenPicture{"corrupt", true}),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST_F(Screen, APictureThatAppearsLaterIsShownAfterTheNextLayout) {
  auto content = launcher::updateWindowContent([](engine::StatusLine&) {});
  testing::internal::CaptureStderr();
  auto window = show("Kestrelmoor güncelleyici", content.root, {500, 300});
  runWith([&] {
    int inset = static_cast<int>(spacing(*window));
    EXPECT_FALSE(near(pixel(screenshot(*window), inset, inset), pictureColor));
    writePicture();
    window->resize(520, 320);  // any layout pass tries again
    app.runOnMain([] {});
    Image shot = screenshot(*window);
    expectPictureFillsInsetArea(shot, inset);
  });
  testing::internal::GetCapturedStderr();
}

TEST_F(Screen, AWindowGrowsWithALongerStatusAndDoesNotShrinkBack) {
  auto content = launcher::updateWindowContent([](engine::StatusLine&) {});
  testing::internal::CaptureStderr();
  auto window = show("Kestrelmoor güncelleyici", content.root, {700, 500});
  // After a change, one turn of the loop lays the window out; the next reads it.
  auto settledSize = [&] {
    app.runOnMain([] {});
    return onMain([&] { return window->size(); });
  };
  runWith([&] {
    Size before = settledSize();
    content.status->setText("Hata: " + std::string(150, 'x'));
    Size grown = settledSize();
    EXPECT_GT(grown.width, before.width);
    EXPECT_EQ(grown.height, before.height);
    EXPECT_EQ(grown.width, onMain([&] { return window->minimumSize(); }).width);
    Image shot = screenshot(*window);
    keep(shot, "update-window-grown");

    content.status->setText("Güncel! Oyuna hazırsın.");
    EXPECT_EQ(settledSize(), grown);
    EXPECT_LT(onMain([&] { return window->minimumSize(); }).width, grown.width);
  });
  testing::internal::GetCapturedStderr();
}

}  // namespace
