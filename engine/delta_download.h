#pragma once
// An entry's new content made mostly from what the game folder already holds: a patch from the
// version the local file is at, or the chunks of the entry's chunk index that the local file or
// its staged part still hold, the rest fetched from the file itself with range requests. The
// outcome is a staged file, as a whole download's is: the pass checks its digest against the
// entry and installs it the same way.
//
// What holds:
// - every byte written to the part is checked: a patch against the patch's listed size and
//   digest, each chunk against its digest as it is written, and the whole part, by the pass,
//   against the entry's digest before it takes the file's place;
// - an index or a patch that is not the listed one (another size or digest, an error status, a
//   patch that does not apply), and a server that does not answer a range with that range (200,
//   416, another range), make the entry a whole download: of a wrong answer at most one block
//   is read. A chunk fetched with other bytes than its digest says fails the entry with the
//   text a whole download of wrong bytes gets (texts::notTheListedFile);
// - ranges are single ranges ("Range: bytes=A-B"), one request for each run of neighbouring
//   chunks that the folder does not hold, side by side on the pass's connections when it has
//   them (PlanHelp::sideBySide), each written at its offset in the part while the folder's
//   chunks are copied there; the first range to fail on its own is the entry's failure, and
//   the others are cancelled;
// - the whole part's digest is taken from what the part holds, read back in order behind the
//   writes: bytes copied from a file that changed after they were found make the entry a
//   whole download;
// - memory stays flat whatever the file's size: the chunk maps (some 50 bytes a chunk of about
//   64 KiB: 1.5 MiB for 2 GiB), an 8 MiB window while an old version is chunked, a longest
//   chunk for each thread that searches it, one while the part is written, a block of 1 MiB
//   for its digest, and the index of each other file drawn on;
// - a plan cut off by the network leaves its part for the next pass's plan, which copies every
//   chunk of it that checks out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/download.h"
#include "engine/file_list.h"
#include "engine/side_by_side.h"
#include "platform/errors.h"

namespace engine {

enum class DeltaPlan { wholeFile, patch, chunks };

// How an entry whose file differs is brought up to date. localDigest: the local file's digest as
// the pass just took it; empty when there is no file to start from.
DeltaPlan deltaPlanFor(const FileEntry& entry, const std::string& localDigest);

// What a chunk plan may draw on besides the entry's own file and part.
struct PlanHelp {
  // Files of the folder that the pass has found or made current, with a chunk index listed:
  // each one's index is fetched, in this order, only while the bytes still missing are more
  // than its size, all of them together for at most a quarter of what the plan would fetch
  // without them; their chunks are checked as they are copied.
  const std::vector<FileEntry>* currentFiles = nullptr;
  // The pass's connections for the plan's ranges; without, one range after another.
  SideBySide* sideBySide = nullptr;
};

// Carries out a patch or chunk plan. A value without a file: the entry is downloaded whole, as
// without a plan (nothing of the plan is left in the folder). An error: the entry's failure, in
// a download's own words ("yazma hatası: ...", texts::notTheListedFile). hooks count and pace the
// bytes fetched, as a download's.
platform::Result<std::optional<StagedFile>> deltaDownload(const FileEntry& entry, DeltaPlan plan,
                                                          const std::string& localDigest,
                                                          const Download::Hooks& hooks,
                                                          const PlanHelp& help = {});

// The entry's content made from another file of the folder that the pass found or made current
// with the same digest, copied into the entry's part and digested as it is written: the staged
// file, checked by the pass as a download is. Nothing when that file no longer holds the
// content (gone, or another program changed it meanwhile): the entry is then fetched, and no
// part of the copy is left. An error: the entry's failure, in a download's words ("dosya
// oluşturulamadı: ...", "yazma hatası: ...").
platform::Result<std::optional<StagedFile>> copyOfSameContent(const FileEntry& entry,
                                                              const std::string& sourcePath);

}  // namespace engine
