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

#include "launcher/updater.h"
#include "launcher/utils.h"
#include "platform/sha256.h"

namespace fs = std::filesystem;

namespace {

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
BENCHMARK(SHA256InMemory)->Arg(4 << 10)->Arg(256 << 10);

// computeFileHash on a large file whose pages are cached: read plus digest.
void ComputeFileHashLarge(benchmark::State& state) {
  std::string path = largeFile();
  launcher::computeFileHash(path);  // into the page cache
  for (auto _ : state) benchmark::DoNotOptimize(launcher::computeFileHash(path));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}
BENCHMARK(ComputeFileHashLarge)->Unit(benchmark::kMillisecond)->UseRealTime();

// computeFileHash per small file: what opening, reading and closing cost beside the digest.
void ComputeFileHashSmall(benchmark::State& state) {
  std::vector<std::string> files = smallFiles();
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(launcher::computeFileHash(files[next]));
    next = (next + 1) % files.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ComputeFileHashSmall)->UseRealTime();

// Digests of many small files handed out in order, read on the caller's thread alone (0) or
// with threads ahead (1, 3): what look-ahead gains and what its hand-overs cost per file.
void DigestsAheadSmall(benchmark::State& state) {
  std::vector<std::string> files = smallFiles();
  launcher::LookAhead lookAhead{static_cast<unsigned>(state.range(0)), 64};
  if (lookAhead.threads == 0) lookAhead = launcher::LookAhead::none();
  for (auto _ : state) {
    launcher::DigestsAhead digests(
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

// Decoding a list of 20,000 entries.
void DecodeFileList(benchmark::State& state) {
  std::string body = "{\"files\":[";
  for (int i = 0; i < 20000; ++i) {
    std::string name = "data/d" + std::to_string(i / 1000) + "/f" + std::to_string(i);
    body += std::string(i ? "," : "") + "{\"name\":\"" + name +
            "\",\"url\":\"http://127.0.0.1:8080/small/" + name + "\",\"path\":\"" + name +
            "\",\"sha256\":\"" + std::string(64, 'a') + "\"}";
  }
  body += "]}";
  for (auto _ : state) benchmark::DoNotOptimize(launcher::decodeFileList(body));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(DecodeFileList)->Unit(benchmark::kMillisecond);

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
