#pragma once
// Threads: detached tasks, and the scheduling of the calling thread.

#include <functional>

#include "platform/errors.h"

namespace platform {

// Runs task on a thread of its own that is never joined: it ends when it returns or when the
// process does. Every detached task of the program starts here, under one failure rule: when
// the system gives no thread, the task never runs, what it holds has been released by the time
// this returns, and the system's reason comes back. Nothing is thrown. What the task's absence
// means is the caller's to say.
MaybeError startDetachedTask(std::function<void()> task);

// For tests: while refused, every start fails as when the system is out of threads, with
// the reason "Resource temporarily unavailable".
void refuseDetachedTasks(bool refuse);

// Lowers the calling thread's CPU, I/O and memory priority for work that runs beside the game
// and must not take its frames or its file cache: Windows' background processing mode, with
// the lowest memory priority for the pages it reads (so they are the first to go); elsewhere the
// lowest nice value and the idle I/O class, for this thread only, and files it reads leave the
// file cache as they found it (files.h).
void enterBackgroundMode();

// Whether the calling thread has entered background mode: work it would hand to other threads
// (which start at normal priority) stays on it.
bool inBackgroundMode();

}  // namespace platform
