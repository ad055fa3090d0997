#pragma once
// Shared by the systems' placeFile: the content of a finished file written into the file it
// replaces, in place (through a link, or into a file that cannot be replaced but written).

#include <optional>
#include <string>

#include "platform/files.h"

namespace platform {

// Copies what staged holds, read through staged itself from its start, into target, then
// removes staged. With placed, which file was written.
std::optional<PlacementFailure> copyIntoPlace(File& staged, const std::string& target,
                                              std::optional<FileIdentity>* placed);

}  // namespace platform
