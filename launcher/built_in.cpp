#include "launcher/built_in.h"

#include "launcher/settings.h"

namespace launcher {

engine::FileListSource builtInFileList() {
  return engine::FileListSource(settings::fileListURL, settings::listPublicKey,
                                settings::listMaxAgeDays);
}

engine::KeptList& launcherKeptList() {
  // Never destroyed: the monitor's task may still use it while the process leaves.
  // process-wide state: listed in docs/architecture.md ("Process-wide state").
  static engine::KeptList* kept = new engine::KeptList;
  return *kept;
}

}  // namespace launcher
