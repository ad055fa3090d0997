// The rolling share of the `changed` check, on a planning clock: an hour and more of monitor
// passes, a minute apart, over files whose stamps never change.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "launcher/verified_files.h"

namespace {

using namespace std::chrono_literals;
using Clock = launcher::VerifiedFiles::Clock;

constexpr auto everyByteWithin = std::chrono::minutes(30);
constexpr std::int64_t longAgo = 1'000'000'000;  // well before any pass, in file-clock time

struct Game {
  std::vector<launcher::FileEntry> files;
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

// Runs passes a minute apart, each taking the time its digests take at 1 GB/s, and notes when
// each file was digested.
std::map<std::string, std::vector<Clock::time_point>> runPasses(const Game& game, int passes,
                                                                std::vector<double>& shares) {
  Clock::time_point now{};
  launcher::VerifiedFiles verified(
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
    for (const launcher::FileEntry& entry : game.files) {
      if (verified.stillCurrent(entry)) continue;
      digested[entry.Path].push_back(now);
      bytes += static_cast<double>(game.stamps.at(entry.Path).size);
      verified.verified(entry, game.stamps.at(entry.Path), longAgo + 3600 * longAgo);
    }
    shares.push_back(bytes / total);
    now += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bytes / 1e9));
    verified.endPass();
    now += 60s;
  }
  return digested;
}

}  // namespace

TEST(RollingShare, DigestsEveryFileAgainWithinTheBound) {
  Game game = sampleGame(200);
  std::vector<double> shares;
  auto digested = runPasses(game, 150, shares);
  for (const auto& [path, times] : digested) {
    ASSERT_GE(times.size(), 4u) << path;
    for (std::size_t i = 1; i < times.size(); ++i) {
      EXPECT_LE(times[i] - times[i - 1], everyByteWithin) << path << " digest " << i;
    }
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
