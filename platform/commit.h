// Replacing files so that a crash or a failure part-way leaves them all as
// they were or all as new.
//
// Each new file is written beside its target ("<target>.vexo-tmp") and
// synced; then, one target after the other, the old file is kept under a
// second name ("<target>.vexo-old") and the new one renamed over it; the
// old files are removed last. A failure before the last rename puts every
// old file back and removes the new ones. A single file needs no second
// name: its one rename is the moment it changes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/file_lock.h"

namespace vexo::platform {

// Name of the new file written beside `path` before it replaces it.
std::string TempPathFor(const std::string& path);
// Name the old file keeps while a group is moved in.
std::string AsidePathFor(const std::string& path);

class FileGroup {
 public:
  // Writes the new contents of a file into the file given.
  using Writer = std::function<void(WritableFile*)>;

  explicit FileGroup(Env* env) : env_(env) {}

  // A new file, or new contents for an existing one, which keeps its
  // permissions; a private file is readable by its owner alone.
  void Put(const std::string& path, std::string data, bool private_file = false);
  // The same, written by `write`, for contents too large to hold at once.
  void Put(const std::string& path, Writer write, bool private_file = false);
  // A file that goes with the group.
  void Remove(const std::string& path);
  // The first file put is locked in `mode` on its new file before that is
  // renamed into place, so that nobody can take it in between; Commit
  // returns the lock.
  void LockFirst(FileLock::Mode mode);

  bool empty() const { return puts_.empty() && removals_.empty(); }

  // Throws IoError naming the file that failed; when another program took
  // the lock on the new first file, its errnum is EWOULDBLOCK.
  std::unique_ptr<FileLock> Commit();

 private:
  struct NewFile {
    std::string path;
    Writer write;
    bool private_file = false;
  };
  // What happened to one target, so that it can be undone.
  struct Placed {
    std::string path;
    bool had_old = false;
    bool placed = false;
    bool linked = false;  // the old file is still in place under both names
  };

  void WriteNewFiles();
  std::unique_ptr<FileLock> LockNewFirst();
  void MoveIn(const std::string& path, const std::string* temp);
  void RollBack();
  void RemoveTemps();
  void SyncDirectories();
  void RemoveOldFiles();

  Env* env_;
  std::vector<NewFile> puts_;
  std::vector<std::string> removals_;
  bool lock_first_ = false;
  FileLock::Mode lock_mode_ = FileLock::Mode::Exclusive;
  std::vector<std::string> temps_;
  std::vector<Placed> done_;
};

// A group of one: replaces `path` with `data`.
void AtomicWriteFile(Env* env, const std::string& path, std::string_view data, bool private_file = false);

}  // namespace vexo::platform
