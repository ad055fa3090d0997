/*
 * Starts and ends child processes, finds programs and changes the environment through the wide
 * Windows API, with UTF-8 on the caller's side. startProcess() does no search of its own: it runs
 * the file in Command::executable, the kind of path that lookPath() returns, while the program
 * name and arguments only form the command line. The child gets null streams, no other handles,
 * and the environment block that setEnvironmentVariable() changes. The returned object owns the
 * process handle until wait() closes it, and terminate() may run while wait() blocks.
 */
#include "platform/process.h"

#include <windows.h>

#include <array>
#include <optional>
#include <string_view>

#include "platform/win32/wide.h"

namespace platform {

namespace {

using win32::narrow;
using win32::widen;

// The process's own environment block, which children inherit (not the C runtime's copy).
std::optional<std::wstring> environmentValue(const wchar_t* name) {
  // This size counts the terminating null, the length of a successful copy does not: for "abc"
  // they are 4 and 3. If the value grows between the two calls, the second returns a size above
  // the first, and the value reads as empty.
  DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  std::wstring value(size, L'\0');
  DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
  value.resize(length < size ? length : 0);
  return value;
}

// The handle is released by wait() under the lock that terminate() takes, so a terminate request
// after the wait sees no handle instead of one that the system may have handed out again.
class Win32ChildProcess final : public ChildProcess {
 public:
  Win32ChildProcess(HANDLE process, DWORD id) : process_(process), id_(id) {}
  ~Win32ChildProcess() override {
    if (process_) ::CloseHandle(process_);
  }

  int wait() override {
    // Only wait() replaces the handle, and it runs on one thread, so reading it here is safe.
    HANDLE process = process_;
    DWORD code = 0;
    // Waits without the lock; holding it here would keep terminate() out until the child had ended
    // by itself.
    bool ended = ::WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 &&
                 ::GetExitCodeProcess(process, &code);
    std::lock_guard hold(lock_);
    ::CloseHandle(process_);
    process_ = nullptr;
    return ended ? static_cast<int>(code) : -1;
  }

  // A child ended here exits with code 1, which wait() then returns. Gives false once wait() has
  // released the handle.
  bool terminate() override {
    std::lock_guard hold(lock_);
    return process_ && ::TerminateProcess(process_, 1);
  }

  long id() const override { return static_cast<long>(id_); }

 private:
  HANDLE process_;
  const DWORD id_;
  std::mutex lock_;
};

// Standard input, output and error of a child: the null device, inheritable.
class NullStreams {
 public:
  NullStreams() {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    handles_[0] = open(GENERIC_READ, inheritable);
    handles_[1] = open(GENERIC_WRITE, inheritable);
    handles_[2] = open(GENERIC_WRITE, inheritable);
  }
  ~NullStreams() {
    for (HANDLE handle : handles_) {
      if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
  }
  NullStreams(const NullStreams&) = delete;
  NullStreams& operator=(const NullStreams&) = delete;

  bool ok() const {
    for (HANDLE handle : handles_) {
      if (handle == INVALID_HANDLE_VALUE) return false;
    }
    return true;
  }
  std::array<HANDLE, 3>& handles() { return handles_; }

 private:
  static HANDLE open(DWORD access, SECURITY_ATTRIBUTES& inheritable) {
    return ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                         OPEN_EXISTING, 0, nullptr);
  }

  std::array<HANDLE, 3> handles_;
};

// Names the only handles that a child inherits.
class InheritedHandles {
 public:
  // The first call is meant to fail: it only reports how many bytes a list of one attribute takes.
  // The list keeps a pointer to the handles, not a copy, so the array must outlive this object.
  explicit InheritedHandles(std::array<HANDLE, 3>& handles) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    // Set only once the list is initialised, since the destructor deletes what is set here, even
    // when the update below fails.
    list_ = list;
    ok_ = ::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                      sizeof(HANDLE) * handles.size(), nullptr, nullptr);
  }
  ~InheritedHandles() {
    if (list_) ::DeleteProcThreadAttributeList(list_);
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;

  bool ok() const { return ok_; }
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  std::string storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ok_ = false;
};

// The convention that CommandLineToArgvW reads: blanks and tabs need quotes; a double quote is
// escaped with a backslash, and so are the backslashes right before a double quote, the closing
// one included.
std::wstring quoteArgument(const std::wstring& argument) {
  bool needsQuotes = argument.empty() || argument.find_first_of(L" \t") != std::wstring::npos;
  if (!needsQuotes && argument.find(L'"') == std::wstring::npos) return argument;
  std::wstring quoted = needsQuotes ? L"\"" : L"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // In a\"b one backslash stands before the quote, and 2 * 1 + 1 gives a\\\"b; in a\b the single
    // backslash stays as it is.
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    quoted += c;
    backslashes = 0;
  }
  quoted.append(needsQuotes ? 2 * backslashes : backslashes, L'\\');
  if (needsQuotes) quoted += L'"';
  return quoted;
}

