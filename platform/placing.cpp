#include <memory>

#include "platform/files.h"
#include "platform/placing.h"

namespace platform {

std::optional<PlacementFailure> copyIntoPlace(File& staged, const std::string& target,
                                              std::optional<FileIdentity>* placed) {
  using Step = PlacementFailure::Step;
  // The bytes come from the file the caller checked, not from whatever its name leads to now.
  if (auto error = staged.seekToStart()) return PlacementFailure{Step::open, *error};
  auto to = File::createOrTruncate(target);
  if (!to) return PlacementFailure{Step::open, to.error()};
  constexpr std::size_t blockBytes = 256 << 10;
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(blockBytes);
  for (;;) {
    auto got = staged.read({buffer.get(), blockBytes});
    if (!got) return PlacementFailure{Step::write, got.error()};
    if (*got == 0) break;
    if (auto error = to->write({buffer.get(), *got})) return PlacementFailure{Step::write, *error};
  }
  staged.remove();  // the content is in place; a part left over is only clutter
  if (placed) *placed = to->info().identity;
  return std::nullopt;
}

}  // namespace platform
