#pragma once
// Binary patches: a new version of a file rebuilt from the old version on the disk and a zstd
// patch-from frame, as `zstd -d --patch-from=OLD PATCH` rebuilds it. What comes out is only
// as good as the old version the caller chose: a patch applied to another file makes other
// bytes (or fails the frame's checksum), which the caller's digest of the result catches, as
// it catches wrong bytes from a whole download.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/errors.h"

namespace engine {

// Patches are made and applied only for files of at most this size, old and new versions
// alike: the window that reaches back over a whole version of this size is what bounds the
// memory an applier needs (the decoder's window, capped by the new version's size).
inline constexpr std::uint64_t maxPatchFileBytes = std::uint64_t{128} << 20;

// The largest window a patch may ask for: the one the publisher chooses for a new version of
// maxPatchFileBytes (one bit above the size's highest).
inline constexpr unsigned maxPatchWindowLog = 28;

// Rebuilds a new version from an old one and a patch, streaming: the old file mapped
// read-only, output handed to `out` block by block, memory under 256 MiB plus the mapping.
// Errors begin with "patch: ".
class PatchApplier {
 public:
  PatchApplier(PatchApplier&&) noexcept;
  PatchApplier& operator=(PatchApplier&&) noexcept;
  ~PatchApplier();

  // Maps the old version. Refuses an old version or a newSize above maxPatchFileBytes.
  static platform::Result<PatchApplier> open(const std::string& oldPath, std::uint64_t newSize);

  // Feeds the next patch bytes; every block of output goes to out. Refuses a window past the
  // bound, a frame that does not declare newSize bytes, output past newSize, bytes after the
  // frame. After an error the applier is spent: every later call fails too.
  platform::MaybeError add(
      std::span<const std::byte> patch,
      const std::function<platform::MaybeError(std::span<const std::byte>)>& out);

  // The frame is complete and exactly newSize bytes came out. Both calls fail with "patch: the
  // old version changed while the patch was applied" once a read of the old version found it
  // cut shorter by another program: what came out is then not the new version.
  platform::MaybeError finish();

 private:
  struct State;
  explicit PatchApplier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace engine
