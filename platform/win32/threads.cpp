#include <windows.h>

#include "platform/threads.h"

namespace platform {

void enterBackgroundMode() {
  // Lowers the thread's CPU, I/O and memory priority until the thread ends.
  SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
}

}  // namespace platform
