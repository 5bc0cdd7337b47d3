#include "platform/file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/error.h"
#include "platform/posix_file.h"

namespace vexo::platform {


// Takes the lock on a descriptor just opened, or closes it: nullptr when
// another holder conflicts.
std::unique_ptr<FileLock> FileLock::LockOpened(int fd, const std::string& path, Mode mode) {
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

namespace {

// Whether `path` still names the file open at `fd`.
bool StillNamed(int fd, const std::string& path) {
  struct stat held, named;
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

std::unique_ptr<FileLock> FileLock::TryLock(const std::string& path, Mode mode) {
  // A holder that rewrites the file renames a new one over it: a lock taken
  // on the old file after that would keep nobody out, so it is taken again
  // on the file the name holds now. A name replaced at every try is busy.
  constexpr int kTries = 16;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    // A write lock needs a descriptor open for writing: a file we may not
    // write (read-only file or file system) cannot be locked exclusively,
    // and is never quietly locked shared instead.
    // O_NONBLOCK: opening a FIFO must not wait for a writer either.
    const int fd = ::open(path.c_str(), (mode == Mode::Exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (mode == Mode::Exclusive && (err == EACCES || err == EROFS || err == EPERM)) {
        throw IoError(path, err, "read-only: it cannot be locked for changes");
      }
      throw IoError(path, err);
    }
    std::unique_ptr<FileLock> lock = LockOpened(fd, path, mode);
    if (!lock || StillNamed(static_cast<int>(lock->handle_), path)) return lock;
  }
  return nullptr;
}

std::unique_ptr<FileLock> FileLock::TryLockOwnFile(const std::string& path, Mode mode) {
  // O_NOFOLLOW with O_CREAT: a link planted under the name, dangling or not,
  // fails here, before anything is made where it points.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) throw IoError(path, ELOOP, "a symbolic link: not followed");
    throw IoError(path, err);
  }
  // A device or FIFO is no lock file, and a second name would lock someone
  // else's file.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    throw IoError(path, ELOOP, "not a regular file of its own (another name or kind of file): not used");
  }
  return LockOpened(fd, path, mode);
}

// Closing the last descriptor of the open file description drops the lock.
FileLock::~FileLock() { ::close(static_cast<int>(handle_)); }

}  // namespace vexo::platform
