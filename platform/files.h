#pragma once
// Files and folders. Paths are UTF-8 text on every system; on Windows they are converted to
// wide characters at this seam, and "/" and "\" both separate folders.
// Error texts: "<op> <path>: <system message>", for instance "open a/b.pak: No such file or
// directory".

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/file_native.h"

namespace platform {

// Which file an open file is: the same for every path that leads to it (links, "." and "..",
// letter case where the system ignores it), different for any other file on the machine. On
// Windows the volume is that of the folder that names the file, asked once per folder: a file's
// symbolic link to a file on another volume gives that file the link's volume.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

// What the system keeps about a plain file that a change of its content changes too: which file
// it is, its size, when it was last written, and when it or its metadata last changed (Linux's
// ctime, Windows' change time). Times are nanoseconds since 1970 on the system clock.
//
// Whoever writes a file and then sets both times back to what they were, keeping its size,
// leaves the same stamp: on Linux only by setting the system clock back or writing beneath the
// file system, on Windows with any program that sets file times.
struct FileStamp {
  FileIdentity identity;
  std::uint64_t size = 0;
  std::int64_t lastWrite = 0;
  std::int64_t change = 0;
  bool operator==(const FileStamp&) const = default;
};

// What an open file is.
struct OpenFileInfo {
  std::optional<FileIdentity> identity;  // nothing when the system cannot tell
  // A plain file: not a folder, FIFO, device or socket. A read of such a file that returns
  // fewer bytes than asked for has reached its end.
  bool regular = false;
  // A plain file's stamp as it was when asked, if the system can tell which file it is.
  std::optional<FileStamp> stamp;
};

struct PlacementFailure;

// An open file, closed when the object goes away. Opening lets other programs go on reading
// and writing the file; a file opened only for reading may also be deleted or renamed while it
// is open. Opening for reading tells the system that the file will be read from start to end.
// The exceptions are the files a program stages for itself (createHidden, openToContinue): on
// Windows nobody else may write, delete or rename them while they are open.
//
// A file opened for reading on a thread in background mode (threads.h) leaves the system's file
// cache as it found it: what its reads bring into the cache is dropped again once read, where
// the system allows it, while what was cached before (the game's own reads) stays.
//
// What each system keeps of an open file (a descriptor or a handle, and what its reads track)
// is File's private base FileNative, one type per system (platform/file_native.h): the
// system's code names it as File's own, and this class is the same on every system.
class File : private FileNative {
 public:
  File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // A folder fails to open; on POSIX systems a device or a FIFO fails too ("not a regular
  // file"), since reading it may never end.
  static Result<File> openForReading(const std::string& path);
  // The same, except that it never waits: a FIFO with no writer is opened at once (and reads
  // as empty), where openForReading would wait for a writer.
  static Result<File> openForReadingNoWait(const std::string& path);
  // Read and write, created when missing (permission bits 0666 before the umask), truncated
  // to zero length when present.
  static Result<File> createOrTruncate(const std::string& path);
  // A new file for reading and writing, where nothing may stand yet (not even a link, which is
  // never followed); hidden from the file browser on Windows, where a leading dot does not hide
  // it.
  static Result<File> createHidden(const std::string& path);
  // An existing plain file of this program's, to go on writing: opened for reading from its
  // start, and once it has been read through, what is written follows its end (on POSIX
  // systems writes go at the end whatever else writes to the file, as with createHidden). A
  // link is never followed.
  static Result<File> openToContinue(const std::string& path);
  // As createHidden, for a file written at the offsets given (writeAt, copyRangeFrom) rather
  // than at its end, from several threads at once. On POSIX systems what another program
  // writes into it then changes its size only when it writes past the end: its writer reads it
  // back for its digest (Windows lets no other program write it, as createHidden).
  static Result<File> createHiddenToFill(const std::string& path);

  // Reads up to buffer.size() bytes; 0 at the end of the file.
  Result<std::size_t> read(std::span<std::byte> buffer);
  // Writes all of data.
  MaybeError write(std::span<const std::byte> data);
  // Writes all of data at offset; writes at different offsets may come from several threads at
  // once. Where plain reads and writes go after it is not set (Windows moves them past it). Not
  // for a file that writes go at the end of (createHidden, openToContinue on POSIX systems).
  MaybeError writeAt(std::uint64_t offset, std::span<const std::byte> data);
  // Reads up to buffer.size() bytes from offset, as writeAt writes; 0 at the end. Like reads
  // after a seek elsewhere than the start, they do not leave the file cache as they found it.
  Result<std::size_t> readAt(std::uint64_t offset, std::span<std::byte> buffer);
  // Copies length bytes of source, from offset `from`, into this file at `at` (as writeAt),
  // inside the system where it can (Linux: copy_file_range, no byte through this process),
  // otherwise through buffer. False when source ends before: then part of it may be copied.
  Result<bool> copyRangeFrom(File& source, std::uint64_t from, std::uint64_t length,
                             std::uint64_t at, std::span<std::byte> buffer);
  // Starts writing what was written to [offset, offset + length) to the disk, without waiting
  // for it, so that a later sync has less to wait for (Linux; elsewhere nothing).
  void startWriteback(std::uint64_t offset, std::uint64_t length);
  // Waits until what was written is on the disk.
  MaybeError sync();
  // The next read starts at the beginning again.
  MaybeError seekToStart();
  // The next read starts at offset (on POSIX systems a staged file's writes still go at its
  // end). Reads after
  // a seek elsewhere than the start no longer leave the system's file cache as they found it.
  MaybeError seekTo(std::uint64_t offset);
  // Removes the open file from its folder and closes it: only the very file that is open, and
  // on POSIX systems only while the name it was opened by still leads to it. Windows removes it
  // only when it was opened by createHidden or openToContinue.
  MaybeError remove();

