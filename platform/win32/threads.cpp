#include <windows.h>

#include "platform/threads.h"

namespace platform {

namespace {

// SetThreadInformation came with Windows 8; the launcher also runs on older systems, where
// the background mode alone lowers the memory priority.
using SetThreadInformationFunction = BOOL(WINAPI*)(HANDLE, THREAD_INFORMATION_CLASS, LPVOID, DWORD);

void lowestMemoryPriority() {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  auto set = reinterpret_cast<SetThreadInformationFunction>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadInformation")));
  if (!set) return;
  ULONG priority = MEMORY_PRIORITY_VERY_LOW;  // MEMORY_PRIORITY_INFORMATION's one member
  set(GetCurrentThread(), ThreadMemoryPriority, &priority, sizeof priority);
}

}  // namespace

thread_local bool backgroundMode = false;

bool inBackgroundMode() {
  return backgroundMode;
}

void enterBackgroundMode() {
  backgroundMode = true;
  // Lowers the thread's CPU, I/O and memory priority until the thread ends.
  SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
  // The background mode is documented to lower the memory priority too; said outright, the
  // pages this thread reads are the first the system lets go, whatever that mode does.
  lowestMemoryPriority();
}

}  // namespace platform
