/*
 * Answers the tests' questions about the system through Win32 calls. The read probe is a pair:
 * armReadProbe() sets a file's access time far back, and readSinceArmed() checks whether it has
 * moved on since. Where Windows offers no answer, the functions return at once with an empty,
 * false or -1 result that tells the test so.
 */
#include "tests/support/system.h"

#include <windows.h>

namespace testing_support {

constinit const ThisSystem thisSystem{.windows = true,
                                      .pathListSeparator = ';',
                                      .executableNotFound = "executable file not found in %PATH%",
                                      .errorBadExecutable = 193,  // ERROR_BAD_EXE_FORMAT
                                      .terminatedExitCode = 1};

std::filesystem::path runningProgramFile() {
  // Room for the longest path Windows allows. The call returns the length without the terminator,
  // so the resize cuts the name to fit; a failure returns 0 and gives an empty path.
  std::wstring name(32768, L'\0');
  name.resize(::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size())));
  return std::filesystem::path(name);
}

std::string programFileName(const std::string& stem) {
  return stem + ".exe";
}

InheritableHandle::InheritableHandle(const std::filesystem::path& file) {
  // TRUE marks the handle as inheritable, which is the point of the class. The file itself is
  // created, or emptied if it exists.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE handle =
      ::CreateFileW(file.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inheritable, CREATE_ALWAYS, 0, nullptr);
  // Windows handles carry 32 significant bits even in 64-bit programs, so a long holds one; the
  // destructor widens it again.
  value_ = static_cast<long>(reinterpret_cast<intptr_t>(handle));
}

InheritableHandle::~InheritableHandle() {
  ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(value_)));
}

namespace {

// A day after 1970, in FILETIME's 100 ns since 1601.
constexpr ULONGLONG longAgo = (11644473600ULL + 86400ULL) * 10'000'000ULL;

// Joins the two halves into one number that can be compared: high 1 and low 5 give 4294967301.
ULONGLONG ticks(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

bool armReadProbe(const std::filesystem::path& file) {
  // Asks for the right to change attributes and not for the content, and shares everything, so
  // that a file others hold open can still be armed.
  HANDLE handle = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  FILETIME access{static_cast<DWORD>(longAgo), static_cast<DWORD>(longAgo >> 32)};
  // The null arguments leave the creation and last write times as they are.
  bool set = SetFileTime(handle, nullptr, &access, nullptr) != 0;
  CloseHandle(handle);
  return set;
}

// Looks at metadata alone, so asking does not itself count as a read. The file must have been
// armed before: an ordinary recent access time would also give true. A missing file gives false.
bool readSinceArmed(const std::filesystem::path& file) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data) &&
         ticks(data.ftLastAccessTime) > longAgo;
}

bool controllerLibraryLoaded() {
  for (const wchar_t* name : {L"xinput1_4.dll", L"xinput1_3.dll", L"xinput9_1_0.dll",
                              L"xinput1_2.dll", L"xinput1_1.dll"}) {
    // Finds a library only if it is already loaded, and neither loads it nor adds a reference, so
    // the check does not change its own answer.
    if (::GetModuleHandleW(name) != nullptr) return true;
  }
  return false;
}

// Windows keeps no count that a program may read.
std::optional<std::size_t> cachedPages(const std::filesystem::path&) {
  return std::nullopt;
}

bool dropFromFileCache(const std::filesystem::path&) {
  return false;
}

std::optional<int> threadMemoryPriority() {
  using GetThreadInformationFunction =
      BOOL(WINAPI*)(HANDLE, THREAD_INFORMATION_CLASS, LPVOID, DWORD);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  // Looked up while running, so the program still starts where kernel32 lacks the function; the
  // result is then empty.
  auto get = reinterpret_cast<GetThreadInformationFunction>(
      reinterpret_cast<void*>(::GetProcAddress(kernel, "GetThreadInformation")));
  ULONG priority = 0;  // MEMORY_PRIORITY_INFORMATION's one member
  if (!get || !get(::GetCurrentThread(), ThreadMemoryPriority, &priority, sizeof priority)) {
    return std::nullopt;
  }
  return static_cast<int>(priority);
}

int readPlainMappingCutShort(const std::filesystem::path&) {
  return -1;
}

}  // namespace testing_support
