#pragma once
// kestrel-publish --deltas: binary patches from the versions of each file in the last lists
// published at the same FILE to the version being published, and the history beside FILE
// that says which versions those were.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/chunking.h"
#include "engine/file_list.h"
#include "platform/errors.h"

namespace tools {

// FILE.history, JSON:
//   {"lists": [{"<path>": "<sha256>", ...}, ...],        oldest first, at most keptLists
//    "unpaid": [["<from sha256>", "<to sha256>"], ...],  pairs whose patch did not pay
//    "patches": [{"from": ..., "to": ..., "sha256": ..., "size": ...}, ...]}
// "patches" are those made before, reused while their object is still there, so that
// publishing the same version again makes no patch twice.
struct PublishHistory {
  static constexpr std::size_t keptLists = 3;
  struct Patch {
    std::string sha256;
    std::uint64_t size = 0;
  };
  std::vector<std::map<std::string, std::string>> lists;
  std::set<std::pair<std::string, std::string>> unpaid;
  std::map<std::pair<std::string, std::string>, Patch> patches;
};

std::string historyPath(const std::string& listFile);

// A missing file is an empty history; a file that is not one stops the publish.
platform::Result<PublishHistory> readHistory(const std::string& path);
std::string encodeHistory(const PublishHistory& history);

// The list just published becomes the newest of the history (unless it is the newest already:
// the same release published again); only the last keptLists stay, with the pairs and patches
// whose earlier version is still in one of them.
void recordList(PublishHistory& history, const engine::FileList& list);

// What a launcher holding the old version fetches without a patch: the new index's chunks
// that the old version's index lacks (each distinct one once), plus the new index itself.
std::uint64_t chunkPlanBytes(const std::vector<engine::Chunk>& newChunks,
                             const std::vector<engine::Chunk>& oldChunks,
                             std::uint64_t newIndexBytes);

// A patch is listed only where it is smaller than what the launcher would fetch otherwise:
// the chunk plan where the file has an index, the whole file where it has none.
bool patchPays(std::uint64_t patchBytes, std::uint64_t fetchedOtherwise);

struct PatchCounts {
  std::size_t made = 0, reused = 0, unpaid = 0;
  std::uint64_t bytes = 0;  // of the patches listed
};

// For every entry of list whose path held other versions in the history's lists, makes a
// patch from each such version whose object is still under outputFolder/objects to the
// entry's own object (already there), where both versions are at most maxPatchFileBytes, on
// up to `workers` threads side by side. Each patch is checked (the old object's digest, the
// patch applied and digested) before it is stored as an object and added to the entry's
// Patches (url from baseURL); a pair whose patch does not pay is recorded in history.unpaid
// and not tried again.
platform::Result<PatchCounts> addPatches(engine::FileList& list, PublishHistory& history,
                                         const std::string& outputFolder,
                                         const std::string& baseURL, unsigned workers);

}  // namespace tools
