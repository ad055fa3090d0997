#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/posix/file_cache.h"
#include "platform/threads.h"

namespace platform {

namespace {

// From linux/ioprio.h, which glibc does not wrap.
constexpr int ioprioWhoProcess = 1;
constexpr int ioprioClassIdle = 3;
constexpr int ioprioClassShift = 13;

}  // namespace

thread_local bool backgroundMode = false;

bool inBackgroundMode() {
  return backgroundMode;
}

void enterBackgroundMode() {
  backgroundMode = true;
  // On Linux both take a thread id for "process" and then affect that thread alone.
  pid_t thread = static_cast<pid_t>(::syscall(SYS_gettid));
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), 19);
  ::syscall(SYS_ioprio_set, ioprioWhoProcess, thread, ioprioClassIdle << ioprioClassShift);
  leaveFileCacheOnThisThread();
}

}  // namespace platform