  bool isOpen() const;
  const std::string& path() const { return path_; }
  OpenFileInfo info() const;

 private:
  friend struct FileNative;
  friend class MappedFile;
  friend std::optional<PlacementFailure> placeFile(File& staged,
                                                   const std::optional<FileStamp>& finished,
                                                   const std::string& target,
                                                   const std::string& aside,
                                                   std::optional<FileIdentity>* placed);

  // copyRangeFrom's copy through buffer: readAt from source, writeAt here.
  Result<bool> copyThroughBuffer(File& source, std::uint64_t from, std::uint64_t length,
                                 std::uint64_t at, std::span<std::byte> buffer);

  std::string path_;
};

// The stamp of the plain file at path, as opening it would find it, without reading it. Error:
// "stat <path>: ..."; a folder, device or FIFO, or a file the system cannot name, has none.
Result<FileStamp> fileStampAt(const std::string& path);

// The system clock now, in the stamps' unit.
std::int64_t fileClockNow();

// Creates the folder and its missing parents (0777 before the umask). Error: "mkdir <path>: ...".
// With made, the folders it created are added to it, outermost first.
MaybeError makeDirectories(const std::string& path, std::vector<std::string>* made = nullptr);

MaybeError removeFile(const std::string& path);

// Renames from to to in one step, replacing to when it exists: a reader sees the old file or
// the new one, never a part. Both must be on one volume. Error: "rename <from> <to>: ...".
// Only for a to that replaceableByRename allows.
MaybeError replaceFile(const std::string& from, const std::string& to);

// Whether a new file may be renamed over path: nothing is there, or a plain file is. Anything
// else (a device such as /dev/null or NUL, a FIFO, a terminal, a folder, a symbolic link) must
// be written where it stands: a rename would put a plain file in its place, and a device
// replaced that way breaks every program on the machine that uses it.
bool replaceableByRename(const std::string& path);

// Removes a folder, only when it is empty.
MaybeError removeFolder(const std::string& path);

// The names in a folder, hidden ones included ("." and ".." left out), in no set order.
Result<std::vector<std::string>> folderEntries(const std::string& folder);

// What one reading of a folder found: its names as above, and whether any of them is a link
// (on Windows any reparse point), or of a kind the listing does not tell. Nothing at all when
// the folder is not there (no such name, or a link that leads nowhere).
struct FolderListing {
  std::vector<std::string> names;
  bool links = false;
};
Result<std::optional<FolderListing>> listFolder(const std::string& folder);

// Puts the finished file open as `staged` in the place of `target`, in one step where the
// system allows it, so that whoever opens target gets the old file or the new one, whole.
// `finished` is staged's stamp (OpenFileInfo::stamp) when its content was last written or read
// through, the content whose digest the caller took:
// - Nothing is placed or removed when staged is no longer that file (step `changed`): another
//   program wrote to it since, or put another file under its name. Whatever stands at target
//   stays as it was.
// Before it replaces an existing file, staged is flushed to the disk and takes that file's
// permission bits (and, where the process may give them, its owner and group), as writing over
// it would have kept them.
// - An existing target that this process may not write stays as it is: read-only (and, on
//   Windows, hidden or system) files, folders, and files that another program holds open
//   without sharing them. Failure at the open step, "open <target>: <system message>".
// - A target that is a running program, which Windows neither replaces nor opens for writing,
//   is renamed to `aside` first (hidden); the program runs on from there until it ends.
// - A target that is a link, or (Windows) one that another program holds open in a way that
//   allows writing but not replacing, gets the new content written into it in place, as
//   createOrTruncate and write would, read from staged itself; staged is removed after.
//   Failure at the write step, "write <target>: ...", leaves target partly written.
// Once it has taken target's place, staged is closed; after a failure it stays open. With
// placed, a success tells which file now holds the content at target (staged itself, or the
// file that a link leads to), as opening target would, when the system can tell.
struct PlacementFailure {
  enum class Step { changed, open, write } step;
  Error error;
};
std::optional<PlacementFailure> placeFile(File& staged, const std::optional<FileStamp>& finished,
                                          const std::string& target, const std::string& aside,
                                          std::optional<FileIdentity>* placed = nullptr);

// The folder part of a path ("a/b/c.pak" -> "a/b"); empty when there is none.
std::string parentFolder(const std::string& path);

// What path names, links followed as the system follows them.
enum class PathKind { folder, regular, other };
Result<PathKind> pathKind(const std::string& path);

// Every regular file below folder, as paths relative to it with "/" separators, sorted by
// their UTF-8 bytes. Links are followed as the system follows them.
Result<std::vector<std::string>> listRegularFiles(const std::string& folder);

std::string currentFolder();

MaybeError changeCurrentFolder(const std::string& path);

// The folder where this user's programs keep their state, with name appended as the system's
// custom writes it: %LOCALAPPDATA%\<name> on Windows; $XDG_STATE_HOME/<name in lower case>
// elsewhere, ~/.local/state when XDG_STATE_HOME is unset or not absolute. Nothing when the
// system gives no such folder. Not created here.
std::optional<std::string> userStateFolder(const std::string& name);

// An environment variable as UTF-8, or nothing when it is unset.
std::optional<std::string> environmentVariable(const std::string& name);

}  // namespace platform
