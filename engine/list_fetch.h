#pragma once
// The file list a pass checks against: fetched (or the kept one, when the server says it has not
// changed), with its signature checked as it arrives, and a signed list taken.

#include <memory>

#include "engine/file_list.h"
#include "engine/list_signature.h"
#include "engine/update_pass.h"
#include "platform/errors.h"

namespace engine {

// What a signed list must hold before the pass uses it, and then its timestamp recorded. The
// signature vouches for the publisher's bytes, not for what they make the pass do: an entry
// without a size would let its server send without end, so such a list is refused before
// anything is read or written. A list that the pass will fail on (an entry outside the game
// folder) is used as any other, but its timestamp is not recorded: it must not hold back the
// publisher's next list.
MaybeError takeSigned(ListSignature& signature, const FileList& list, const PassInputs& pass);

// The list the pass checks against: fresh from a 200 answer, or the kept one on a 304 to a
// conditional request. A signed list's signature is fetched and checked either way, the kept
// list's against the bytes it came in, so that a 304 takes nothing the signature does not.
Result<std::shared_ptr<const FileList>> fetchFileList(const PassInputs& pass);

}  // namespace engine
