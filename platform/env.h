// File access behind one interface so that tests can inject I/O faults.
// All paths here are host paths (see path.h for Windows-style names).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_lock.h"

namespace vexo::platform {

// What a name holds.
enum class EntryKind { kMissing, kFile, kDirectory, kLink, kOther };

// What is known of a name on disk.
struct FileInfo {
  EntryKind kind = EntryKind::kMissing;
  uint64_t size = 0;         // of a regular file; 0 for anything else
  // The owner's, group's and others' read, write and run bits (0777), with
  // the set-id and sticky bits above them (07000).
  uint32_t permissions = 0;
  // Together the same for two names of one file, and only then.
  uint64_t file_system = 0;
  uint64_t file_id = 0;
  bool owner_may_write() const { return (permissions & 0200) != 0; }
};

// The permission bits a file is made with: read and write bits only, never
// execute. Windows has no such bits: there a new file is as open as its
// directory lets it be, whatever the mode asks.
struct FileMode {
  // No more than `permissions`: the umask may take more away.
  static constexpr FileMode AtMost(uint32_t permissions) { return FileMode{permissions & 0666, false}; }
  // Exactly `permissions`, whatever the umask: a file of a table gets the
  // table's bits, as every other program that uses the table needs.
  static constexpr FileMode Exactly(uint32_t permissions) { return FileMode{permissions & 0666, true}; }
  // Readable and writable by its owner alone.
  static constexpr FileMode Private() { return Exactly(0600); }

  uint32_t permissions = 0666;
  bool exact = false;
};

class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  // Reads up to n bytes at offset; returns the count read (short at end of file).
  virtual size_t Read(uint64_t offset, size_t n, char* buf) = 0;
  virtual uint64_t Size() = 0;
  // What the open file is, judged on the file itself whatever its name
  // names now.
  virtual FileInfo Info() = 0;
  virtual const std::string& path() const = 0;
};

class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual void Append(std::string_view data) = 0;
  // Appends `length` bytes of `source` from `offset`: here through a bounded
  // buffer, by Read and Append alone; by the kernel where a file system can.
  // A source shorter than that throws IoError naming it.
  virtual void AppendFrom(RandomAccessFile& source, uint64_t offset, uint64_t length);
  // Starts writing what was flushed to the disk without waiting for it, so
  // that a later Sync finds it done; a hint only, it never fails.
  virtual void StartSync() {}
  // Hands everything appended to the system, without waiting for the disk.
  virtual void Flush() {}
  // The file is to be read back soon: its bytes stay in the system's cache
  // however large it grows. Call before the first Append.
  virtual void KeepCached() {}
  // Writes everything appended to stable storage.
  virtual void Sync() = 0;
  virtual void Close() = 0;
  virtual const std::string& path() const = 0;
};

// One name in a directory.
struct DirectoryEntry {
  std::string name;
  bool regular = false;  // a regular file (links followed), not a directory or device
};

// A directory held open: the names in it are taken from it, not from its
// path, so that a directory swapped for a link half-way never leads the
// work outside it. Every method throws IoError on failure.
class Directory {
 public:
  virtual ~Directory() = default;
  virtual const std::string& path() const = 0;
  // The names in it, "." and ".." left out, in no set order.
  virtual std::vector<std::string> Names() = 0;
  // What `name` in it is, a link not followed.
  virtual FileInfo Info(const std::string& name) = 0;
  // The directory `name` in it, never reached through a link (ELOOP or
  // ENOTDIR then).
  virtual std::unique_ptr<Directory> OpenChild(const std::string& name) = 0;
  // Removes the file or link `name`, or the empty directory `name`.
  virtual void RemoveFile(const std::string& name) = 0;
  virtual void RemoveDirectory(const std::string& name) = 0;
};

// A file appended to by several programs, one writer at a time, that
// holds the exclusive lock (see append_lock.h).
class LockedAppendFile {
 public:
  virtual ~LockedAppendFile() = default;
  virtual const std::string& path() const = 0;
  // Its length now.
  virtual uint64_t Size() = 0;
  // Puts `data` at its end in one write; the count written, short when the
  // disk took no more. Throws IoError when nothing could be written.
  virtual size_t Write(std::string_view data) = 0;
  virtual void Sync() = 0;
  // Cuts it back to `size` bytes.
  virtual void Truncate(uint64_t size) = 0;
};

// Every method throws IoError on failure. Each system implements every one
// of them (env_posix.cpp, env_win32.cpp); EnvWrapper (env_wrapper.h) passes
// them all on to another Env.
class Env {
 public:
  virtual ~Env() = default;
  // The process-wide file system: the real one, unless SetDefault put
  // another in its place.
  static Env* Default();
  // The real file system, whatever Default() is: the POSIX calls on Linux,
  // the Win32 API on Windows.
  static Env* System();
  // Makes `env` what Default() returns (nullptr: the real one again), so that
  // tests can fault code that takes no Env of its own, such as the whole run.
  // Set it while no other thread uses files.
  static void SetDefault(Env* env);

