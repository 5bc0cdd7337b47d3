// Errors raised by the platform layer.
#pragma once

#include <stdexcept>
#include <string>

namespace vexo::platform {

// A failed operating-system call on a file. what() reads "<path>: <cause>",
// the path as messages show it (ShownHostPath); path() is as given.
class IoError : public std::runtime_error {
 public:
  IoError(std::string path, int errnum, const std::string& cause);
  IoError(std::string path, int errnum);  // cause from strerror(errnum)
  const std::string& path() const { return path_; }
  int errnum() const { return errnum_; }
  // what() without the path in front.
  const std::string& cause() const { return cause_; }

 private:
  std::string path_;
  int errnum_;
  std::string cause_;
};

}  // namespace vexo::platform
