// Prints how many handles each running process of a given program name holds, one line per
// process: "<process id> <handles>". The soak reads it for the Windows launcher under Wine,
// where the Unix side's descriptors say little about the program's own handles and
// GetProcessHandleCount answers 0; the system's handle table is exact on both.
//
//   kestrel_handle_count.exe PROGRAM.exe

#include <windows.h>
// after windows.h, which they need
#include <tlhelp32.h>
#include <winternl.h>

#include <cstdio>
#include <cwchar>
#include <map>
#include <vector>

namespace {

// SystemHandleInformation's layout: a count, then one entry per open handle in the system.
constexpr auto systemHandleInformation = static_cast<SYSTEM_INFORMATION_CLASS>(16);
struct HandleEntry {
  ULONG processId;
  UCHAR objectType;
  UCHAR flags;
  USHORT handle;
  PVOID object;
  ACCESS_MASK grantedAccess;
};
struct HandleTable {
  ULONG count;
  HandleEntry entries[1];
};
constexpr NTSTATUS infoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);

std::vector<DWORD> processesNamed(const wchar_t* name) {
  std::vector<DWORD> found;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (::_wcsicmp(entry.szExeFile, name) == 0) found.push_back(entry.th32ProcessID);
  }
  ::CloseHandle(snapshot);
  return found;
}

bool handleCounts(std::map<DWORD, unsigned long>& counts) {
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    ULONG needed = 0;
    NTSTATUS status = ::NtQuerySystemInformation(systemHandleInformation, buffer.data(),
                                                 static_cast<ULONG>(buffer.size()), &needed);
    if (status == infoLengthMismatch) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status != 0) {
      std::fprintf(stderr, "kestrel_handle_count: the handle table is unreadable (0x%lx)\n",
                   static_cast<unsigned long>(status));
      return false;
    }
    break;
  }
  const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
  for (ULONG i = 0; i < table->count; ++i) {
    auto owner = counts.find(table->entries[i].processId);
    if (owner != counts.end()) ++owner->second;
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kestrel_handle_count PROGRAM.exe\n");
    return 2;
  }
  std::map<DWORD, unsigned long> counts;
  for (DWORD process : processesNamed(argv[1])) counts[process] = 0;
  if (!handleCounts(counts)) return 1;
  for (const auto& [process, handles] : counts) std::printf("%lu %lu\n", process, handles);
  return 0;
}
