#include "platform/error.h"

#include <cstring>

#include "platform/env.h"

namespace vexo::platform {

IoError::IoError(std::string path, int errnum, const std::string& cause)
    : std::runtime_error(ShownHostPath(path) + ": " + cause), path_(std::move(path)), errnum_(errnum), cause_(cause) {}

IoError::IoError(std::string path, int errnum) : IoError(path, errnum, std::strerror(errnum)) {}

}  // namespace vexo::platform
