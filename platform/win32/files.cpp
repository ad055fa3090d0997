#include <windows.h>
// after windows.h, which they need
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/files.h"
#include "platform/placing.h"
#include "platform/win32/wide.h"

namespace platform {

namespace {

Error fileError(const char* operation, const std::string& path, DWORD code) {
  return Error{std::string(operation) + " " + path + ": " + systemMessage(static_cast<int>(code))};
}

// The absolute form of a path with backslashes only, behind a namespace prefix (a network
// path's behind prefix + "UNC\\"); the path as it is where the system cannot make it absolute.
std::wstring fullPathBehind(const wchar_t* prefix, std::wstring wide) {
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (length == 0) return wide;
  std::wstring full(length, L'\0');
  length = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
  full.resize(length);
  if (full.rfind(L"\\\\", 0) == 0) return prefix + (L"UNC\\" + full.substr(2));
  return prefix + full;
}

// The wide form for the file APIs. Long paths get the \\?\ form, which takes them past
// MAX_PATH but needs an absolute path with backslashes only.
std::wstring nativePath(const std::string& path) {
  std::wstring wide = win32::widen(path);
  if (wide.size() < 240) return wide;
  return fullPathBehind(L"\\\\?\\", std::move(wide));
}

constexpr DWORD shareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
// A file a program stages for itself: others may read it, but neither write, delete nor rename
// it while it is open, so that what was digested is what takes the listed file's place. DELETE
// lets the program itself rename or remove it through the same handle.
constexpr DWORD stagedAccess = GENERIC_READ | GENERIC_WRITE | DELETE;
constexpr DWORD stagedShare = FILE_SHARE_READ;
// A file we only read never stands in anyone's way, our own pass's included: a digest taken
// ahead may hold a file that an earlier entry naming the same path has just written, failed to
// verify and now deletes.
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// FILETIME counts 100 ns from 1601; stamps count nanoseconds from 1970.
std::int64_t nanoseconds(LARGE_INTEGER time) {
  constexpr std::int64_t from1601To1970 = 116444736000000000;
  return (time.QuadPart - from1601To1970) * 100;
}

std::int64_t nanoseconds(FILETIME time) {
  LARGE_INTEGER value;
  value.LowPart = time.dwLowDateTime;
  value.HighPart = static_cast<LONG>(time.dwHighDateTime);
  return nanoseconds(value);
}

// What the system tells of an open file without asking for its volume. Under Wine a question
// about the volume (GetFileInformationByHandle, FILE_ID_INFO) goes to the mount manager, a
// service of its own, and takes half a millisecond, one question after another; these take a
// microsecond or two, on Windows as under Wine.
struct HandleFacts {
  FILE_BASIC_INFO basic;        // attributes and times
  FILE_STANDARD_INFO standard;  // size
  std::uint64_t index;          // the file's number on its volume; 0 where the system keeps none
  bool disk;                    // a file on a disk, not a pipe or a device
};

// NtQueryInformationFile's FileInternalInformation: the file index that GetFileInformationByHandle
// reports, alone.
using QueryInformationFunction = LONG(WINAPI*)(HANDLE, void* status, void*, ULONG, int);
constexpr int fileInternalInformation = 6;

std::uint64_t fileIndexOf(HANDLE handle) {
  // process-wide state: listed in docs/architecture.md ("Process-wide state").
  static const auto query = reinterpret_cast<QueryInformationFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
  if (!query) return 0;
  struct {
    union {
      LONG status;
      void* pointer;
    };
    ULONG_PTR information;
  } status{};
  LARGE_INTEGER index{};
  if (query(handle, &status, &index, sizeof index, fileInternalInformation) < 0) return 0;
  return static_cast<std::uint64_t>(index.QuadPart);
}

std::optional<HandleFacts> factsOf(HANDLE handle) {
  HandleFacts facts;
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &facts.basic, sizeof facts.basic) ||
      !GetFileInformationByHandleEx(handle, FileStandardInfo, &facts.standard,
                                    sizeof facts.standard)) {
    return std::nullopt;
  }
  facts.index = fileIndexOf(handle);
  facts.disk = GetFileType(handle) == FILE_TYPE_DISK;
  return facts;
}

