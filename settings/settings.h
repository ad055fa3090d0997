#pragma once
// The values a publisher fixes when the program is built, from the KESTREL_* CMake cache
// variables; nothing is read at run time. Each program links the settings it is built with (see
// kestrel_add_settings): the product's, or a test build's own with a loopback patch server, a
// test token or a short monitor interval.

#include <chrono>

namespace settings {

// Where the file list comes from: http://<patch server>/patch/launcher/filelist.json
extern const char fileListURL[];

// Handed to the game client as its only argument. Never shown, logged or written anywhere.
extern const char launchToken[];

extern const char siteURL[];

// The minisign public key ("RW…") that must have signed the file list, or several separated by
// blanks (any one of them will do, while the publisher moves to a new key); empty: the list is
// taken as it comes, with no extra request.
extern const char listPublicKey[];

// With a key: a list signed longer ago than this many days is refused; 0: any age.
extern const int listMaxAgeDays;

// The integrity monitor's rest between the end of one pass and the start of the next.
extern const std::chrono::seconds integrityCheckInterval;

// What each of the integrity monitor's passes digests: every listed file (full), or only the
// files whose metadata changed since an earlier pass verified them, and a rolling share of the
// others (changed).
enum class MonitorCheck { full, changed };
extern const MonitorCheck integrityCheck;

// Whether KESTREL_STATE_DIR, when set, names the folder of the state file (accepted-lists.json)
// that the built-in list is given: true in test builds only, so that each test keeps its
// accepted lists apart. The product's programs keep theirs where the system keeps the user's
// state, whatever the environment says.
extern const bool stateFolderFromEnvironment;

inline constexpr const char gameProgram[] = "./Kestrel.exe";
inline constexpr const char backgroundPicture[] = "main.png";

}  // namespace settings
