#pragma once
// The update pass: bring the game files in the working folder in line with the patch
// server's file list, reporting every step in the status line and the progress indicator.

#include <functional>
#include <string>

#include "engine/digests_ahead.h"
#include "engine/downloads_ahead.h"
#include "engine/file_list.h"
#include "engine/folder_lock.h"
#include "engine/kept_list.h"
#include "engine/list_signature.h"
#include "engine/path_rule.h"
#include "engine/reporting.h"
#include "engine/verified_files.h"
#include "platform/errors.h"

namespace engine {

using platform::Error;
using platform::MaybeError;
using platform::Result;

// What a pass is given, besides the status line: a new capability of the pass is a new field
// here, with a default that keeps every other caller as it was.
struct PassInputs {
  // Where the list comes from: a plain URL is a list taken without a signature;
  // settings::builtInFileList() is the program's own.
  FileListSource list;
  StatusLine& status;
  ProgressIndicator* progress = nullptr;  // optional
  LookAhead lookAhead = LookAhead::otherCores();
  Downloads downloads = {};
  // With verified (the integrity monitor's `changed` passes), a file that it takes as still
  // current is not read, and what the pass verifies is remembered there. Such a pass reads one
  // file at a time on its own thread, whatever lookAhead says.
  VerifiedFiles* verified = nullptr;
  // With keptList, the list is asked for conditionally when one from the same URL is kept, a
  // 304 answer uses the kept one, and a 200 answer with validators replaces it. Nothing the
  // player sees differs between the two; a signed list's signature is fetched and checked
  // every pass.
  KeptList* keptList = nullptr;
  // With recordInto (the check run before a `changed` monitor), every file is read and digested
  // as without it, ahead as lookAhead says, and what the pass verifies is remembered there as a
  // `changed` pass remembers it: the monitor's first pass goes on from it. Not with verified.
  VerifiedFiles* recordInto = nullptr;
  // Told why, when a signed list was taken but its timestamp could not be written to the state
  // file that this user's programs share (accepted_lists.h). This process still holds it, so an
  // older list stays refused for the rest of the run, but the next run will not know it.
  // kestrel-sync says so; the launcher leaves it out, as the player can do nothing about it.
  std::function<void(const Error&)> stateNotSaved = nullptr;
  // The game folder's lock (engine/folder_lock.h), when the caller has taken it for this
  // pass: the monitor, which skips its turn rather than wait, and kestrel-sync, which says
  // that it waits. Without one the pass takes it itself before it asks for the list, waiting
  // as long as another pass holds the folder.
  const GameFolderLock* folderLock = nullptr;
};

// The same pass against any file list (the launcher's check run and monitor, the headless tool
// and the tests).
MaybeError updateFilesFrom(const PassInputs& pass);

}  // namespace engine
