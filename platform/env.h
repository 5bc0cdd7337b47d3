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

class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  // Reads up to n bytes at offset; returns the count read (short at end of file).
  virtual size_t Read(uint64_t offset, size_t n, char* buf) = 0;
  virtual uint64_t Size() = 0;
  virtual const std::string& path() const = 0;
};

class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual void Append(std::string_view data) = 0;
  // Appends `length` bytes of `source` from `offset`: through a bounded
  // buffer here, by the kernel where a file system can. A source shorter
  // than that throws IoError naming it.
  virtual void AppendFrom(RandomAccessFile& source, uint64_t offset, uint64_t length);
  // Starts writing what was flushed to the disk without waiting for it, so
  // that a later Sync finds it done; a hint only, it never fails.
  virtual void StartSync() {}
  // Hands everything appended to the system, without waiting for the disk.
  virtual void Flush() {}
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

// Every method throws IoError on failure.
class Env {
 public:
  virtual ~Env() = default;
  // The process-wide file system: the real one, unless SetDefault put
  // another in its place.
  static Env* Default();
  // The real file system, whatever Default() is.
  static Env* Posix();
  // Makes `env` what Default() returns (nullptr: the real one again), so that
  // tests can fault code that takes no Env of its own, such as the whole run.
  // Set it while no other thread uses files.
  static void SetDefault(Env* env);

  // A regular file (links followed); anything else (a device, a FIFO, a
  // directory) is refused.
  virtual std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& path) = 0;
  // The same, but a link at `path` is refused (ELOOP), not followed. Wrappers
  // that do not override it reach the real file system.
  virtual std::unique_ptr<RandomAccessFile> OpenForReadNoFollow(const std::string& path);
  // Creates a new file, private to its owner when `private_file`. A name
  // already taken, by a file or a link, fails (EEXIST): nothing is ever
  // written through a name someone else put there.
  virtual std::unique_ptr<WritableFile> Create(const std::string& path, bool private_file = false) = 0;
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
  // Wrappers that do not override these reach the real file system.
  virtual void CopyPermissions(const std::string& from, const std::string& to);
  // Makes `link_path` a second name of the file `existing`. False when the
  // file system cannot (or the name is taken); never throws.
  virtual bool Link(const std::string& existing, const std::string& link_path);
  // The names in a directory, "." and ".." left out, in no set order. A
  // directory that does not exist has none; one that cannot be read throws.
  virtual std::vector<DirectoryEntry> ListDirectory(const std::string& dir);
  // The bytes an unprivileged writer may still put on the file system that
  // holds `path` (an existing file or directory).
  virtual uint64_t FreeBytes(const std::string& path);
  // An id of the file system that holds `path` (an existing file or
  // directory): paths with the same id share one free room.
  virtual uint64_t FileSystemOf(const std::string& path);
  // Creates the one directory `path` (its parent must exist), never where a
  // name is taken, a link included (EEXIST). Its owner may use it fully; its
  // group and others get no more than they have on the directory `like`
  // (the umask may take more away).
  virtual void CreateDirLike(const std::string& path, const std::string& like);
  // FileLock::TryLock on `path`: nullptr when another holder conflicts.
  virtual std::unique_ptr<FileLock> LockFile(const std::string& path, FileLock::Mode mode);
  // FileLock::TryLockOwnFile on `path`: made when missing, never through a
  // link.
  virtual std::unique_ptr<FileLock> LockOwnFile(const std::string& path, FileLock::Mode mode);
};

// The directory part of a host path ("." when it has none) and its last
// component.
std::string HostDirOf(const std::string& path);
std::string HostFileNameOf(const std::string& path);

// Reads a whole file: as many bytes as it held when it was opened.
std::string ReadFileToString(Env* env, const std::string& path);

}  // namespace vexo::platform