bool isPlainFile(const HandleFacts& facts) {
  return facts.disk && !facts.standard.Directory &&
         !(facts.basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The serial number of the volume that holds the files a folder names, asked once per folder
// for the life of the process: a folder's own entries all live on the volume the folder is on,
// wherever a junction or a mount point on the way to it leads. Only a file's symbolic link to
// another volume leads elsewhere (creating one takes an administrator or the developer mode).
// The handle's own volume is asked for when the folder cannot be opened.
struct VolumeSerials {
  std::mutex mutex;
  std::unordered_map<std::wstring, std::uint64_t> byFolder;
};

std::optional<std::uint64_t> volumeOf(HANDLE handle, const std::string& path) {
  // process-wide state: listed in docs/architecture.md ("Process-wide state"). Never destroyed:
  // a detached thread may still stamp a file while the process leaves.
  static VolumeSerials* const known = new VolumeSerials;
  const std::string parent = parentFolder(path);
  std::wstring folder = parent.empty() ? std::wstring(L".") : win32::widen(parent);
  // "C:" alone is the drive's current folder, not its root.
  if (folder.size() == 2 && folder[1] == L':') folder.push_back(L'\\');
  std::wstring key = fullPathBehind(L"", folder);
  if (folder.size() >= 240) folder = fullPathBehind(L"\\\\?\\", std::move(folder));
  {
    std::lock_guard lock(known->mutex);
    if (auto found = known->byFolder.find(key); found != known->byFolder.end()) {
      return found->second;
    }
  }
  DWORD serial = 0;
  HANDLE opened = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened != INVALID_HANDLE_VALUE) {
    bool answered =
        GetVolumeInformationByHandleW(opened, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0);
    CloseHandle(opened);
    if (answered) {
      std::lock_guard lock(known->mutex);
      known->byFolder.emplace(std::move(key), serial);
      return serial;
    }
  }
  if (!GetVolumeInformationByHandleW(handle, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) {
    return std::nullopt;
  }
  return serial;
}

std::optional<FileIdentity> identityOf(HANDLE handle, const std::string& path,
                                       const HandleFacts& facts) {
  // An index of 0: a file system that keeps none, so the file cannot be named.
  if (facts.index == 0) return std::nullopt;
  auto volume = volumeOf(handle, path);
  if (!volume) return std::nullopt;
  return FileIdentity{*volume, facts.index};
}

std::optional<FileStamp> stampOf(const std::optional<FileIdentity>& identity,
                                 const HandleFacts& facts) {
  if (!identity) return std::nullopt;
  return FileStamp{*identity, static_cast<std::uint64_t>(facts.standard.EndOfFile.QuadPart),
                   nanoseconds(facts.basic.LastWriteTime), nanoseconds(facts.basic.ChangeTime)};
}

}  // namespace

File::File() = default;

File::File(File&& other) noexcept : FileNative(other), path_(std::move(other.path_)) {
  other.handle_ = nullptr;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_) CloseHandle(handle_);
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

File::~File() {
  if (handle_) CloseHandle(handle_);
}

bool File::isOpen() const {
  return handle_ != nullptr;
}

OpenFileInfo File::info() const {
  OpenFileInfo result;
  auto facts = factsOf(handle_);
  if (!facts) return result;
  result.identity = identityOf(handle_, path_, *facts);
  result.regular = isPlainFile(*facts);
  if (result.regular) result.stamp = stampOf(result.identity, *facts);
  return result;
}

Result<File> FileNative::opened(const std::string& path, DWORD access, DWORD share,
                                DWORD disposition, DWORD flags) {
  HANDLE handle =
      CreateFileW(nativePath(path).c_str(), access, share, nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fileError("open", path, GetLastError());
  File file;
  file.path_ = path;
  file.handle_ = handle;
  return file;
}

Result<File> File::openForReading(const std::string& path) {
  return opened(path, GENERIC_READ, shareAll, OPEN_EXISTING,
                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
}

// Opening a file never waits here.
Result<File> File::openForReadingNoWait(const std::string& path) {
  return openForReading(path);
}

Result<File> File::createOrTruncate(const std::string& path) {
  // CREATE_ALWAYS refuses existing read-only, hidden and system files, as it should: those
  // are not ours to overwrite.
  return opened(path, GENERIC_READ | GENERIC_WRITE, shareReadWrite, CREATE_ALWAYS,
                FILE_ATTRIBUTE_NORMAL);
}

Result<File> File::createHidden(const std::string& path) {
  // CREATE_NEW: a link under this name is not followed, creation fails instead.
  return opened(path, stagedAccess, stagedShare, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN);
}

Result<File> File::openToContinue(const std::string& path) {
  auto file = opened(path, stagedAccess, stagedShare, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file) return file;
  auto facts = factsOf(file->handle_);
  if (!facts || !isPlainFile(*facts) ||
      (facts->basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Error{"open " + path + ": not a regular file"};
  }
  return file;
}

Result<File> File::createHiddenToFill(const std::string& path) {
  return createHidden(path);  // nobody else may write it while it is open
}

Result<std::size_t> File::read(std::span<std::byte> buffer) {
  DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  DWORD got = 0;
  if (!ReadFile(handle_, buffer.data(), wanted, &got, nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
    return fileError("read", path_, code);
  }
  return static_cast<std::size_t>(got);
}

MaybeError File::write(std::span<const std::byte> data) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle_, data.data(), chunk, &written, nullptr)) {
      return fileError("write", path_, GetLastError());
    }
    data = data.subspan(written);
  }
  return std::nullopt;
}

MaybeError File::writeAt(std::uint64_t offset, std::span<const std::byte> data) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    if (!WriteFile(handle_, data.data(), chunk, &written, &at)) {
      return fileError("write", path_, GetLastError());
    }
    data = data.subspan(written);
    offset += written;
  }
  return std::nullopt;
}