// The program name ends at the first blank or tab unless quoted, and has no escapes.
std::wstring quoteProgram(const std::wstring& program) {
  bool needsQuotes = program.empty() || program.find_first_of(L" \t") != std::wstring::npos;
  return needsQuotes ? L"\"" + program + L"\"" : program;
}

std::wstring commandLine(const Command& command) {
  std::wstring line = quoteProgram(widen(command.program));
  for (const std::string& argument : command.arguments) {
    line += L' ';
    line += quoteArgument(widen(argument));
  }
  return line;
}

// The colon catches drive-relative names such as C:tool, which have no slash.
bool namesPath(const std::string& program) {
  return program.find_first_of(":\\/") != std::string::npos;
}

Error startError(const Command& command, DWORD code) {
  const std::string& path = namesPath(command.program) ? command.program : command.executable;
  return Error{"fork/exec " + path + ": " + systemMessage(static_cast<int>(code))};
}

bool isFile(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring lowercase(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

// Keeps empty items: "a;;b" gives three, and an empty list gives one. lookPath() reads an empty
// item as the current folder; pathExtensions() drops it.
std::vector<std::wstring> splitList(const std::wstring& list) {
  std::vector<std::wstring> items;
  std::size_t start = 0;
  for (;;) {
    std::size_t semicolon = list.find(L';', start);
    items.push_back(
        list.substr(start, semicolon == std::wstring::npos ? semicolon : semicolon - start));
    if (semicolon == std::wstring::npos) return items;
    start = semicolon + 1;
  }
}

// In lowercase, with a leading dot, in the order they are tried: "EXE;;.Bat" gives .exe and .bat.
// An unset list, or one of empty items only, gives the four defaults.
std::vector<std::wstring> pathExtensions() {
  std::vector<std::wstring> extensions;
  for (std::wstring extension : splitList(environmentValue(L"PATHEXT").value_or(L""))) {
    if (extension.empty()) continue;
    if (extension.front() != L'.') extension.insert(0, 1, L'.');
    extensions.push_back(lowercase(extension));
  }
  if (extensions.empty()) return {L".com", L".exe", L".bat", L".cmd"};
  return extensions;
}

// Expects lowercase extensions, as pathExtensions() makes them. The path must be longer than the
// extension, so a bare ".exe" does not count.
bool endsWithExtension(const std::wstring& path, const std::vector<std::wstring>& extensions) {
  std::wstring lower = lowercase(path);
  for (const std::wstring& extension : extensions) {
    if (lower.size() > extension.size() && lower.ends_with(extension)) return true;
  }
  return false;
}

// A name that already carries one of the extensions is tried as it is first.
std::optional<std::wstring> findExecutable(const std::wstring& path,
                                           const std::vector<std::wstring>& extensions) {
  if (endsWithExtension(path, extensions) && isFile(path)) return path;
  // For "tool" only names such as tool.com and tool.exe are tried, not tool itself, and the first
  // in list order wins.
  for (const std::wstring& extension : extensions) {
    if (isFile(path + extension)) return path + extension;
  }
  return std::nullopt;
}

// C:\tools and \\server\tools pass. C:tools and \tools do not, since they depend on the current
// folder or drive.
bool isAbsoluteFolder(const std::wstring& folder) {
  bool drive = folder.size() >= 3 && folder[1] == L':' && (folder[2] == L'\\' || folder[2] == L'/');
  bool share =
      folder.size() >= 2 && (folder[0] == L'\\' || folder[0] == L'/') && folder[1] == folder[0];
  return drive || share;
}

std::wstring unquoted(const std::wstring& folder) {
  if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') {
    return folder.substr(1, folder.size() - 2);
  }
  return folder;
}

Error lookupError(const std::string& program, std::string_view reason) {
  return Error{"exec: \"" + program + "\": " + std::string(reason)};
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> startProcess(const Command& command) {
  // Declared before the attribute list, and so destroyed after it, because the list points to
  // these handles. Both go when this function returns; a started child has its own copies.
  NullStreams streams;
  if (!streams.ok()) return startError(command, ::GetLastError());
  InheritedHandles inherited(streams.handles());
  if (!inherited.ok()) return startError(command, ::GetLastError());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams.handles()[0];
  startup.StartupInfo.hStdOutput = streams.handles()[1];
  startup.StartupInfo.hStdError = streams.handles()[2];
  startup.lpAttributeList = inherited.list();

  std::wstring executable = widen(command.executable);
  // CreateProcessW may write to the command line, so it gets this string's own buffer.
  std::wstring line = commandLine(command);
  std::wstring folder =
      command.workingFolder.empty() ? L"" : widen(absolutePath(command.workingFolder));
  PROCESS_INFORMATION started{};
  // EXTENDED_STARTUPINFO_PRESENT only says that the handle list is there.
  if (!::CreateProcessW(
          executable.c_str(), line.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT,
          nullptr, folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &started)) {
    return startError(command, ::GetLastError());
  }
  ::CloseHandle(started.hThread);
  return std::unique_ptr<ChildProcess>(
      std::make_unique<Win32ChildProcess>(started.hProcess, started.dwProcessId));
}

// A name with a path in it is not looked up in PATH: bin\tool is tried from the current folder,
// and the match is made absolute. A bare name has to be found in an absolute PATH folder.
Result<std::string> lookPath(const std::string& program) {
  std::vector<std::wstring> extensions = pathExtensions();
  std::wstring name = widen(program);
  if (namesPath(program)) {
    if (auto found = findExecutable(name, extensions)) return absolutePath(narrow(*found));
    return lookupError(program, systemMessage(ERROR_FILE_NOT_FOUND));
  }
  // Windows looks in the current folder before PATH; a match there alone is refused too.
  bool foundRelative = findExecutable(L".\\" + name, extensions).has_value();
  for (const std::wstring& entry : splitList(environmentValue(L"PATH").value_or(L""))) {
    std::wstring folder = unquoted(entry);
    if (folder.empty()) folder = L".";
    auto found = findExecutable(folder + L"\\" + name, extensions);
    if (!found) continue;
    // A match in a relative folder does not end the search: with PATH set to .;C:\bin, a tool in
    // both is found in C:\bin, and one in the current folder alone leads to the refusal below.
    if (isAbsoluteFolder(folder)) return narrow(*found);
    foundRelative = true;
  }
  if (foundRelative) {
    return lookupError(program, "cannot run executable found relative to current directory");
  }
  return lookupError(program, "executable file not found in %PATH%");
}

// The file need not exist. The path comes back unchanged when Windows cannot resolve it, or when
// the result no longer fits because the current folder changed between the two calls.
std::string absolutePath(const std::string& path) {
  std::wstring relative = widen(path);
  DWORD size = ::GetFullPathNameW(relative.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  DWORD length = ::GetFullPathNameW(relative.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return path;
  full.resize(length);
  return narrow(full);
}

// The executable is left empty and has to be filled in before startProcess() can run the command.
Command urlHandlerCommand(const std::string& address) {
  return Command{.program = "rundll32",
                 .arguments = {"url.dll,FileProtocolHandler", address},
                 .executable = {},
                 .workingFolder = {}};
}

MaybeError setEnvironmentVariable(const std::string& name,
                                  const std::optional<std::string>& value) {
  std::wstring wideValue = value ? widen(*value) : L"";
  if (!::SetEnvironmentVariableW(widen(name).c_str(), value ? wideValue.c_str() : nullptr)) {
    // Removing a variable that is not set counts as success. A value that is present but empty is
    // no removal: it passes an empty string, not null.
    if (!value && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return Error{"setenv " + name + ": " + systemMessage(static_cast<int>(::GetLastError()))};
  }
  return std::nullopt;
}

}  // namespace platform
