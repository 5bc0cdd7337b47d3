// What the systems' writable files share: appends are gathered in a bounded
// buffer and handed to the system in large writes; a close hands over what
// is left first. Each system's file writes and closes its own handle.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/env.h"

namespace vexo::platform {

class BufferedWritableFile : public WritableFile {
 public:
  void Append(std::string_view data) override;
  void Flush() override;
  // Flushes and closes; when the flush fails the file is closed all the same.
  void Close() override;
  const std::string& path() const override { return path_; }

 protected:
  static constexpr size_t kBufferSize = 64 * 1024;

  explicit BufferedWritableFile(std::string path) : path_(std::move(path)) {}

  // Throws when the file was closed.
  void CheckOpen();

  // Whether the system's handle is still open.
  virtual bool IsOpen() const = 0;
  // Writes all of `data` through the system's handle, or throws IoError.
  virtual void WriteAll(std::string_view data) = 0;
  // Closes the system's handle and forgets it; with `report`, a failure of
  // the close throws IoError.
  virtual void CloseSystemFile(bool report) = 0;

  std::string path_;

 private:
  std::string buf_;
};

}  // namespace vexo::platform
