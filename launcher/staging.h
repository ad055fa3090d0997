#pragma once
// Where a download waits until it may take its file's place: a hidden part beside the file,
// with a note that lets a later pass go on where this one was cut off, and the names under
// which running programs are set aside when their files are replaced.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/file_list.h"
#include "platform/errors.h"

namespace launcher {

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
platform::MaybeError writeResumeNote(const std::string& path, const ResumeNote& note);

// An error about the part, told about the listed file instead: the player knows that one.
platform::Error aboutTarget(const platform::Error& error, const StagingNames& names);

// After a pass that found every entry current: every part and note left in the folders of the
// list belongs to no download any more, and a copy set aside goes once nothing holds it.
// Returns whether it left nothing of that kind behind.
bool sweepStaging(const std::vector<FileEntry>& files);

}  // namespace launcher
