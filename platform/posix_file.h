// Shared by the platform's own files: opening a regular file on POSIX.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace vexo::platform::posix {

// A file descriptor closed when it goes out of scope; -1 holds nothing.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// open(2) with `flags` (O_NONBLOCK added, so that a FIFO planted at the name
// cannot hang the caller), kept only when it is a regular file; otherwise
// IoError (EINVAL, "not a regular file"). Returns the descriptor.
int OpenRegularFile(const std::string& path, int flags, mode_t mode = 0);

// The status of open `fd` when it is a regular file; otherwise `fd` is
// closed and IoError thrown, `not_regular` its cause (EINVAL).
struct stat KeepIfRegular(int fd, const std::string& path, const char* not_regular);

// Takes a whole-file open-file-description lock of `type` (F_RDLCK or
// F_WRLCK) on `fd` without waiting; false when another holder conflicts.
// Throws IoError naming `path` on any other failure.
bool TryLockWholeFile(int fd, short type, const std::string& path);

}  // namespace vexo::platform::posix
