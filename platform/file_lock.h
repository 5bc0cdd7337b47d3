// Whole-file locks between processes and between opens in one process,
// taken through Env::LockFile and Env::LockOwnFile alone. On Linux these are
// open-file-description locks (F_OFD_SETLK) on the file itself, so other
// programs that use them on the same file take part. On Windows a lock is an
// open of the file with a share mode: none for an exclusive lock, reading
// and writing for a shared one, so that every program that opens the file
// takes part (see env_win32.cpp).
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace vexo::platform {

// A lock held: released by the destructor or when the process dies. Each
// system's Env makes its own kind.
class FileLock {
 public:
  enum class Mode { Shared, Exclusive };

  virtual ~FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  Mode mode() const { return mode_; }
  const std::string& path() const { return path_; }

 protected:
  FileLock(std::string path, Mode mode) : path_(std::move(path)), mode_(mode) {}

 private:
  std::string path_;
  Mode mode_;
};

}  // namespace vexo::platform
