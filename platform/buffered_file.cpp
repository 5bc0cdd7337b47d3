#include "platform/buffered_file.h"

#include <errno.h>

#include "platform/error.h"

namespace vexo::platform {

void BufferedWritableFile::Append(std::string_view data) {
  CheckOpen();
  if (buf_.size() + data.size() > kBufferSize) {
    Flush();
    if (data.size() > kBufferSize) return WriteAll(data);
  }
  buf_.append(data);
}

void BufferedWritableFile::Flush() {
  CheckOpen();
  std::string pending;
  pending.swap(buf_);
  WriteAll(pending);
}

void BufferedWritableFile::Close() {
  if (!IsOpen()) return;
  try {
    Flush();
  } catch (...) {
    CloseSystemFile(/*report=*/false);
    throw;
  }
  CloseSystemFile(/*report=*/true);
}

void BufferedWritableFile::CheckOpen() {
  if (!IsOpen()) throw IoError(path_, EBADF, "written after it was closed");
}

}  // namespace vexo::platform
