#pragma once
// What the launcher and kestrel-sync take from the settings they were built with, in the
// engine's terms.

#include <optional>
#include <string>

#include "engine/file_list.h"
#include "engine/kept_list.h"
#include "engine/list_signature.h"

namespace settings {

// The file list, public keys, maximum age and state file the program was built with.
engine::FileListSource builtInFileList();

// The state file of accepted signatures: the user's (engine::acceptedListsFile()), or in a test
// build the one in the folder that KESTREL_STATE_DIR names, when it names one.
std::optional<std::string> acceptedListsFile();

// The launcher's own: the check run and the integrity monitor ask with the same list.
engine::KeptList& launcherKeptList();

}  // namespace settings
