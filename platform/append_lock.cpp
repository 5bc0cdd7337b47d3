#include "platform/append_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/posix_file.h"

namespace vexo::platform {

std::unique_ptr<AppendLock> AppendLock::TryOpen(const std::string& path) {
  // Never through a link planted at the name.
  const int fd = posix::OpenRegularFile(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0666);
  try {
    if (!posix::TryLockWholeFile(fd, F_WRLCK, path)) {
      ::close(fd);
      return nullptr;
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  return std::unique_ptr<AppendLock>(new AppendLock(fd, path));
}

AppendLock::~AppendLock() { ::close(fd_); }

void AppendLock::Append(std::string_view text) {
  // Every other writer waits for our lock, so the length read here is where
  // the text begins, and cutting back to it removes exactly what we wrote.
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw IoError(path_, errno);
  int err = 0;
  ssize_t n;
  do {
    n = ::write(fd_, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    err = errno;
  } else if (static_cast<size_t>(n) != text.size()) {
    err = ENOSPC;  // a short write: the rest would not fit
  } else if (::fsync(fd_) != 0) {
    err = errno;
  }
  if (err == 0) return;
  // Nothing written (n < 0) needs no cut; otherwise the text, whole or in
  // part, goes again so that a later attempt cannot write it twice.
  if (n > 0 && ::ftruncate(fd_, st.st_size) != 0) torn_ = true;
  throw IoError(path_, err, "cannot append");
}

}  // namespace vexo::platform
