// The rolling share of the `changed` check, on a planning clock: an hour and more of monitor
// passes, a minute apart, over files whose stamps never change, the first of them one that
// digests everything (the check run, or a monitor's first pass) on a fast disk or a slow one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "engine/verified_files.h"

namespace {

using namespace std::chrono_literals;
using Clock = engine::VerifiedFiles::Clock;

constexpr auto everyByteWithin = std::chrono::minutes(30);
constexpr std::int64_t longAgo = 1'000'000'000;  // well before any pass, in file-clock time

struct Game {
  std::vector<engine::FileEntry> files;
  std::map<std::string, platform::FileStamp> stamps;
};

// Files of very different sizes, as a game has.
Game sampleGame(int count) {
  Game game;
  for (int i = 0; i < count; ++i) {
    std::string path = "data/file" + std::to_string(i) + ".pak";
    game.files.push_back({path, "http://127.0.0.1/" + path, path, std::string(64, 'a')});
    std::uint64_t size = (i % 7 == 0) ? 900u << 20 : (std::uint64_t(i % 13) + 1) << 16;
    game.stamps[path] = {{1, std::uint64_t(i) + 1}, size, longAgo, longAgo};
  }
  return game;
}

// Many files of one size, so that each pass's share is what its time earns, give or take a file.
Game evenGame(int count, std::uint64_t size) {
  Game game = sampleGame(count);
  for (auto& [path, stamp] : game.stamps) stamp.size = size;
  return game;
}

// Runs passes a minute apart, each reading the files it digests one after another at
// bytesPerSecond, and notes when the read of each file began.
std::map<std::string, std::vector<Clock::time_point>> runPasses(const Game& game, int passes,
                                                                std::vector<double>& shares,
                                                                double bytesPerSecond = 1e9) {
  Clock::time_point now{};
  engine::VerifiedFiles verified(
      everyByteWithin,
      [&](const std::string& path) -> platform::Result<platform::FileStamp> {
        return game.stamps.at(path);
      },
      [&] { return now; });
  std::map<std::string, std::vector<Clock::time_point>> digested;
  double total = 0;
  for (const auto& [path, stamp] : game.stamps) total += static_cast<double>(stamp.size);
  for (int pass = 0; pass < passes; ++pass) {
    verified.beginPass(game.files);
    double bytes = 0;
    for (const engine::FileEntry& entry : game.files) {
      if (verified.stillCurrent(entry)) continue;
      digested[entry.Path].push_back(now);
      verified.verified(entry, game.stamps.at(entry.Path), longAgo + 3600 * longAgo);
      const auto size = static_cast<double>(game.stamps.at(entry.Path).size);
      bytes += size;
      now += std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(size / bytesPerSecond));
    }
    shares.push_back(bytes / total);
    verified.endPass();
    now += 60s;
  }
  return digested;
}

}  // namespace

// 1 GB/s reads the sample game in about half a minute; 50 MB/s (a spinning disk) takes nine.
constexpr double fastDisk = 1e9, slowDisk = 50e6;

TEST(RollingShare, DigestsEveryFileAgainWithinTheBound) {
  Game game = sampleGame(200);
  for (double speed : {fastDisk, slowDisk}) {
    std::vector<double> shares;
    auto digested = runPasses(game, 150, shares, speed);
    for (const auto& [path, times] : digested) {
      ASSERT_GE(times.size(), 4u) << path;
      for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_LE(times[i] - times[i - 1], everyByteWithin)
            << path << " digest " << i << " at " << speed << " B/s";
      }
    }
  }
}

// The pass that digested everything earns no share for its own length: the next one takes
// about what a steady pass does, however long the first took, not the bytes of the minutes
// the first spent reading (16 GiB: 17 s on the fast disk, nearly six minutes on the slow one).
TEST(RollingShare, ThePassAfterOneThatDigestedEverythingTakesASteadyShare) {
  Game game = evenGame(1000, 16 << 20);
  for (double speed : {fastDisk, slowDisk}) {
    std::vector<double> shares;
    runPasses(game, 90, shares, speed);
    double steady = 0;
    for (auto share = shares.begin() + 40; share != shares.end(); ++share) steady += *share;
    steady /= static_cast<double>(shares.size() - 40);
    EXPECT_EQ(shares[0], 1.0);
    EXPECT_LT(shares[1], 1.5 * steady)
        << shares[1] << " against " << steady << " after a first pass at " << speed << " B/s";
  }
}

TEST(RollingShare, TakesAboutTheSameShareEveryPass) {
  Game game = sampleGame(200);
  std::vector<double> shares;
  runPasses(game, 150, shares);
  EXPECT_EQ(shares[0], 1.0);  // the first pass digests everything
  // Past its first round, each pass takes about what a minute of the half hour earns (1/30,
  // a little more for the margin), and none takes much more: large files make it uneven.
  double largest = *std::max_element(shares.begin() + 40, shares.end());
  double average = 0;
  for (auto share = shares.begin() + 40; share != shares.end(); ++share) average += *share;
  average /= static_cast<double>(shares.size() - 40);
  EXPECT_NEAR(average, 61.0 / (30 * 60 - 2 * 61), 0.005);
  EXPECT_LT(largest, 2.5 * average) << largest;
}
