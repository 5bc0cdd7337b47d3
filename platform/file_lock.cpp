#include "platform/file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "platform/error.h"
#include "platform/posix_file.h"

namespace vexo::platform {


std::unique_ptr<FileLock> FileLock::TryLock(const std::string& path, Mode mode) {
  // A write lock needs a descriptor open for writing: a file we may not
  // write (read-only file or file system) cannot be locked exclusively, and
  // is never quietly locked shared instead.
  // O_NONBLOCK: opening a FIFO must not wait for a writer either.
  const int fd = ::open(path.c_str(), (mode == Mode::Exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (mode == Mode::Exclusive && (err == EACCES || err == EROFS || err == EPERM)) {
      throw IoError(path, err, "read-only: it cannot be locked for changes");
    }
    throw IoError(path, err);
  }
  try {
    if (!posix::TryLockWholeFile(fd, mode == Mode::Exclusive ? F_WRLCK : F_RDLCK, path)) {
      ::close(fd);
      return nullptr;
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  return std::unique_ptr<FileLock>(new FileLock(fd, path, mode));
}

// Closing the last descriptor of the open file description drops the lock.
FileLock::~FileLock() { ::close(fd_); }

}  // namespace vexo::platform
