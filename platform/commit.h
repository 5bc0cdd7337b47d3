// Replacing files so that a crash, or a failure part-way, leaves them all
// as they were or all as new.
//
// The protocol of a group (one table's files, in one directory):
//   1. Each new file is written beside its target under a name no one can
//      guess ("<target>.<random>.vexo-tmp"), created exclusively (never
//      through an existing file or link), and synced.
//   2. A commit record ("<first target>.<random>.vexo-commit") lists every
//      target with its new file, whether it existed, and the name its old
//      file will keep ("<target>.<random>.vexo-old"); it is synced with the
//      directory. From here on, a stop is undone by RollBackFileGroup.
//   3. Each old file gets its second name (a hard link, so that its own
//      name is never missing; moved aside where links are not supported).
//   4. Each new file is renamed over its target; files to go are removed.
//   5. The directory is synced and the commit record removed: the group is
//      done (the commit point). The old files' second names go last.
// A failure before the commit point is rolled back at once; a crash is
// rolled back by the next RollBackFileGroup on the record, which the
// engine runs when it next opens the table. A single file needs none of
// this: its one rename is the moment it changes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/file_names.h"

namespace vexo::platform {

class FileGroup {
 public:
  // Writes the new contents of a file into the file given.
  using Writer = std::function<void(WritableFile*)>;

  explicit FileGroup(Env* env) : env_(env) {}
  FileGroup(const FileGroup&) = delete;
  FileGroup& operator=(const FileGroup&) = delete;
  // New files written ahead and not committed are removed.
  ~FileGroup();

  // A new file, or new contents for an existing one, which keeps its
  // permissions; a private file is readable by its owner alone.
  void Put(const std::string& path, std::string data, bool private_file = false);
  // The same, written by `write`, for contents too large to hold at once.
  void Put(const std::string& path, Writer write, bool private_file = false);
  // Writes the new file of `path` (put before) now rather than at Commit,
  // unsynced, beside its target: what it makes can then go into the files
  // written after it. A failure removes it and throws as Commit would; so
  // does dropping the group uncommitted. The contents it was put with are
  // let go once written.
  void WriteAhead(const std::string& path);
  // The files put in `other` (written ahead or not) and its removals join
  // this group, after its own; `other` is left empty. Both groups' files
  // are in one directory and made through the same Env.
  void TakeFrom(FileGroup* other);
  // A file that goes with the group.
  void Remove(const std::string& path);
  // The files the group makes anew (whose targets are not there yet) and
  // its commit record get the permission bits of `path`, a table's .DB:
  // its index, memo and check files are for whoever may use the table.
  // Without it, or while `path` is not there, they are made as Env::Create
  // makes them by default. A rewritten file keeps its own bits, private or
  // not.
  void NewFilesLike(const std::string& path) { like_ = path; }
  // The first file put is locked in `mode` on its new file before that is
  // renamed into place, so that nobody can take it in between; Commit
  // returns the lock.
  void LockFirst(FileLock::Mode mode);

  bool empty() const { return puts_.empty() && removals_.empty(); }

  // Throws IoError naming the file that failed (every file then as it
  // was); when another program took the lock on the new first file, its
  // errnum is EWOULDBLOCK; EISDIR, before anything is written, when a
  // directory has the name of one of the group's files. Throws std::invalid_argument for a group whose
  // files are not in one directory.
  std::unique_ptr<FileLock> Commit();

 private:
  struct NewFile {
    std::string path;
    Writer write;
    bool private_file = false;
    std::string temp;                   // written ahead under this name
    std::unique_ptr<WritableFile> out;  // and still open
  };
  struct Entry {
    std::string target;
    std::string temp;   // empty: the target goes
    std::string aside;  // empty: the target did not exist
  };

  // Throws IoError when a name the group would replace or remove is held by
  // something other than a file or a link (a directory, a device).
  void CheckTargets() const;
  void WriteNewFiles();
  // The mode the new file of `f` is made with.
  FileMode ModeOf(const NewFile& f) const;
  // The permission bits of the regular file `path` (links followed); false
  // when it is not there or cannot be looked at.
  bool PermissionsOf(const std::string& path, uint32_t* permissions) const;
  // Creates the new file of `f` under `temp` and writes it.
  std::unique_ptr<WritableFile> WriteNewFile(const NewFile& f, const std::string& temp);
  std::unique_ptr<FileLock> LockNewFirst();
  void WriteRecord();
  void MoveIn();
  void Finish();
  void Abandon();
  // `error` naming the user's file where it names one of the group's own
  // hidden files (a new copy, a second name, the record).
  [[noreturn]] void RethrowForUser(const IoError& error) const;

  Env* env_;
  std::vector<NewFile> puts_;
  std::vector<std::string> removals_;
  std::string like_;
  bool lock_first_ = false;
  FileLock::Mode lock_mode_ = FileLock::Mode::Exclusive;
  std::vector<Entry> entries_;
  std::string record_;
};

// Undoes what the commit record at `record_path` began, if it did not
// finish: every target as it was before, the group's new files and second
// names removed, the record last. Safe to run again after a stop. Throws
// IoError when a file cannot be put back (the record then stays).
void RollBackFileGroup(Env* env, const std::string& record_path);

// What groups in `dir` left behind, for the names `belongs` accepts: each
// commit record rolled back (RollBackFileGroup), then stray new files and
// second names removed. Only files (and links) are taken for them: a
// directory or a device under such a name is left alone. Run it only while no group of those files can be
// at work (the engine holds the table's exclusive lock). Returns whether
// anything was left; with `look_only`, changes nothing.
bool RecoverFileGroups(Env* env, const std::string& dir, const std::function<bool(std::string_view name)>& belongs,
                       bool look_only = false);

// A group of one: replaces `path` with `data`.
void AtomicWriteFile(Env* env, const std::string& path, std::string_view data, bool private_file = false);

}  // namespace vexo::platform