Result<std::size_t> File::readAt(std::uint64_t offset, std::span<std::byte> buffer) {
  DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  DWORD got = 0;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  if (!ReadFile(handle_, buffer.data(), wanted, &got, &at)) {
    DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) return std::size_t{0};
    return fileError("read", path_, code);
  }
  return static_cast<std::size_t>(got);
}

Result<bool> File::copyRangeFrom(File& source, std::uint64_t from, std::uint64_t length,
                                 std::uint64_t at, std::span<std::byte> buffer) {
  return copyThroughBuffer(source, from, length, at, buffer);
}

void File::startWriteback(std::uint64_t, std::uint64_t) {}

MaybeError File::sync() {
  if (!FlushFileBuffers(handle_)) return fileError("sync", path_, GetLastError());
  return std::nullopt;
}

MaybeError File::seekToStart() {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(handle_, start, nullptr, FILE_BEGIN)) {
    return fileError("seek", path_, GetLastError());
  }
  return std::nullopt;
}

MaybeError File::seekTo(std::uint64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN)) {
    return fileError("seek", path_, GetLastError());
  }
  return std::nullopt;
}

MaybeError File::remove() {
  // Through the handle: the file that is open goes, whatever its name leads to.
  FILE_DISPOSITION_INFO disposition{TRUE};
  MaybeError error;
  if (!SetFileInformationByHandle(handle_, FileDispositionInfo, &disposition, sizeof disposition)) {
    error = fileError("remove", path_, GetLastError());
  }
  *this = File();
  return error;
}

