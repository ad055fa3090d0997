#pragma once
// Between the POSIX sources of the platform: threads in background mode read files without
// leaving them in the system's file cache (files.h).

namespace platform {

// Files this thread opens for reading from now on leave the cache as they found it.
void leaveFileCacheOnThisThread();

}  // namespace platform
