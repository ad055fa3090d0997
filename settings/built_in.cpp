#include "settings/built_in.h"

#include "engine/accepted_lists.h"
#include "platform/files.h"
#include "settings/settings.h"

namespace settings {

engine::FileListSource builtInFileList() {
  return engine::FileListSource(fileListURL, listPublicKey, listMaxAgeDays, acceptedListsFile());
}

std::optional<std::string> acceptedListsFile() {
  if (stateFolderFromEnvironment) {
    auto folder = platform::environmentVariable("KESTREL_STATE_DIR");
    if (folder && !folder->empty()) return *folder + "/" + engine::acceptedListsName;
  }
  return engine::acceptedListsFile();
}

engine::KeptList& launcherKeptList() {
  // Never destroyed: the monitor's task may still use it while the process leaves.
  // process-wide state: listed in docs/architecture.md ("Process-wide state").
  static engine::KeptList* kept = new engine::KeptList;
  return *kept;
}

}  // namespace settings