Result<FileStamp> fileStampAt(const std::string& path) {
  // Asking for the attributes alone conflicts with no other program's sharing.
  HANDLE handle = CreateFileW(nativePath(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fileError("stat", path, GetLastError());
  auto facts = factsOf(handle);
  if (!facts) {
    DWORD code = GetLastError();
    CloseHandle(handle);
    return fileError("stat", path, code);
  }
  std::optional<FileStamp> stamp;
  if (isPlainFile(*facts)) stamp = stampOf(identityOf(handle, path, *facts), *facts);
  CloseHandle(handle);
  if (!stamp) return Error{"stat " + path + ": not a plain file that the system can name"};
  return *stamp;
}

std::int64_t fileClockNow() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return nanoseconds(now);
}

MaybeError makeDirectories(const std::string& path, std::vector<std::string>* made) {
  std::wstring native = nativePath(path);
  DWORD attributes = GetFileAttributesW(native.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
    return fileError("mkdir", path, ERROR_DIRECTORY);
  }
  std::string parent = parentFolder(path);
  bool isDriveRoot = parent.size() == 2 && parent[1] == ':';
  if (!parent.empty() && parent != path && !isDriveRoot) {
    if (auto error = makeDirectories(parent, made)) return error;
  }
  if (!CreateDirectoryW(native.c_str(), nullptr)) {
    DWORD code = GetLastError();
    attributes = GetFileAttributesW(native.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return std::nullopt;
    }
    return fileError("mkdir", path, code);
  }
  if (made) made->push_back(path);
  return std::nullopt;
}

MaybeError removeFile(const std::string& path) {
  if (!DeleteFileW(nativePath(path).c_str())) return fileError("remove", path, GetLastError());
  return std::nullopt;
}

MaybeError replaceFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(nativePath(from).c_str(), nativePath(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Error{"rename " + from + " " + to + ": " +
                 systemMessage(static_cast<int>(GetLastError()))};
  }
  return std::nullopt;
}

MaybeError removeFolder(const std::string& path) {
  if (!RemoveDirectoryW(nativePath(path).c_str())) {
    return fileError("remove", path, GetLastError());
  }
  return std::nullopt;
}

bool replaceableByRename(const std::string& path) {
  // Opened for its attributes only, the link itself rather than where it leads.
  HANDLE handle = CreateFileW(nativePath(path).c_str(), FILE_READ_ATTRIBUTES,
                              shareReadWrite | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  }
  auto facts = factsOf(handle);
  bool plain =
      facts && isPlainFile(*facts) && !(facts->basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  CloseHandle(handle);
  return plain;
}

Result<std::optional<FolderListing>> listFolder(const std::string& folder) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((nativePath(folder) + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return std::optional<FolderListing>();
    }
    return fileError("open", folder, code);
  }
  FolderListing listing;
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) listing.links = true;
    listing.names.push_back(win32::narrow(name));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return std::optional<FolderListing>(std::move(listing));
}

