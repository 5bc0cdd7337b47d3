// What the systems' writable files share: appends are gathered in a bounded
// buffer and handed to the system in large writes; a close hands over what
// is left first. Once a file has grown large, its writes go to the system
// from a thread of its own, so that the bytes are copied into the system's
// cache while the next ones are made. Each system's file writes and closes
// its own handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/env.h"

namespace vexo::platform {

class BufferedWritableFile : public WritableFile {
 public:
  ~BufferedWritableFile() override;

  void Append(std::string_view data) override;
  // Hands everything appended to the system and waits until it has taken
  // it; a write that failed on the writing thread is thrown here.
  void Flush() override;
  // Flushes and closes; when the flush fails the file is closed all the same.
  void Close() override;
  const std::string& path() const override { return path_; }

 protected:
  static constexpr size_t kBufferSize = 64 * 1024;
  // From this many bytes on the writes go to the writing thread, in pieces
  // of kPieceSize, at most kPiecesWaiting of them waiting at a time.
  static constexpr uint64_t kWriteBehindFrom = 4 * 1024 * 1024;
  static constexpr size_t kPieceSize = 1024 * 1024;
  static constexpr size_t kPiecesWaiting = 2;

  explicit BufferedWritableFile(std::string path);

  // Throws when the file was closed.
  void CheckOpen();
  // Ends the writing thread, dropping what it has not yet written. The
  // systems' destructors call it before they close their handle.
  void StopWriting() noexcept;

  // Hands everything appended to the system's file or to the writing
  // thread and waits until that thread is done; throws its failure.
  void HandOverAll();
  // Called by Flush once everything was handed over, for what the system's
  // file itself still holds back.
  virtual void FlushSystemFile() {}

  // Whether the system's handle is still open.
  virtual bool IsOpen() const = 0;
  // Writes all of `data` through the system's handle, or throws IoError.
  // Called on the writing thread once it runs, never on two at once.
  virtual void WriteAll(std::string_view data) = 0;
  // Closes the system's handle and forgets it; with `report`, a failure of
  // the close throws IoError.
  virtual void CloseSystemFile(bool report) = 0;

  std::string path_;

 private:
  class Writer;

  // Hands the buffer to the system or to the writing thread.
  void HandOver();

  std::string buf_;
  uint64_t handed_ = 0;  // bytes handed over so far
  std::unique_ptr<Writer> writer_;
};

}  // namespace vexo::platform
