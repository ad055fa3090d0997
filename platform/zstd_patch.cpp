#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_enableDedicatedDictSearch, as the zstd tool sets it
#include "platform/zstd_patch.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace platform {

namespace {

Error zstdError(std::size_t code) {
  return Error{ZSTD_getErrorName(code)};
}

struct CContextFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DContextFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

unsigned highestBit(std::uint64_t value) {
  unsigned count = 0;
  while (value >>= 1) ++count;
  return count;
}

}  // namespace

unsigned zstdPatchWindowLog(std::uint64_t newSize) {
  unsigned log = highestBit(newSize) + 1;
  return std::clamp<unsigned>(log, ZSTD_WINDOWLOG_MIN, ZSTD_WINDOWLOG_MAX);
}

// The zstd tool's patch-from compression, parameter for parameter (programs/fileio.c,
// FIO_createCResources and FIO_adjustParamsForPatchFromMode): its --long=27 turns long
// distance matching on, and its window then follows the new file's size. The tool compresses
// on one worker thread by default, whose frames differ from the single-threaded encoder's;
// the worker's frames are the same for any number of workers.
MaybeError makeZstdPatch(std::span<const std::byte> oldVersion,
                         std::span<const std::byte> newVersion, const ByteSink& out) {
  std::unique_ptr<ZSTD_CCtx, CContextFree> context(ZSTD_createCCtx());
  if (!context) return Error{"Allocation error : not enough memory"};
  ZSTD_CCtx* cctx = context.get();
  const std::pair<ZSTD_cParameter, int> parameters[] = {
      {ZSTD_c_contentSizeFlag, 1},
      {ZSTD_c_dictIDFlag, 1},
      {ZSTD_c_checksumFlag, 1},
      {ZSTD_c_compressionLevel, 19},
      {ZSTD_c_targetCBlockSize, 0},
      {ZSTD_c_srcSizeHint, 0},
      {ZSTD_c_enableLongDistanceMatching, 1},
      {ZSTD_c_ldmHashLog, 0},
      {ZSTD_c_ldmMinMatch, 0},
      {ZSTD_c_useRowMatchFinder, 0},
      {ZSTD_c_windowLog, static_cast<int>(zstdPatchWindowLog(newVersion.size()))},
      {ZSTD_c_chainLog, 0},
      {ZSTD_c_hashLog, 0},
      {ZSTD_c_searchLog, 0},
      {ZSTD_c_minMatch, 0},
      {ZSTD_c_targetLength, 0},
      {ZSTD_c_strategy, 0},
      {ZSTD_c_literalCompressionMode, 0},
      {ZSTD_c_enableDedicatedDictSearch, 1},
      {ZSTD_c_nbWorkers, 1},
      {ZSTD_c_jobSize, 0},
      {ZSTD_c_rsyncable, 0},
  };
  for (const auto& [parameter, value] : parameters) {
    std::size_t result = ZSTD_CCtx_setParameter(cctx, parameter, value);
    if (ZSTD_isError(result)) return zstdError(result);
  }
  std::size_t result = ZSTD_CCtx_setPledgedSrcSize(cctx, newVersion.size());
  if (ZSTD_isError(result)) return zstdError(result);
  result = ZSTD_CCtx_refPrefix(cctx, oldVersion.data(), oldVersion.size());
  if (ZSTD_isError(result)) return zstdError(result);

  // Fed as the tool reads: one input buffer at a time, the last with the end directive.
  std::vector<std::byte> output(ZSTD_CStreamOutSize());
  const std::size_t piece = ZSTD_CStreamInSize();
  std::size_t offset = 0;
  for (;;) {
    std::size_t length = std::min(piece, newVersion.size() - offset);
    ZSTD_inBuffer input{newVersion.data() + offset, length, 0};
    offset += length;
    ZSTD_EndDirective directive =
        (length == 0 || offset == newVersion.size()) ? ZSTD_e_end : ZSTD_e_continue;
    std::size_t remaining = 1;
    while (input.pos != input.size || (directive == ZSTD_e_end && remaining != 0)) {
      ZSTD_outBuffer buffer{output.data(), output.size(), 0};
      remaining = ZSTD_compressStream2(cctx, &buffer, &input, directive);
      if (ZSTD_isError(remaining)) return zstdError(remaining);
      if (buffer.pos > 0) {
        if (auto error = out({output.data(), buffer.pos})) return error;
      }
    }
    if (directive == ZSTD_e_end) return std::nullopt;
  }
}