Result<std::vector<std::string>> folderEntries(const std::string& folder) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((nativePath(folder) + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return fileError("open", folder, GetLastError());
  std::vector<std::string> names;
  do {
    std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(win32::narrow(name));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

namespace {

// The form that renaming through a handle takes: absolute, in the system's own namespace.
std::wstring systemPath(const std::string& path) {
  std::wstring wide = nativePath(path);
  if (wide.rfind(L"\\\\?\\", 0) == 0) return L"\\??\\" + wide.substr(4);
  return fullPathBehind(L"\\??\\", std::move(wide));
}

// The open file takes target's name, replacing a file there when replace says so: the very file
// that is open, whatever its own name leads to by now. The staged file's hidden mark stays
// behind: the game's files are not hidden.
bool moveIntoPlace(HANDLE staged, const std::string& target, bool replace = true) {
  FILE_BASIC_INFO basic{};  // times of 0 stay as they are
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  SetFileInformationByHandle(staged, FileBasicInfo, &basic, sizeof basic);
  std::wstring name = systemPath(target);
  std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = replace ? TRUE : FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(buffer.data() + offsetof(FILE_RENAME_INFO, FileName), name.data(),
              rename->FileNameLength);
  if (SetFileInformationByHandle(staged, FileRenameInfo, rename,
                                 static_cast<DWORD>(buffer.size()))) {
    return true;
  }
  DWORD code = GetLastError();
  basic.FileAttributes = FILE_ATTRIBUTE_HIDDEN;
  SetFileInformationByHandle(staged, FileBasicInfo, &basic, sizeof basic);
  SetLastError(code);
  return false;
}

// A running program cannot be replaced, written or deleted, but it can be renamed: it goes
// aside, and the new file takes its name. Whatever fails, target ends as it began.
bool replaceRunningProgram(HANDLE staged, const std::string& target, const std::wstring& aside) {
  const std::wstring to = nativePath(target);
  if (!MoveFileExW(to.c_str(), aside.c_str(), 0)) return false;
  if (!moveIntoPlace(staged, target)) {
    DWORD code = GetLastError();
    MoveFileExW(aside.c_str(), to.c_str(), 0);
    SetLastError(code);
    return false;
  }
  SetFileAttributesW(aside.c_str(), FILE_ATTRIBUTE_HIDDEN);
  return true;
}

}  // namespace

std::optional<PlacementFailure> placeFile(File& staged, const std::optional<FileStamp>& finished,
                                          const std::string& target, const std::string& aside,
                                          std::optional<FileIdentity>* placed) {
  using Step = PlacementFailure::Step;
  // Staged files are open without sharing writes, deletion or renaming (createHidden,
  // openToContinue): nobody else can have changed the file or its name since its digest was
  // taken. Its identity and size say that this is that file; its times are left out, as the
  // system may bring the last-write time up to date only later.
  auto now = staged.info().stamp;
  if (now.has_value() != finished.has_value() ||
      (now && (now->identity != finished->identity || now->size != finished->size))) {
    return PlacementFailure{Step::changed,
                            Error{"place " + staged.path() + ": not the file that was written"}};
  }
  HANDLE handle = staged.handle_;
  // The staged file keeps its identity under its new name.
  auto moved = [&] {
    if (placed) *placed = now ? std::optional(now->identity) : staged.info().identity;
    staged = File();
    return std::optional<PlacementFailure>();
  };
  // Most staged files are new: a rename that replaces nothing puts them in place, and only a
  // name that is taken needs a look at what has it. Asking first would cost a second search of
  // the folder for a name that is not there (under Wine, a reading of the whole folder).
  if (moveIntoPlace(handle, target, false)) return moved();
  if (DWORD code = GetLastError(); code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) {
    return PlacementFailure{Step::open, fileError("open", target, code)};
  }
  const std::wstring to = nativePath(target);
  DWORD attributes = GetFileAttributesW(to.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (!moveIntoPlace(handle, target)) {
      return PlacementFailure{Step::open, fileError("open", target, GetLastError())};
    }
    return moved();
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return copyIntoPlace(staged, target, placed);
  // Before a new file replaces an old one, its content is on the disk: a crash just after the
  // rename must not leave neither of them.
  FlushFileBuffers(handle);
  // As creating the file over them would: these are not ours to overwrite.
  if (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) {
    return PlacementFailure{Step::open, fileError("open", target, ERROR_ACCESS_DENIED)};
  }
  HANDLE probe = CreateFileW(to.c_str(), GENERIC_WRITE, shareReadWrite, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // Held open without write sharing: a running program goes aside, any other file stays.
    if (code == ERROR_SHARING_VIOLATION &&
        replaceRunningProgram(handle, target, nativePath(aside))) {
      return moved();
    }
    return PlacementFailure{Step::open, fileError("open", target, code)};
  }
  CloseHandle(probe);
  if (moveIntoPlace(handle, target)) {
    return moved();
  }
  // Open elsewhere with write sharing but not delete sharing: written in place, as before.
  return copyIntoPlace(staged, target, placed);
}

Result<PathKind> pathKind(const std::string& path) {
  DWORD attributes = GetFileAttributesW(nativePath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fileError("stat", path, GetLastError());
  // Whatever is not a folder is a file: a folder holds no devices or pipes here.
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::folder : PathKind::regular;
}

std::string currentFolder() {
  DWORD length = GetCurrentDirectoryW(0, nullptr);
  std::wstring buffer(length, L'\0');
  length = GetCurrentDirectoryW(length, buffer.data());
  buffer.resize(length);
  return win32::narrow(buffer);
}

MaybeError changeCurrentFolder(const std::string& path) {
  if (!SetCurrentDirectoryW(win32::widen(path).c_str()))
    return fileError("chdir", path, GetLastError());
  return std::nullopt;
}

std::optional<std::string> userStateFolder(const std::string& name) {
  PWSTR folder = nullptr;
  std::optional<std::string> result;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder))) {
    result = win32::narrow(folder) + "\\" + name;
  }
  CoTaskMemFree(folder);
  return result;
}

std::optional<std::string> environmentVariable(const std::string& name) {
  std::wstring wideName = win32::widen(name);
  DWORD length = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (length == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(length, L'\0');
  length = GetEnvironmentVariableW(wideName.c_str(), value.data(), length);
  value.resize(length);
  return win32::narrow(value);
}

}  // namespace platform
