// In-process micro-benchmarks of the update pass's parts. scripts/bench runs them with
// KESTREL_BENCH_FILE (a large file, read warm) and KESTREL_BENCH_SMALL (a folder of small
// files); without them, each makes its own data in a temporary folder.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/chunking.h"
#include "engine/file_digest.h"
#include "engine/minisign.h"
#include "engine/update_pass.h"
#include "platform/sha256.h"

namespace fs = std::filesystem;

namespace {

// The tests' publisher key (tests/support/keys/publisher.key, minisign -G -W).
constexpr char benchSecretKey[] = R"(untrusted comment: a key for the benchmarks only
RWQAAEIyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAArGJuKoG62+bhszMwR9CRu+huDehPG2l0xqUU8DD2e/l+FxYtv8l3IaX1GBoHUKwqMXgLZIDfBll2q/et9u5qHSy3EYPNyARFAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=
)";

fs::path scratchFolder() {
  static const fs::path folder = [] {
    fs::path path =
        fs::temp_directory_path() / ("kestrel-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(path);
    return path;
  }();
  return folder;
}

void writeRandom(const fs::path& path, std::size_t size) {
  std::mt19937_64 random(size);
  std::string content(size, '\0');
  for (char& c : content) c = static_cast<char>(random());
  std::ofstream(path, std::ios::binary) << content;
}

std::string largeFile() {
  if (const char* given = std::getenv("KESTREL_BENCH_FILE")) return given;
  fs::path path = scratchFolder() / "large.bin";
  if (!fs::exists(path)) writeRandom(path, 64 << 20);
  return path.string();
}

std::vector<std::string> smallFiles() {
  std::vector<std::string> files;
  if (const char* given = std::getenv("KESTREL_BENCH_SMALL")) {
    for (const auto& entry : fs::directory_iterator(given)) files.push_back(entry.path().string());
    return files;
  }
  fs::path folder = scratchFolder() / "small";
  fs::create_directories(folder);
  for (int i = 0; i < 1000; ++i) {
    std::string name = "f";
    name += std::to_string(i);  // not "f" + ...: GCC 12 warns falsely (-Wrestrict) on that
    fs::path path = folder / name;
    if (!fs::exists(path)) writeRandom(path, 4096);
    files.push_back(path.string());
  }
  return files;
}

// SHA-256 over memory that stays in the cache: the single-core limit of every digest below.
void SHA256InMemory(benchmark::State& state) {
  std::vector<std::byte> block(static_cast<std::size_t>(state.range(0)), std::byte{7});
  for (auto _ : state) {
    platform::SHA256 digest;
    digest.update(block);
    benchmark::DoNotOptimize(digest.finish());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(SHA256InMemory)->Arg(4 << 10)->Arg(256 << 10)->Arg(4 << 20);

// Random bytes that stay in the cache, for the chunker beside SHA-256 over the same amount.
const std::vector<std::byte>& randomBlock(std::size_t size) {
  static std::vector<std::byte> block = [size] {
    std::mt19937_64 random(size);
    std::vector<std::byte> bytes(size);
    for (std::byte& b : bytes) b = static_cast<std::byte>(random());
    return bytes;
  }();
  return block;
}

// The chunker alone: where the chunks of 4 MiB end, one core. The publisher's target is three
// times SHA256InMemory/4194304.
void ChunkBoundaries(benchmark::State& state) {
  const std::vector<std::byte>& block = randomBlock(4 << 20);
  for (auto _ : state) {
    std::span<const std::byte> rest(block);
    std::size_t chunks = 0;
    while (!rest.empty()) {
      rest = rest.subspan(engine::chunkLength(rest));
      ++chunks;
    }
    benchmark::DoNotOptimize(chunks);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(block.size()));
}
BENCHMARK(ChunkBoundaries);

// A whole index of the same bytes: the boundaries, each chunk's digest and the file's.
void ChunkIndexInMemory(benchmark::State& state) {
  const std::vector<std::byte>& block = randomBlock(4 << 20);
  for (auto _ : state) {
    engine::ChunkStream stream;
    stream.add(block);
    benchmark::DoNotOptimize(stream.finish());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(block.size()));
}
BENCHMARK(ChunkIndexInMemory);

// computeFileHash on a large file whose pages are cached: read plus digest.
void ComputeFileHashLarge(benchmark::State& state) {
  std::string path = largeFile();
  engine::computeFileHash(path);  // into the page cache
  for (auto _ : state) benchmark::DoNotOptimize(engine::computeFileHash(path));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}
BENCHMARK(ComputeFileHashLarge)->Unit(benchmark::kMillisecond)->UseRealTime();

// computeFileHash per small file: what opening, reading and closing cost beside the digest.
void ComputeFileHashSmall(benchmark::State& state) {
  std::vector<std::string> files = smallFiles();
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine::computeFileHash(files[next]));
    next = (next + 1) % files.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ComputeFileHashSmall)->UseRealTime();

// Digests of many small files handed out in order, read on the caller's thread alone (0) or
// with threads ahead (1, 3): what look-ahead gains and what its hand-overs cost per file.
void DigestsAheadSmall(benchmark::State& state) {
  std::vector<std::string> files = smallFiles();
  engine::LookAhead lookAhead{static_cast<unsigned>(state.range(0)), 64};
  if (lookAhead.threads == 0) lookAhead = engine::LookAhead::none();
  for (auto _ : state) {
    engine::DigestsAhead digests(
        files.size(), [&](std::size_t i) -> std::optional<std::string> { return files[i]; },
        lookAhead);
    for (std::size_t i = 0; i < files.size(); ++i) benchmark::DoNotOptimize(digests.next());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(files.size()));
}
BENCHMARK(DigestsAheadSmall)
    ->Arg(0)
    ->Arg(1)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// A list of that many entries as kestrel-publish writes it with --objects.
std::string listOf(int entries) {
  engine::FileList list;
  for (int i = 0; i < entries; ++i) {
    std::string name = "data/d" + std::to_string(i / 1000) + "/f" + std::to_string(i);
    std::string digest = std::string(60, 'a') + std::to_string(1000 + i % 9000);
    list.Files.push_back(
        {name, "http://127.0.0.1:8080/patch/launcher/objects/aa/" + digest, name, digest, 4096});
  }
  return engine::encodeFileList(list);
}

// Decoding a list of 20,000 and of 100,000 entries.
void DecodeFileList(benchmark::State& state) {
  std::string body = listOf(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(engine::decodeFileList(body));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(DecodeFileList)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

// What a key adds to a pass once both files are in: checking the signature of a list of 100,000
// entries (about 24 MB) as its body arrives in 256 KiB blocks, prehashed (minisign's default)
// and in the legacy form (range 1).
void VerifyListSignature(benchmark::State& state) {
  const bool prehashed = state.range(0) == 0;
  std::string body = listOf(100000);
  auto key = engine::decodeSecretKey(benchSecretKey, "");
  auto bytes = std::as_bytes(std::span(body.data(), body.size()));
  engine::MinisignSignature signature = engine::signContent(*key, bytes, "timestamp:1");
  if (!prehashed) {
    signature.prehashed = false;
    signature.signature = platform::signEd25519(bytes, key->key);
  }
  engine::MinisignPublicKey publicKey{key->id, platform::publicKeyOf(key->key)};
  for (auto _ : state) {
    engine::SignedContent content(prehashed);
    for (std::size_t at = 0; at < bytes.size(); at += 256 << 10) {
      content.add(bytes.subspan(at, std::min<std::size_t>(256 << 10, bytes.size() - at)));
    }
    auto check = engine::checkSignature(publicKey, signature, content.finish());
    // the legacy form's comment was signed over the prehashed signature: only the content counts
    if (check == engine::SignatureCheck::contentChanged) state.SkipWithError("did not verify");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(VerifyListSignature)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(scratchFolder(), ignored);
  return 0;
}
