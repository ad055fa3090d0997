/*
 * Builds the widget trees of the start and update windows without opening a window. In both, a
 * stack lays a picture and a centred column over the same area. The returned struct holds the
 * root, which goes into a window, and pointers to widgets inside that tree, so a test can read or
 * change one without searching for it.
 */
#include "launcher_windows.h"

#include <utility>

namespace toolkit_test {

using toolkit::Align;

StartWindowContent startWindowContent(const std::string& picturePath, std::function<void()> onStart,
                                      std::function<void()> onSite) {
  StartWindowContent c;
  c.picture = std::make_shared<toolkit::Picture>(picturePath);
  c.heading = std::make_shared<toolkit::Label>("Kestrelmoor Launcher", Align::center, true);
  c.start =
      std::make_shared<toolkit::Button>("Oyunu Başlat", toolkit::Icon::none, std::move(onStart));
  c.site = std::make_shared<toolkit::Button>("Site", toolkit::Icon::none, std::move(onSite));
  // An empty text is still one line high, so this keeps room below the site button.
  c.spacer = std::make_shared<toolkit::Text>("", toolkit::Color{0, 120, 255, 255},
                                             toolkit::theme::textSize, false, Align::leading);
  // The buttons have a box of their own inside the column. It is not in the struct, so only the
  // tree keeps it alive.
  auto buttons = std::make_shared<toolkit::VBox>(toolkit::Children{c.start, c.site, c.spacer});
  c.column = std::make_shared<toolkit::VBox>(toolkit::Children{c.heading, buttons});
  auto center = std::make_shared<toolkit::Center>(toolkit::Children{c.column});
  c.root = std::make_shared<toolkit::Stack>(toolkit::Children{c.picture, center});
  return c;
}

UpdateWindowContent updateWindowContent(const std::string& picturePath,
                                        std::function<void()> onPlay) {
  UpdateWindowContent c;
  c.picture = std::make_shared<toolkit::Picture>(picturePath);
  c.title = std::make_shared<toolkit::Text>(
      "Kestrelmoor Güncelleyici", toolkit::Color{0, 120, 150, 155}, 24, true, Align::leading);
  c.status = std::make_shared<toolkit::Label>("Dosyalar kontrol ediliyor...", Align::leading);
  // The range is 0 to 1, so values set later are fractions, and the bar starts empty.
  c.progress = std::make_shared<toolkit::ProgressBar>(0, 1, 0);
  c.play = std::make_shared<toolkit::Button>("Oyna", toolkit::Icon::mediaPlay, std::move(onPlay));
  // The button starts disabled, so onPlay waits until a test enables it.
  c.play->disable();
  c.column =
      std::make_shared<toolkit::VBox>(toolkit::Children{c.title, c.status, c.progress, c.play});
  auto center = std::make_shared<toolkit::Center>(toolkit::Children{c.column});
  c.root = std::make_shared<toolkit::Stack>(toolkit::Children{c.picture, center});
  return c;
}

}  // namespace toolkit_test
