#pragma once
// Stand-in for the patch applier, written to the agreed interface until the real one is
// merged: it opens nothing, so that every patch falls back to the whole file.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/errors.h"

namespace launcher {

inline constexpr std::uint64_t maxPatchFileBytes = std::uint64_t{128} << 20;

class PatchApplier {
 public:
  static platform::Result<PatchApplier> open(const std::string&, std::uint64_t) {
    return platform::Error{"patches are not built in"};
  }
  platform::MaybeError add(std::span<const std::byte>,
                           const std::function<platform::MaybeError(std::span<const std::byte>)>&) {
    return platform::Error{"patches are not built in"};
  }
  platform::MaybeError finish() { return platform::Error{"patches are not built in"}; }
};

}  // namespace launcher
