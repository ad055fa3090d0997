#pragma once
// Binary patches in zstd's patch-from form: one standard zstd frame compressed with the old
// version of a file as its prefix, so that only what the old version lacks costs bytes. The
// only code that sees libzstd.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/errors.h"

namespace platform {

using ByteSink = std::function<MaybeError(std::span<const std::byte>)>;

// The window a patch for a new version of `newSize` bytes is made with, as the zstd tool
// chooses it in its patch-from mode: one bit more than the size's highest, at least 2^10.
unsigned zstdPatchWindowLog(std::uint64_t newSize);

// Writes to out, piece by piece, exactly the bytes that
//   zstd -19 --long=27 --patch-from=OLD NEW
// writes (this libzstd's version, which is the zstd tool's in both builds): level 19, long
// distance matching, the window above, one compression worker, the content size and a
// checksum in the frame. Memory: the encoder's tables and one window, about 5 times the new
// version's size at most; nothing of the old version is copied.
MaybeError makeZstdPatch(std::span<const std::byte> oldVersion,
                         std::span<const std::byte> newVersion, const ByteSink& out);

// Decodes one patch frame, streaming, against the old version as its prefix (referenced, not
// copied: it must outlive the decoder). The frame must be a zstd frame (not a skippable one)
// that declares exactly `contentSize` bytes and a window of at most 2^windowLogMax bytes; the
// decoder keeps at most min(window, contentSize) plus two blocks of output.
class ZstdPatchDecoder {
 public:
  ZstdPatchDecoder(ZstdPatchDecoder&&) noexcept;
  ZstdPatchDecoder& operator=(ZstdPatchDecoder&&) noexcept;
  ~ZstdPatchDecoder();

  static Result<ZstdPatchDecoder> open(std::span<const std::byte> prefix, unsigned windowLogMax,
                                       std::uint64_t contentSize);

  // Decodes what it can of input; each piece of output goes to out as it is made (an error
  // from out stops and is returned). Returns how many bytes of input belong to the frame: all
  // of them unless the frame ended inside input. Errors are zstd's own texts ("Data corruption
  // detected", "Frame requires too much memory for decoding", ...) or "not a zstd frame",
  // "the frame declares no size", "the frame declares <n> bytes, not <contentSize>".
  Result<std::size_t> decode(std::span<const std::byte> input, const ByteSink& out);

  // The frame's last block and checksum have been decoded.
  bool frameEnded() const;

 private:
  struct State;
  explicit ZstdPatchDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform
