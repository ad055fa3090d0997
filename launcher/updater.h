#pragma once
// The update pass: bring the game files in the working folder in line with the patch
// server's file list, reporting every step in the status line and the progress indicator.

#include <functional>
#include <string>

#include "launcher/digests_ahead.h"
#include "launcher/downloads_ahead.h"
#include "launcher/file_list.h"
#include "launcher/folder_lock.h"
#include "launcher/kept_list.h"
#include "launcher/list_signature.h"
#include "launcher/path_rule.h"
#include "launcher/reporting.h"
#include "launcher/verified_files.h"
#include "platform/errors.h"

namespace launcher {

using platform::Error;
using platform::MaybeError;
using platform::Result;

// One whole pass against the built-in file list (and its public key, when the program was built
// with one). The progress indicator is optional. The list is asked for with launcherKeptList():
// when the server says it has not changed since the last pass, that pass's list is used again.
//
// The status texts and progress values go entry by entry in list order whatever lookAhead says;
// it decides only whether later entries' files are digested meanwhile on other cores, and with
// it whether the files of later entries that differ are downloaded meanwhile (on the
// connections that `downloads` gives). A digest taken ahead is never used for a file that an
// earlier entry of the pass has rewritten; a download fetched ahead takes its file's place only
// when the pass reaches its entry, and is removed when the pass stops before. Passes that must
// stay on one thread at background priority (the integrity monitor's) pass none(): every file
// is read and downloaded in its turn.
//
// Every download goes to a staged part beside its file and takes the file's place only once
// its digest matches the list and while the part is still the very file that was digested
// (launcher/staging.h); a part that a pass cut off is continued by the next one. After a pass
// that finds every entry current, nothing staged is left beside the listed files. One pass at a
// time works in a game folder: a pass waits while another holds it (launcher/folder_lock.h).
MaybeError updateFiles(ProgressIndicator* progress, StatusLine& status,
                       LookAhead lookAhead = LookAhead::otherCores(), Downloads downloads = {});

// What a pass is given, besides the status line: a new capability of the pass is a new field
// here, with a default that keeps every other caller as it was.
struct PassInputs {
  // Where the list comes from: a plain URL is a list taken without a signature;
  // builtInFileList() is the program's own.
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
  // Told why, when a signed list was taken but its timestamp could not be written to the state
  // file that this user's programs share (accepted_lists.h). This process still holds it, so an
  // older list stays refused for the rest of the run, but the next run will not know it.
  // kestrel-sync says so; the launcher leaves it out, as the player can do nothing about it.
  std::function<void(const Error&)> stateNotSaved = nullptr;
  // The game folder's lock (launcher/folder_lock.h), when the caller has taken it for this
  // pass: the monitor, which skips its turn rather than wait, and kestrel-sync, which says
  // that it waits. Without one the pass takes it itself before it asks for the list, waiting
  // as long as another pass holds the folder.
  const GameFolderLock* folderLock = nullptr;
};

// The same pass against any file list (the launcher's check run and monitor, the headless tool
// and the tests).
MaybeError updateFilesFrom(const PassInputs& pass);

}  // namespace launcher
