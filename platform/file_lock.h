// Whole-file locks between processes and between opens in one process.
// On Linux these are open-file-description locks (F_OFD_SETLK) on the file
// itself, so other programs that use them on the same file take part. On
// Windows a lock is an open of the file with a share mode: none for an
// exclusive lock, reading and writing for a shared one, so that every
// program that opens the file takes part (see env_win32.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vexo::platform {

class FileLock {
 public:
  enum class Mode { Shared, Exclusive };

  // Opens `path` (which must exist) and takes the lock without waiting.
  // Returns nullptr when another holder conflicts; throws IoError when the
  // file cannot be opened. The lock is released by the destructor or when
  // the process dies. An exclusive lock on a file the process may not write
  // throws IoError (EACCES, EROFS or EPERM): it is never taken as a shared
  // one instead.
  static std::unique_ptr<FileLock> TryLock(const std::string& path, Mode mode);
  // The same for a file of the caller's own, such as a lock file: opened for
  // writing without following a link, and created private to its owner when
  // missing. A link, or anything but a regular file with no other name,
  // creates nothing and is refused with IoError ELOOP.
  static std::unique_ptr<FileLock> TryLockOwnFile(const std::string& path, Mode mode);

  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  Mode mode() const { return mode_; }
  const std::string& path() const { return path_; }

 private:
  FileLock(intptr_t handle, std::string path, Mode mode) : handle_(handle), path_(std::move(path)), mode_(mode) {}
  static std::unique_ptr<FileLock> LockOpened(int fd, const std::string& path, Mode mode);
  // The descriptor on Linux; on Windows the held open's entry.
  intptr_t handle_;
  std::string path_;
  Mode mode_;
};

}  // namespace vexo::platform
