#pragma once
// What the launcher and kestrel-sync take from the settings they were built with, in the
// engine's terms.

#include "engine/file_list.h"
#include "engine/kept_list.h"
#include "engine/list_signature.h"

namespace launcher {

// The file list, public key and maximum age the program was built with.
engine::FileListSource builtInFileList();

// The launcher's own: the check run and the integrity monitor ask with the same list.
engine::KeptList& launcherKeptList();

}  // namespace launcher
