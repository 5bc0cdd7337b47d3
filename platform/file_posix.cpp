#include "platform/posix_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/error.h"

namespace vexo::platform::posix {

int OpenRegularFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw IoError(path, errno);
  KeepIfRegular(fd, path, "not a regular file");
  return fd;
}

struct stat KeepIfRegular(int fd, const std::string& path, const char* not_regular) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw IoError(path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw IoError(path, EINVAL, not_regular);
  }
  return st;
}

bool TryLockWholeFile(int fd, short type, const std::string& path) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end of the file, however it grows
  fl.l_pid = 0;  // must be 0 for open-file-description locks
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EACCES) return false;
    throw IoError(path, err, std::string("cannot lock: ") + std::strerror(err));
  }
}

}  // namespace vexo::platform::posix
