// A text file appended to by several programs at once, one writer at a time:
// the writer holds an exclusive whole-file lock (the same open-file-description
// locks as file_lock.h), readers are not kept out.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace vexo::platform {

class AppendLock {
 public:
  // Opens `path` for appending, creating it with `mode` when missing, and
  // takes the exclusive lock without waiting. A link of either kind at
  // `path` (a symbolic one, or a second name of a file) is never written
  // through, so nothing goes into a file someone else named there. Returns
  // nullptr when another holder has the lock; throws IoError when the file
  // cannot be opened or locked, or is no regular file of its own. The file
  // is reached through `env` (by default the process's).
  static std::unique_ptr<AppendLock> TryOpen(const std::string& path, FileMode mode = FileMode(),
                                             Env* env = nullptr);

  ~AppendLock() = default;
  AppendLock(const AppendLock&) = delete;
  AppendLock& operator=(const AppendLock&) = delete;

  // Adds `text` at the end of the file with one write and makes it stable.
  // Throws IoError when that fails; the file is then cut back to the length
  // it had, so a failed append leaves nothing of the text behind, unless
  // Torn() says the cut failed too.
  void Append(std::string_view text);
  // True when a failed append left part or all of its text in the file.
  bool Torn() const { return torn_; }

  const std::string& path() const { return file_->path(); }

 private:
  explicit AppendLock(std::unique_ptr<LockedAppendFile> file) : file_(std::move(file)) {}
  std::unique_ptr<LockedAppendFile> file_;
  bool torn_ = false;
};

}  // namespace vexo::platform
