#pragma once
// Shared by the systems' placeFile: the content of a finished file written into the file it
// replaces, in place (through a link, or into a file that cannot be replaced but written).

#include <optional>
#include <string>

#include "platform/files.h"

namespace platform {

std::optional<PlacementFailure> copyIntoPlace(const std::string& staged, const std::string& target);

}  // namespace platform
