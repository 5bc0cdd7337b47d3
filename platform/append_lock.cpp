#include "platform/append_lock.h"

#include <errno.h>

#include "platform/error.h"

namespace vexo::platform {

std::unique_ptr<AppendLock> AppendLock::TryOpen(const std::string& path, FileMode mode, Env* env) {
  std::unique_ptr<LockedAppendFile> file = (env ? env : Env::Default())->TryOpenLockedAppend(path, mode);
  if (!file) return nullptr;
  return std::unique_ptr<AppendLock>(new AppendLock(std::move(file)));
}

void AppendLock::Append(std::string_view text) {
  // Every other writer waits for our lock, so the length read here is where
  // the text begins, and cutting back to it removes exactly what we wrote.
  const uint64_t size = file_->Size();
  size_t written = 0;
  try {
    written = file_->Write(text);
    // A short write: the rest would not fit.
    if (written != text.size()) throw IoError(path(), ENOSPC);
    file_->Sync();
  } catch (const IoError& e) {
    // Nothing written needs no cut; otherwise the text, whole or in part,
    // goes again so that a later attempt cannot write it twice.
    if (written > 0) {
      try {
        file_->Truncate(size);
      } catch (const IoError&) {
        torn_ = true;
      }
    }
    throw IoError(path(), e.errnum(), "cannot append: " + e.cause());
  }
}

}  // namespace vexo::platform