struct ZstdPatchDecoder::State {
  std::unique_ptr<ZSTD_DCtx, DContextFree> context;
  std::uint64_t contentSize = 0;
  unsigned windowLogMax = 0;
  // The frame header's bytes until the whole header is here and checked.
  std::vector<std::byte> header;
  bool headerChecked = false;
  bool ended = false;
  std::vector<std::byte> output;

  MaybeError checkHeader() {
    ZSTD_frameHeader frame;
    std::size_t needed = ZSTD_getFrameHeader(&frame, header.data(), header.size());
    if (ZSTD_isError(needed)) return Error{"not a zstd frame"};
    if (needed > 0) return std::nullopt;  // not yet whole
    if (frame.frameType != ZSTD_frame) return Error{"not a zstd frame"};
    if (frame.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) {
      return Error{"the frame declares no size"};
    }
    if (frame.frameContentSize != contentSize) {
      return Error{"the frame declares " + std::to_string(frame.frameContentSize) + " bytes, not " +
                   std::to_string(contentSize)};
    }
    // The decoder checks the window itself only where it keeps one: not when a whole frame
    // arrives in one piece with room for all of its output.
    if (frame.windowSize > (std::uint64_t{1} << windowLogMax)) {
      return Error{ZSTD_getErrorString(ZSTD_error_frameParameter_windowTooLarge)};
    }
    headerChecked = true;
    return std::nullopt;
  }

  // Runs the decoder over input; the number of input bytes it took.
  Result<std::size_t> run(std::span<const std::byte> input, const ByteSink& out) {
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    for (;;) {
      ZSTD_outBuffer buffer{output.data(), output.size(), 0};
      std::size_t result = ZSTD_decompressStream(context.get(), &buffer, &in);
      if (ZSTD_isError(result)) return zstdError(result);
      if (buffer.pos > 0) {
        if (auto error = out({output.data(), buffer.pos})) return *error;
      }
      if (result == 0) {
        ended = true;
        break;
      }
      // A full output buffer may leave more inside the decoder: another round takes it out.
      if (in.pos == in.size && buffer.pos < buffer.size) break;
    }
    return in.pos;
  }
};

ZstdPatchDecoder::ZstdPatchDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZstdPatchDecoder::ZstdPatchDecoder(ZstdPatchDecoder&&) noexcept = default;
ZstdPatchDecoder& ZstdPatchDecoder::operator=(ZstdPatchDecoder&&) noexcept = default;
ZstdPatchDecoder::~ZstdPatchDecoder() = default;

Result<ZstdPatchDecoder> ZstdPatchDecoder::open(std::span<const std::byte> prefix,
                                                unsigned windowLogMax, std::uint64_t contentSize) {
  auto state = std::make_unique<State>();
  state->context.reset(ZSTD_createDCtx());
  if (!state->context) return Error{"Allocation error : not enough memory"};
  ZSTD_DCtx* dctx = state->context.get();
  std::size_t result =
      ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, static_cast<int>(windowLogMax));
  if (ZSTD_isError(result)) return zstdError(result);
  result = ZSTD_DCtx_refPrefix(dctx, prefix.data(), prefix.size());
  if (ZSTD_isError(result)) return zstdError(result);
  state->contentSize = contentSize;
  state->windowLogMax = windowLogMax;
  state->output.resize(ZSTD_DStreamOutSize());
  return ZstdPatchDecoder(std::move(state));
}

Result<std::size_t> ZstdPatchDecoder::decode(std::span<const std::byte> input,
                                             const ByteSink& out) {
  State& state = *state_;
  if (state.ended) return std::size_t{0};
  if (state.headerChecked) return state.run(input, out);
  // Gather the header (at most ZSTD_FRAMEHEADERSIZE_MAX bytes), check it, then decode it and
  // the rest as one.
  std::size_t before = state.header.size();
  std::size_t take = std::min(input.size(), ZSTD_FRAMEHEADERSIZE_MAX - before);
  state.header.insert(state.header.end(), input.begin(),
                      input.begin() + static_cast<std::ptrdiff_t>(take));
  if (auto error = state.checkHeader()) return *error;
  if (!state.headerChecked) {
    if (state.header.size() == ZSTD_FRAMEHEADERSIZE_MAX) return Error{"not a zstd frame"};
    return input.size();
  }
  std::vector<std::byte> header = std::move(state.header);
  auto used = state.run(header, out);
  if (!used) return used;
  if (*used < header.size()) return *used - before;  // the frame ended inside the header bytes
  auto rest = state.run(input.subspan(take), out);
  if (!rest) return rest;
  return take + *rest;
}

bool ZstdPatchDecoder::frameEnded() const {
  return state_->ended;
}

}  // namespace platform
