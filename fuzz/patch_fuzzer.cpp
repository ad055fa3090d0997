// Fuzzes the patch applier with whatever a server might send in a patch's place, against a
// fixed old version (64 KiB written once to a temporary file).
//
// Input: the new version's size (2 bytes, little-endian), where the patch is cut in two for the
// two add() calls (1 byte, a share of its length), then the patch. Beyond "no crash, no
// sanitizer report": no more than the new size is ever handed out, a patch that finishes has
// made exactly that many bytes, and an applier that failed stays failed.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "engine/patches.h"
#include "fuzz/fuzz_checks.h"

using fuzz::require;

namespace {

// The old version: byte i is (131 i + i / 256) mod 256, as fuzz/seeds/patch was made from.
const std::string& oldPath() {
  static const std::string path = [] {
    char name[] = "/tmp/kestrel-patch-fuzz.XXXXXX";
    int fd = ::mkstemp(name);
    require(fd >= 0, "a temporary file for the old version");
    std::string content(65536, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
      content[i] = static_cast<char>((i * 131 + (i >> 8)) & 0xff);
    }
    require(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()),
            "the old version written");
    ::close(fd);
    std::atexit([] { ::unlink(oldPath().c_str()); });
    return std::string(name);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint64_t newSize = data[0] | (std::uint64_t{data[1]} << 8);
  std::span<const std::byte> patch(reinterpret_cast<const std::byte*>(data + 3), size - 3);
  const std::size_t cut = patch.size() * data[2] / 255;
  auto applier = engine::PatchApplier::open(oldPath(), newSize);
  require(applier.ok(), "the applier opens");
  std::uint64_t made = 0;
  auto sink = [&](std::span<const std::byte> block) -> platform::MaybeError {
    made += block.size();
    require(made <= newSize, "never more than the new size is handed out");
    return std::nullopt;
  };
  auto first = applier->add(patch.first(cut), sink);
  auto second = first ? first : applier->add(patch.subspan(cut), sink);
  auto finished = applier->finish();
  if (second) {
    require(finished.has_value(), "an applier that failed stays failed");
    require(second->message.rfind("patch: ", 0) == 0, "a refusal says it is the patch's");
    return 0;
  }
  if (!finished) require(made == newSize, "a finished patch made exactly the new size");
  return 0;
}
