// Layout without a window: minimum sizes, placement and the window rule, at several scales.
// Text is measured by a fixed rule so every expected pixel can be worked out by hand:
// each letter (code point) is 0.6 × the pixel size wide, 0.7 × in bold.

#include "toolkit/layout.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "launcher/gui/start_window.h"
#include "launcher/gui/update_window.h"
#include "tests/support/temp_folder.h"
#include "toolkit/containers.h"
#include "toolkit/widgets.h"

namespace {

using toolkit::Align;
using toolkit::Rect;
using toolkit::Size;
using toolkit::Widget;

// Counts code points, not bytes, by skipping UTF-8 continuation bytes: "Güncel!" is 8 bytes but 7
// letters. Counting bytes would make the Turkish texts wider than the expected sizes below.
float letters(std::string_view text) {
  float count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;  // UTF-8 lead bytes
  return count;
}

// The measured width is left unrounded, 33.6 for "Site" at 14 pixels; that the layout rounds it up
// to 34 is part of what the tests check.
toolkit::Metrics fixedMetrics(float scale) {
  return toolkit::Metrics(scale, [](std::string_view text, float pixelSize, bool bold) {
    return letters(text) * pixelSize * (bold ? 0.7f : 0.6f);
  });
}

// A scale and the sizes expected at it, in whole pixels. The units are 14, 4 and 8, so at 1.25 the
// text size is 17.5 rounded up to 18, while 5 and 10 come out even.
struct ThemeCase {
  float scale;
  float textSize, spacing, innerSpacing;
};

class ThemeSizes : public testing::TestWithParam<ThemeCase> {};

// The expected sizes are whole numbers, which floats hold exactly, so plain equality is enough and
// a missing round-up shows at scale 1.25.
TEST_P(ThemeSizes, AreUnitsTimesScaleRoundedUp) {
  const ThemeCase& c = GetParam();
  auto metrics = fixedMetrics(c.scale);
  EXPECT_EQ(metrics.textSize(), c.textSize);
  EXPECT_EQ(metrics.spacing(), c.spacing);
  EXPECT_EQ(metrics.innerSpacing(), c.innerSpacing);
}

INSTANTIATE_TEST_SUITE_P(Scales, ThemeSizes,
                         testing::Values(ThemeCase{1, 14, 4, 8}, ThemeCase{1.25f, 18, 5, 10},
                                         ThemeCase{2, 28, 8, 16}, ThemeCase{1.5f, 21, 6, 12}));

struct MinSizeCase {
  std::string name;
  // A factory and not a finished widget, so that each test builds a fresh one when it runs and
  // cases share no state.
  std::function<std::shared_ptr<Widget>()> make;
  float scale;
  Size expected;
};

// googletest finds this by its name and the argument's namespace and uses it to show the case. The
// scale is added because several cases share a name.
void PrintTo(const MinSizeCase& c, std::ostream* out) {
  *out << c.name << " @" << c.scale;
}

class WidgetMinimum : public testing::TestWithParam<MinSizeCase> {};

// At scale 1.25 the "Site" label is 4 × 18 × 0.6 = 43.2, rounded up to 44, plus 10 on each side:
// 64 wide and 18 + 20 = 38 high. The play button adds its icon and a gap: 18 + 5 + 44 + 20 = 87.
// With an empty caption the gap goes too, which leaves 14 + 16 = 30 at scale 1.
TEST_P(WidgetMinimum, IsContentPlusMargins) {
  const MinSizeCase& c = GetParam();
  EXPECT_EQ(c.make()->minSize(fixedMetrics(c.scale)), c.expected);
}

std::shared_ptr<Widget> label(std::string text, bool bold = false) {
  return std::make_shared<toolkit::Label>(std::move(text), Align::leading, bold);
}

std::shared_ptr<Widget> button(std::string caption, toolkit::Icon icon = toolkit::Icon::none) {
  return std::make_shared<toolkit::Button>(std::move(caption), icon, [] {});
}

// The size is in units and is scaled like the theme's: 24 at scale 1.25 is 30 pixels, so the
// 24-letter bold title is 24 × 30 × 0.7 = 504 wide.
std::shared_ptr<Widget> text(std::string text, float size = 14, bool bold = false) {
  return std::make_shared<toolkit::Text>(std::move(text), toolkit::Color{0, 0, 0, 255}, size, bold);
}

// The value of 0.5 does not affect the minimum, which is measured for "100%" so that the bar need
// not grow as it fills.
std::shared_ptr<Widget> bar() {
  return std::make_shared<toolkit::ProgressBar>(0, 1, 0.5);
}

// Label: text + inner spacing each side. "Site": 4 × 14 × 0.6 = 33.6 -> 34.
// Button: [icon (text size) + spacing] + caption + inner spacing each side.
// Progress bar: "100%" + inner spacing each side. Text: no margins; empty = one line high.
INSTANTIATE_TEST_SUITE_P(
    Widgets, WidgetMinimum,
    testing::Values(
        MinSizeCase{"label", [] { return label("Site"); }, 1, {50, 30}},
        MinSizeCase{"label", [] { return label("Site"); }, 1.25f, {64, 38}},
        MinSizeCase{"label", [] { return label("Site"); }, 2, {100, 60}},
        MinSizeCase{"bold label", [] { return label("Kestrelmoor Launcher", true); }, 1, {212, 30}},
        MinSizeCase{"Turkish label", [] { return label("Güncel! Oyuna hazırsın."); }, 1, {210, 30}},
        MinSizeCase{"empty text", [] { return text(""); }, 1, {0, 14}},
        MinSizeCase{"empty text", [] { return text(""); }, 1.25f, {0, 18}},
        MinSizeCase{"empty text", [] { return text(""); }, 2, {0, 28}},
        MinSizeCase{
            "title text", [] { return text("Kestrelmoor Güncelleyici", 24, true); }, 1, {404, 24}},
        MinSizeCase{"title text",
                    [] { return text("Kestrelmoor Güncelleyici", 24, true); },
                    1.25f,
                    {504, 30}},
        MinSizeCase{"button", [] { return button("Oyunu Başlat"); }, 1, {117, 30}},
        MinSizeCase{
            "play button", [] { return button("Oyna", toolkit::Icon::mediaPlay); }, 1, {68, 30}},
        MinSizeCase{"play button",
                    [] { return button("Oyna", toolkit::Icon::mediaPlay); },
                    1.25f,
                    {87, 38}},
        MinSizeCase{
            "play button", [] { return button("Oyna", toolkit::Icon::mediaPlay); }, 2, {136, 60}},
        MinSizeCase{"icon only", [] { return button("", toolkit::Icon::mediaPlay); }, 1, {30, 30}},
        MinSizeCase{"progress bar", bar, 1, {50, 30}},
        MinSizeCase{"progress bar", bar, 1.25f, {64, 38}},
        MinSizeCase{"progress bar", bar, 2, {100, 60}},
        MinSizeCase{"picture",
                    [] { return std::make_shared<toolkit::Picture>("absent.png"); },
                    2,
                    {0, 0}}));

// Containers. Children: "Site" label 50×30, "Oyunu Başlat" button 117×30, empty text 0×14.
struct ContainerCase {
  std::string name;
  // Gets the children from the test, so the cases arrange the same set; the empty box ignores
  // them.
  std::function<std::shared_ptr<Widget>(const toolkit::Children&)> make;
  Size expected;
};

void PrintTo(const ContainerCase& c, std::ostream* out) {
  *out << c.name;
}

class ContainerMinimum : public testing::TestWithParam<ContainerCase> {};

// The hidden label has 40 letters and would be 40 × 8.4 + 16 = 352 wide, so a container that
// counted it could not come out at 117.
TEST_P(ContainerMinimum, FollowsTheLayoutRules) {
  auto hidden = label("a label far wider than every other child");
  hidden->setVisible(false);
  toolkit::Children children{label("Site"), hidden, button("Oyunu Başlat"), text("")};
  EXPECT_EQ(GetParam().make(children)->minSize(fixedMetrics(1)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Containers, ContainerMinimum,
    testing::Values(ContainerCase{"stack: largest child",
                                  [](auto c) { return std::make_shared<toolkit::Stack>(c); },
                                  {117, 30}},
                    ContainerCase{"centre: largest child",
                                  [](auto c) { return std::make_shared<toolkit::Center>(c); },
                                  {117, 30}},
                    // 30 + 4 + 30 + 4 + 14: the hidden child takes neither room nor a gap.
                    ContainerCase{"vbox: widest, heights and gaps",
                                  [](auto c) { return std::make_shared<toolkit::VBox>(c); },
                                  {117, 82}},
                    ContainerCase{
                        "empty vbox",
                        [](auto) { return std::make_shared<toolkit::VBox>(toolkit::Children{}); },
                        {0, 0}}));

// Tops follow from the heights: 20 + 30 + 4 = 54, then 54 + 30 + 4 = 88. The hidden label between
// the first two adds neither height nor a second gap. The 400 available is not shared out:
// children keep their own height and the rest stays empty below.
TEST(ContainerLayout, VBoxGivesFullWidthOwnHeightAndOneSpacingBetween) {
  auto site = label("Site");
  auto hidden = label("hidden");
  hidden->setVisible(false);
  auto start = button("Oyunu Başlat");
  auto spacer = text("");
  toolkit::VBox box({site, hidden, start, spacer});
  box.layout({10, 20, 300, 400}, fixedMetrics(1));
  EXPECT_EQ(site->rect(), (Rect{10, 20, 300, 30}));
  EXPECT_EQ(start->rect(), (Rect{10, 54, 300, 30}));
  EXPECT_EQ(spacer->rect(), (Rect{10, 88, 300, 14}));
}

TEST(ContainerLayout, CenterGivesEveryChildItsMinimumCentredOnWholePixels) {
  auto site = label("Site");            // 50 × 30
  auto start = button("Oyunu Başlat");  // 117 × 30
  toolkit::Center center({site, start});
  // The odd width is deliberate input for the rounding: (693 - 50) / 2 = 321.5 must become 321,
  // while (693 - 117) / 2 = 288 is exact. Vertically both are (492 - 30) / 2 = 231.
  center.layout({4, 4, 693, 492}, fixedMetrics(1));
  EXPECT_EQ(site->rect(), (Rect{4 + 321, 4 + 231, 50, 30}));
  EXPECT_EQ(start->rect(), (Rect{4 + 288, 4 + 231, 117, 30}));
}

TEST(ContainerLayout, StackGivesEveryChildTheWholeArea) {
  auto picture = std::make_shared<toolkit::Picture>("absent.png");
  auto site = label("Site");
  toolkit::Stack stack({picture, site});
  // Captured and thrown away, so that a message about the absent picture does not clutter the
  // test's output.
  testing::internal::CaptureStderr();
  stack.layout({4, 4, 692, 492}, fixedMetrics(1));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(picture->rect(), (Rect{4, 4, 692, 492}));
  EXPECT_EQ(site->rect(), (Rect{4, 4, 692, 492}));
}

// The 34 is the caption "Oyna", 33.6 rounded up. The space left over is 200 - 52 = 148, half of it
// on each side; the caption starts at 74 + 14 + 4 = 92, and both parts sit (30 - 14) / 2 = 8 from
// the top.
TEST(ButtonLayout, IconComesBeforeTheCaptionAndBothAreCentred) {
  toolkit::Button play("Oyna", toolkit::Icon::mediaPlay, [] {});
  play.layout({0, 0, 200, 30}, fixedMetrics(1));
  // Content 14 + 4 + 34 = 52 wide, centred: starts at 74.
  EXPECT_EQ(play.iconArea(), (Rect{74, 8, 14, 14}));
  EXPECT_EQ(play.captionArea(), (Rect{92, 8, 34, 14}));
}

// The launcher's windows, 700 × 500 units, at each scale.
struct WindowCase {
  float scale;
  // The least size the content needs, with the inset on all sides; the window asked for in these
  // tests is larger.
  Size minimum;
  // Where the centred column must land inside the requested window, in window coordinates.
  Rect column;
};

class StartWindowLayout : public testing::TestWithParam<WindowCase> {};

// At scale 1 the inset of 4 leaves 692 × 492. The column is 3 × 30 + 14 + 3 × 4 = 116 high and 212
// wide, so it starts at 4 + 240 = 244 and 4 + 188 = 192. The minimum adds the inset twice: 220 ×
// 124.
TEST_P(StartWindowLayout, CentresTheColumnAndStretchesThePicture) {
  const WindowCase& c = GetParam();
  auto metrics = fixedMetrics(c.scale);
  // A fresh, empty current folder, so the launcher's picture is not found and a file lying where
  // the tests were started cannot influence the result.
  testing_support::TempGameFolder noPicture;
  testing::internal::CaptureStderr();  // the picture is absent
  auto content = launcher::startWindowContent([] {}, [] {});
  // The request is in pixels, so the 700 × 500 units are scaled first: 875 × 625 at scale 1.25.
  Size requested{metrics.pixels(700), metrics.pixels(500)};
  auto window = toolkit::layoutWindow(content.root.get(), requested, metrics);
  testing::internal::GetCapturedStderr();

  // The window's inset and the column's gap are the same spacing, so this one value serves for
  // both checks below.
  float inset = metrics.spacing();
  EXPECT_EQ(window.minimum, c.minimum);
  EXPECT_EQ(window.size, requested);
  EXPECT_EQ(content.picture->rect(),
            (Rect{inset, inset, requested.width - 2 * inset, requested.height - 2 * inset}));
  EXPECT_EQ(content.column->rect(), c.column);
  // Both buttons as wide as the column (the heading is its widest element).
  EXPECT_EQ(content.start->rect().width, c.column.width);
  EXPECT_EQ(content.site->rect().width, c.column.width);
  EXPECT_EQ(content.heading->rect().width, c.column.width);
  // The column ends one gap and one empty line below the site button.
  EXPECT_EQ(content.spacer->rect().y, content.site->rect().bottom() + inset);
  EXPECT_EQ(content.spacer->rect().bottom(), c.column.bottom());
}

// Heading 212 × 30, buttons 117 and 50 wide, spacer 0 × 14 at scale 1: column 212 × 116.
INSTANTIATE_TEST_SUITE_P(Scales, StartWindowLayout,
                         testing::Values(WindowCase{1, {220, 124}, {244, 192, 212, 116}},
                                         WindowCase{1.25f, {282, 157}, {301, 239, 272, 147}},
                                         WindowCase{2, {440, 248}, {488, 384, 424, 232}}));

class UpdateWindowLayout : public testing::TestWithParam<WindowCase> {};

// At scale 2 the title is 24 × 48 × 0.7 = 806.4, rounded up to 807, and it sets the column's
// width. The 1384 inside the inset leaves 577, half of which is 288.5, cut to 288, so the column
// starts at 8 + 288 = 296.
TEST_P(UpdateWindowLayout, GivesEveryChildTheColumnWidthAndItsOwnHeight) {
  const WindowCase& c = GetParam();
  auto metrics = fixedMetrics(c.scale);
  testing_support::TempGameFolder noPicture;
  testing::internal::CaptureStderr();
  auto content = launcher::updateWindowContent([](engine::StatusLine&) {});
  Size requested{metrics.pixels(700), metrics.pixels(500)};
  auto window = toolkit::layoutWindow(content.root.get(), requested, metrics);
  testing::internal::GetCapturedStderr();

  EXPECT_EQ(window.minimum, c.minimum);
  EXPECT_EQ(content.column->rect(), c.column);
  for (Widget* child : std::vector<Widget*>{content.title.get(), content.status.get(),
                                            content.progress.get(), content.play.get()}) {
    EXPECT_EQ(child->rect().x, c.column.x);
    EXPECT_EQ(child->rect().width, c.column.width);
    // Compared with the child's own minimum at the same metrics, so a column that stretched its
    // children to fill the window would fail.
    EXPECT_EQ(child->rect().height, child->minSize(metrics).height);
  }
  // The title, bold at 24 units, starts at the column's left edge without a margin.
  EXPECT_EQ(content.title->rect().y, c.column.y);
}

// Title 404 × 24, status 252 × 30, bar 50 × 30, play 68 × 30 at scale 1: column 404 × 126.
INSTANTIATE_TEST_SUITE_P(Scales, UpdateWindowLayout,
                         testing::Values(WindowCase{1, {412, 134}, {148, 187, 404, 126}},
                                         WindowCase{1.25f, {514, 169}, {185, 233, 504, 159}},
                                         WindowCase{2, {823, 268}, {296, 374, 807, 252}}));

// Lays out the same content three times, passing the previous size on as the next request. That is
// how the window keeps its width: the minimum falls back with the shorter text, but the size is
// the larger of request and minimum.
TEST(WindowLayout, GrowsWithALongerStatusAndDoesNotShrinkBack) {
  auto metrics = fixedMetrics(1);
  testing_support::TempGameFolder noPicture;
  testing::internal::CaptureStderr();
  auto content = launcher::updateWindowContent([](engine::StatusLine&) {});
  auto first = toolkit::layoutWindow(content.root.get(), {700, 500}, metrics);
  ASSERT_EQ(first.size, (Size{700, 500}));

  // 100 letters: 840 + 16 wide, so the window must be 864 wide.
  content.status->setText("Hata: " + std::string(94, 'x'));
  // Asks for the size of the first layout. The width has to give way to the minimum of 864, while
  // the height of 500 already exceeds 134 and stays.
  auto grown = toolkit::layoutWindow(content.root.get(), first.size, metrics);
  EXPECT_EQ(grown.minimum, (Size{864, 134}));
  EXPECT_EQ(grown.size, (Size{864, 500}));
  EXPECT_EQ(content.status->rect().width, 856);
  // The column now fills the window between the insets, 864 - 8 = 856, so centring leaves it at
  // the inset itself.
  EXPECT_EQ(content.column->rect().x, 4);

  content.status->setText("Güncel! Oyuna hazırsın.");
  // Starts from the grown size and not from 700 × 500; with the original request the window would
  // be 700 wide again.
  auto after = toolkit::layoutWindow(content.root.get(), grown.size, metrics);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(after.minimum, (Size{412, 134}));
  EXPECT_EQ(after.size, (Size{864, 500}));
}

// A null root is allowed and counts as content of no size: the spacing of 5 at scale 1.25, on both
// sides, gives 10.
TEST(WindowLayout, AnEmptyWindowIsTheInsetAlone) {
  EXPECT_EQ(toolkit::windowMinimum(nullptr, fixedMetrics(1.25f)), (Size{10, 10}));
}

// Progress text: the integer part of 100 × f, truncated; values clamped to the range.
struct ProgressCase {
  double minimum, maximum, value;
  std::string text;
};

class ProgressText : public testing::TestWithParam<ProgressCase> {};

// The fraction is taken within the range: 15 between 10 and 20 is 5 / 10, so "50%". Truncation
// keeps 0.999 at "99%", so "100%" appears only at the maximum or beyond. A range of no width reads
// "0%" and must not lead to a division by zero.
TEST_P(ProgressText, IsTheTruncatedWholePercent) {
  const ProgressCase& c = GetParam();
  toolkit::ProgressBar bar(c.minimum, c.maximum, c.value);
  EXPECT_EQ(bar.text(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ProgressText,
    testing::Values(ProgressCase{0, 1, 0, "0%"}, ProgressCase{0, 1, 1.0 / 3, "33%"},
                    ProgressCase{0, 1, 2.0 / 3, "66%"}, ProgressCase{0, 1, 1, "100%"},
                    ProgressCase{0, 1, 0.999, "99%"}, ProgressCase{0, 1, 1.5, "100%"},
                    ProgressCase{0, 1, -0.25, "0%"}, ProgressCase{0, 3, 2, "66%"},
                    ProgressCase{10, 20, 15, "50%"},
                    // 29 / 100 is a hair below 0.29 as a double; it still reads 29%.
                    ProgressCase{0, 1, 29 / 100.0, "29%"}, ProgressCase{0, 1, 57 / 100.0, "57%"},
                    ProgressCase{0, 0, 0, "0%"}));

// value() gives back the 7 as it was set, and the clamping to the range happens in fraction(), so
// a caller can read its own number again.
TEST(ProgressBar, ClampsTheValueWhenShownButKeepsWhatWasSet) {
  toolkit::ProgressBar bar(0, 1, 0);
  bar.setValue(7);
  EXPECT_EQ(bar.value(), 7);
  EXPECT_EQ(bar.fraction(), 1);
}

}  // namespace
