#pragma once
// The content trees of the launcher's start and update windows, built the way the launcher
// builds them, so the toolkit's tests check exactly the layouts it must produce.

#include <functional>
#include <memory>
#include <string>

#include "toolkit/containers.h"
#include "toolkit/widgets.h"

namespace toolkit_test {

struct StartWindowContent {
  std::shared_ptr<toolkit::Stack> root;
  std::shared_ptr<toolkit::Picture> picture;
  std::shared_ptr<toolkit::VBox> column;
  std::shared_ptr<toolkit::Label> heading;
  std::shared_ptr<toolkit::Button> start;
  std::shared_ptr<toolkit::Button> site;
  std::shared_ptr<toolkit::Text> spacer;
};

StartWindowContent startWindowContent(const std::string& picturePath,
                                      std::function<void()> onStart = nullptr,
                                      std::function<void()> onSite = nullptr);

struct UpdateWindowContent {
  std::shared_ptr<toolkit::Stack> root;
  std::shared_ptr<toolkit::Picture> picture;
  std::shared_ptr<toolkit::VBox> column;
  std::shared_ptr<toolkit::Text> title;
  std::shared_ptr<toolkit::Label> status;
  std::shared_ptr<toolkit::ProgressBar> progress;
  std::shared_ptr<toolkit::Button> play;
};

UpdateWindowContent updateWindowContent(const std::string& picturePath,
                                        std::function<void()> onPlay = nullptr);

}  // namespace toolkit_test
