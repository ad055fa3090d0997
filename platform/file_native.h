#pragma once
// The system's own part of an open File (platform/files.h): FileNative, File's private base,
// one per system, the way a portable library keeps each platform's state in a type of that
// platform's and the shared object names only the type. For platform/ only.

#ifdef _WIN32
#include "platform/win32/file_native.h"
#else
#include "platform/posix/file_native.h"
#endif
