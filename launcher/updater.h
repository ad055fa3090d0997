#pragma once
// The update pass: bring the game files in the working folder in line with the patch
// server's file list, reporting every step in the status line and the progress indicator.

#include <string>
#include <string_view>
#include <vector>

#include "launcher/reporting.h"
#include "launcher/utils.h"
#include "platform/errors.h"

namespace launcher {

using platform::Error;
using platform::MaybeError;
using platform::Result;

struct FileEntry {
  std::string Name;    // shown in the status texts, nothing else
  std::string URL;     // where the content comes from (any host, http or https)
  std::string Path;    // relative to the game folder; "/" and "\" both separate folders
  std::string SHA256;  // 64 lowercase hexadecimal digits
};

struct FileList {
  std::vector<FileEntry> Files;
};

// Decodes the first JSON value of body as a file list; whatever follows it is ignored.
// The error is the reader's own message ("EOF", "unexpected EOF", a syntax or type message).
Result<FileList> decodeFileList(std::string_view body);

// Whether a listed path stays inside the game folder: not absolute, rooted, drive-relative
// or UNC, no ".." that climbs above the folder (nor a name that Windows reads as ".."), no
// Windows device name and no NUL byte. The list comes over plain HTTP, so a path outside
// would let anyone on the way write any file the player can.
bool isInsideGameFolder(std::string_view path);

// One whole pass against the built-in file list. The progress indicator is optional.
//
// The status texts and progress values go entry by entry in list order whatever lookAhead says;
// it decides only whether later entries' files are digested meanwhile on other cores. A digest
// taken ahead is never used for a file that an earlier entry of the pass has rewritten. Passes
// that must stay on one thread at background priority (the integrity monitor's) pass none().
MaybeError updateFiles(ProgressIndicator* progress, StatusLine& status,
                       LookAhead lookAhead = LookAhead::otherCores());

// The same against another file list (the headless tool and the tests).
MaybeError updateFilesFrom(const std::string& fileListURL, ProgressIndicator* progress,
                           StatusLine& status, LookAhead lookAhead = LookAhead::otherCores());

}  // namespace launcher