  // A regular file (links followed); anything else (a device, a FIFO, a
  // directory) is refused.
  virtual std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& path) = 0;
  // The same, but a link at `path` is refused (ELOOP), not followed.
  virtual std::unique_ptr<RandomAccessFile> OpenForReadNoFollow(const std::string& path) = 0;
  // Creates a new file with the permission bits `mode` gives, set as it is
  // made (never more open for a moment). A name already taken, by a file or
  // a link, fails (EEXIST): nothing is ever written through a name someone
  // else put there.
  virtual std::unique_ptr<WritableFile> Create(const std::string& path, FileMode mode = FileMode()) = 0;
  // Opens for appending, creating it when missing.
  virtual std::unique_ptr<WritableFile> OpenForAppend(const std::string& path) = 0;
  virtual void Rename(const std::string& from, const std::string& to) = 0;
  virtual void Remove(const std::string& path) = 0;
  virtual bool Exists(const std::string& path) = 0;
  // Creates the directory and its missing parents.
  virtual void CreateDirs(const std::string& path) = 0;
  // Flushes a directory's entries (after a rename) to stable storage.
  virtual void SyncDir(const std::string& dir) = 0;
  // Gives `to` the permission bits of `from`; best effort, never throws.
  virtual void CopyPermissions(const std::string& from, const std::string& to) = 0;
  // Makes `link_path` a second name of the file `existing`. False when the
  // file system cannot (or the name is taken); never throws.
  virtual bool Link(const std::string& existing, const std::string& link_path) = 0;
  // The names in a directory, "." and ".." left out, in no set order. A
  // directory that does not exist has none; one that cannot be read throws.
  virtual std::vector<DirectoryEntry> ListDirectory(const std::string& dir) = 0;
  // The bytes an unprivileged writer may still put on the file system that
  // holds `path` (an existing file or directory).
  virtual uint64_t FreeBytes(const std::string& path) = 0;
  // An id of the file system that holds `path` (an existing file or
  // directory): paths with the same id share one free room.
  virtual uint64_t FileSystemOf(const std::string& path) = 0;
  // Creates the one directory `path` (its parent must exist), never where a
  // name is taken, a link included (EEXIST). Its owner may use it fully; its
  // group and others get no more than they have on the directory `like`
  // (the umask may take more away).
  virtual void CreateDirLike(const std::string& path, const std::string& like) = 0;
  // Opens `path` (which must exist) and takes its lock without waiting:
  // nullptr when another holder conflicts; IoError when the file cannot be
  // opened. An exclusive lock on a file the process may not write throws
  // IoError (EACCES, EROFS or EPERM): it is never taken as a shared one
  // instead.
  virtual std::unique_ptr<FileLock> LockFile(const std::string& path, FileLock::Mode mode) = 0;
  // The same for a file of the caller's own, such as a lock file: opened for
  // writing without following a link, and created private to its owner when
  // missing. A link, or anything but a regular file with no other name,
  // creates nothing and is refused with IoError ELOOP.
  virtual std::unique_ptr<FileLock> LockOwnFile(const std::string& path, FileLock::Mode mode) = 0;
  // What `path` is, links followed or not. A name that is not there (or
  // whose directory is not) is kMissing; one that cannot be looked at throws.
  virtual FileInfo Info(const std::string& path, bool follow_links) = 0;
  // Sets the permission bits (07777, as FileInfo has them) of `path`, links
  // followed.
  virtual void SetPermissions(const std::string& path, uint32_t permissions) = 0;
  // The process's current directory.
  virtual std::string CurrentDirectory() = 0;
  // `path` absolute, every link and "." or ".." resolved; empty when some
  // part of it does not exist or cannot be looked at.
  virtual std::string CanonicalPath(const std::string& path) = 0;
  // The directory at `path`, links followed.
  virtual std::unique_ptr<Directory> OpenDirectory(const std::string& path) = 0;
  // Opens `path` for appending, creating it with `mode` when missing, and
  // takes its exclusive lock without waiting: nullptr when another holder
  // has it. Only a regular file with no other name is used: a link of
  // either kind (a symbolic one, or a second name of a file), a directory,
  // a FIFO or a device throws IoError saying which it is, and nothing is
  // written to it or made where it points.
  virtual std::unique_ptr<LockedAppendFile> TryOpenLockedAppend(const std::string& path,
                                                                FileMode mode = FileMode()) = 0;
  // Whether another program holds the existing file `path` open, as the
  // original engine holds its lock files (PARADOX.LCK): on Windows, when it
  // cannot be opened with share mode 0; the file is neither read nor
  // written. Always false on Linux, where such files carry no open locks.
  virtual bool HeldOpenElsewhere(const std::string& path) = 0;
};

// Host paths are the system's own: "/srv/data" on Linux; on Windows
// "C:\DATA", "\\server\share\data" or "\\?\..." (either separator,
// text in UTF-8).
// How many leading characters of `path` are its root ("/", "C:\",
// "\\server\share\"); 0 for a relative path.
size_t HostRootLength(std::string_view path);
// Whether `path` names the same place whatever the current directory.
bool IsAbsoluteHostPath(std::string_view path);
// Whether `path` is a root and nothing more ("/", "C:\", "\\server\share").
bool IsHostRoot(std::string_view path);
// `path` from the root, by its spelling: a relative one taken from the
// current directory (on Windows "\\x" from the current drive's root), then
// as NormalHostPath leaves it.
std::string AbsoluteHostPath(const std::string& path);
// `name` in directory `dir`, with the system's separator.
std::string JoinHostPath(const std::string& dir, const std::string& name);
// A host path as a message shows it: with the system's one separator (on
// Windows, where "/" separates too, every "/" shown as "\"); elsewhere as it is.
std::string ShownHostPath(std::string_view path);

// The directory part of a host path ("." when it has none) and its last
// component.
std::string HostDirOf(const std::string& path);
std::string HostFileNameOf(const std::string& path);
// `path` by its spelling alone, nothing looked up: "." components dropped,
// ".." taking away the component before it (never above the root), repeated
// and trailing "/" dropped ("/a/./b/../c/" -> "/a/c"; "" -> ".").
std::string NormalHostPath(const std::string& path);

// Reads a whole file: as many bytes as it held when it was opened.
std::string ReadFileToString(Env* env, const std::string& path);

}  // namespace vexo::platform
