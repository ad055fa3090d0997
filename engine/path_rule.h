#pragma once
// Which listed paths the update pass may read and write.

#include <string_view>

namespace engine {

// Whether a listed path stays inside the game folder: not absolute, rooted, drive-relative
// or UNC, no ".." that climbs above the folder (nor a name that Windows reads as ".."), no
// Windows device name and no NUL byte. The list comes over plain HTTP, so a path outside
// would let anyone on the way write any file the player can.
bool isInsideGameFolder(std::string_view path);

}  // namespace engine
