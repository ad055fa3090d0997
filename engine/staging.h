#pragma once
// Where a download waits until it may take its file's place: a hidden part beside the file,
// with a note that lets a later pass go on where this one was cut off, and the names under
// which running programs are set aside when their files are replaced.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/file_list.h"
#include "platform/errors.h"

namespace engine {

// The names beside the file at a listed path: ".<name>.kestrel-part" holds the download,
// ".<name>.kestrel-resume" its note. Both live in the file's own folder, so that the part
// takes the file's place by a rename on the same volume.
struct StagingNames {
  std::string target;  // the listed path
  std::string part;
  std::string note;

  // A new name for the file at target set aside while it runs: ".<name>.<n>.kestrel-old".
  std::string aside() const;
};
StagingNames stagingNamesFor(const std::string& path);

// Whether a file name is one of the names above (a part, a note, a copy set aside).
bool isStagingName(std::string_view name);

// What a part's note says: the digest the finished file must have, its length when known,
// and the answer's validator that a request for the rest sends back (If-Range).
struct ResumeNote {
  std::string sha256;
  std::optional<std::uint64_t> length;
  std::string validator;  // a strong ETag or a Last-Modified date; empty: cannot go on
};
std::optional<ResumeNote> readResumeNote(const std::string& path);
// Replaces whatever note stands at path.
platform::MaybeError writeResumeNote(const std::string& path, const ResumeNote& note);

// The smallest download whose part gets a note while it arrives. A note costs three file
// operations on every such download (create, write, remove once the file is in place) for the
// rare pass that is cut off in the middle of it; a file of this size arrives in about the time
// of one request on any line where resuming matters, so going on from a part of it saves about
// as much as the request for the rest costs. Below it, a download cut off leaves nothing and the
// next pass fetches the file whole. A whole part kept after a failed install has its note
// whatever its size: that note saves the whole download.
inline constexpr std::uint64_t resumeNoteFrom = 256 << 10;

// What earlier passes left staged in the folders of one pass's downloads, found from one
// listing of each folder, read when the first download in it asks. The downloads of the pass
// then create parts and notes where the listing shows nothing under their names, without
// looking for each name first. Names are compared ignoring ASCII letter case, as Windows
// compares them. Where a listing cannot tell for sure, the download looks for each name as it
// would without one: a folder that cannot be listed or that holds a link (which may lead to a
// name the listing does not show), a path that is not plain ASCII (whose letter case Windows
// may ignore where this comparison does not), and a name that a download of this pass asked
// about already (its download may have left something under it since). A folder that is not
// there holds nothing. Any thread.
class StagedLeftovers {
 public:
  struct Found {
    bool part = true;  // something may stand under the part's name
    bool note = true;  // ... and under the note's
  };
  // What may stand under names' part and note: both when nothing can be told.
  Found at(const StagingNames& names);
  // Whether the folder of the listed path is known to be there (its listing, or a download
  // that made or found it), so that a download need not make sure of it.
  bool folderStands(const std::string& path);
  // A download made or found the folder of the listed path.
  void folderMade(const std::string& path);
  // For a file that could not be opened: its path in lower case when nothing but a file put in
  // place under that very path (letter case aside) can make a file appear there since. That
  // holds for a plain path (as above) when no folder on the way to it holds a link (each folder
  // listed for it, once per pass); a link there could lead to wherever another entry writes.
  std::optional<std::string> soleName(const std::string& path);

 private:
  struct Folder {
    bool listed = false;          // the listing can be trusted
    bool stands = false;          // the folder is there
    bool linkFree = false;        // listed, and it holds no link (or is not there)
    std::set<std::string> names;  // in lower case
  };
  Folder& folderOf(const std::string& path, std::unique_lock<std::mutex>& lock);
  Folder& folderAt(const std::string& folder, std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::map<std::string, Folder> folders_;  // by the folder's path
  std::set<std::string> asked_;            // parts asked about, by path in lower case
};

// An error about the part, told about the listed file instead: the player knows that one.
platform::Error aboutTarget(const platform::Error& error, const StagingNames& names);

// After a pass that found every entry current: every part and note left in the folders of the
// list belongs to no download any more, and a copy set aside goes once nothing holds it.
// Returns whether it left nothing of that kind behind.
bool sweepStaging(const std::vector<FileEntry>& files);

}  // namespace engine
