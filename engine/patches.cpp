#include "engine/patches.h"

#include <string>
#include <utility>

#include "platform/mapped_file.h"
#include "platform/zstd_patch.h"

namespace engine {

namespace {

platform::Error patchError(const std::string& message) {
  return platform::Error{"patch: " + message};
}

// Another program cut the old version shorter while it was mapped (POSIX only), so the patch
// read zeros in place of some of its bytes.
platform::Error changedError() {
  return patchError("the old version changed while the patch was applied");
}

}  // namespace

struct PatchApplier::State {
  platform::MappedFile old;
  platform::ZstdPatchDecoder decoder;
  std::uint64_t newSize = 0;
  std::uint64_t written = 0;
  std::optional<platform::Error> failed;
};

PatchApplier::PatchApplier(std::unique_ptr<State> state) : state_(std::move(state)) {}
PatchApplier::PatchApplier(PatchApplier&&) noexcept = default;
PatchApplier& PatchApplier::operator=(PatchApplier&&) noexcept = default;
PatchApplier::~PatchApplier() = default;

platform::Result<PatchApplier> PatchApplier::open(const std::string& oldPath,
                                                  std::uint64_t newSize) {
  if (newSize > maxPatchFileBytes) {
    return patchError("the new version is larger than " + std::to_string(maxPatchFileBytes) +
                      " bytes");
  }
  auto old = platform::MappedFile::open(oldPath);
  if (!old) return platform::wrapError("patch", old.error());
  if (old->size() > maxPatchFileBytes) {
    return patchError("the old version is larger than " + std::to_string(maxPatchFileBytes) +
                      " bytes");
  }
  auto decoder = platform::ZstdPatchDecoder::open(old->bytes(), maxPatchWindowLog, newSize);
  if (!decoder) return platform::wrapError("patch", decoder.error());
  // The decoder refers to the mapping's pages, which stay where they are when the mapping
  // object moves.
  return PatchApplier(std::unique_ptr<State>(
      new State{std::move(*old), std::move(*decoder), newSize, 0, std::nullopt}));
}

platform::MaybeError PatchApplier::add(
    std::span<const std::byte> patch,
    const std::function<platform::MaybeError(std::span<const std::byte>)>& out) {
  State& state = *state_;
  if (state.failed) return state.failed;
  auto fail = [&](platform::Error error) {
    state.failed = std::move(error);
    return state.failed;
  };
  if (state.decoder.frameEnded()) {
    if (patch.empty()) return std::nullopt;
    return fail(patchError("bytes after the end of its frame"));
  }
  bool tooLong = false;
  std::optional<platform::Error> sinkError;
  auto used =
      state.decoder.decode(patch, [&](std::span<const std::byte> block) -> platform::MaybeError {
        if (block.size() > state.newSize - state.written) {
          tooLong = true;
          return platform::Error{};
        }
        state.written += block.size();
        if (auto error = out(block)) {
          sinkError = error;
          return error;
        }
        return std::nullopt;
      });
  // Whatever else went wrong then may come from the zeros read in place of the old version.
  if (state.old.cutShort()) return fail(changedError());
  if (tooLong) {
    return fail(patchError("it makes more than " + std::to_string(state.newSize) + " bytes"));
  }
  if (sinkError) return fail(*sinkError);
  if (!used) return fail(platform::wrapError("patch", used.error()));
  if (*used < patch.size()) return fail(patchError("bytes after the end of its frame"));
  return std::nullopt;
}

platform::MaybeError PatchApplier::finish() {
  State& state = *state_;
  if (state.failed) return state.failed;
  if (state.old.cutShort()) return changedError();
  if (!state.decoder.frameEnded()) return patchError("it ends before its frame does");
  if (state.written != state.newSize) {
    return patchError("it makes " + std::to_string(state.written) + " bytes, not " +
                      std::to_string(state.newSize));
  }
  return std::nullopt;
}

}  // namespace engine
