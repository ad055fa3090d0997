#pragma once
// The newest signature timestamp that this machine has accepted for each signed file list. An
// older list, however well signed, is refused: whoever sits on the network path cannot bring
// back a list from before a fix. Kept for the user between runs in one small file,
// accepted-lists.json, in the user's state folder (platform::userStateFolder("Kestrelmoor")), or
// the one that the pass is given with its list (FileListSource::acceptedLists: test builds name
// their own, so that tests keep theirs apart). Only signed lists have any: without a public key
// nothing here is read or written.
//
// Several programs of one user share the file (two launchers, a launcher and kestrel-sync):
// each reads it, and reads and rewrites it, only while it holds the lock on
// accepted-lists.lock beside it, so that no one's entry is lost to another's rewrite.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/errors.h"

namespace engine {

inline constexpr char acceptedListsName[] = "accepted-lists.json";

// Each function takes the state file's path; nothing when the system gives no folder for it, and
// then only what this process has accepted counts.

// The newest timestamp accepted for the list at listURL: what the state file holds or what
// this process has accepted, whichever is newer; 0 when neither knows the list. A state file
// that cannot be read or is damaged counts as holding nothing.
std::uint64_t newestAcceptedTimestamp(const std::optional<std::string>& stateFile,
                                      const std::string& listURL);

// Records that the list at listURL was accepted with timestamp, unless a newer one was. The
// state file is replaced in one step (written beside it, then renamed over it), so a crash or a
// full disk leaves the old one or the new one. This process remembers the timestamp whatever
// happens to the file; the error says why the file was not written (its folder or lock could
// not be made, or the write failed), for whoever can do something about it.
platform::MaybeError recordAcceptedTimestamp(const std::optional<std::string>& stateFile,
                                             const std::string& listURL, std::uint64_t timestamp);

// The user's state file, where the product's programs keep theirs: accepted-lists.json in the
// user's state folder; nothing when the system gives no folder for it.
std::optional<std::string> acceptedListsFile();

}  // namespace engine
