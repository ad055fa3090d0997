#pragma once
// Scheduling of the calling thread.

namespace platform {

// Lowers the calling thread's CPU and I/O priority for work that runs beside the game and
// must not take its frames: Windows' background processing mode; elsewhere the lowest
// nice value and the idle I/O class, for this thread only.
void enterBackgroundMode();

}  // namespace platform
