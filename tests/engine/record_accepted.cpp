// Records accepted list timestamps one after another, as a program of the player's that takes
// signed lists does: `record_accepted STATE_FILE PREFIX COUNT` records PREFIX0 ...
// PREFIX<COUNT-1> in STATE_FILE, each with its number plus one. Two of them at once on one state
// file show whether its lock keeps every entry. Exit status 1 when one could not be written.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/accepted_lists.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string stateFile = argv[1];
  const std::string prefix = argv[2];
  const int count = std::atoi(argv[3]);
  for (int i = 0; i < count; ++i) {
    if (engine::recordAcceptedTimestamp(stateFile, prefix + std::to_string(i),
                                        static_cast<std::uint64_t>(i + 1))) {
      return 1;
    }
  }
  return 0;
}
