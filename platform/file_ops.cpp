#include "platform/file_ops.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "platform/commit.h"
#include "platform/error.h"
#include "platform/file_lock.h"
#include "platform/file_names.h"
#include "platform/path.h"

namespace vexo::platform {

namespace {

// Copies written before they are put in place together: each holds a
// descriptor open until then.
constexpr size_t kMaxPending = 128;
// Names tried for a copy whose own name is taken.
constexpr int kMaxFreeNames = 1000;

std::string JoinHost(const std::string& dir, const std::string& name) { return JoinHostPath(dir, name); }

std::string JoinRelative(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + "/" + name;
}

// Windows lists a directory without regard to case; bytes break ties.
void SortNames(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const std::string ua = AsciiUpper(a), ub = AsciiUpper(b);
    return ua != ub ? ua < ub : a < b;
  });
}

// The free name for a copy of `name` in `dir`, "" when none of the first
// kMaxFreeNames is free. Taken means taken in any letter case.
std::string FreeName(const std::string& dir, const std::string& name) {
  for (int n = 1; n <= kMaxFreeNames; ++n) {
    const std::string candidate = (n == 1 ? "Copy of " : "Copy (" + std::to_string(n) + ") of ") + name;
    const std::string spelled = MatchDirEntry(dir, candidate);
    try {
      if (KindOf(JoinHost(dir, spelled)) == EntryKind::kMissing) return candidate;
    } catch (const IoError&) {
      // Not to be looked at: not free.
    }
  }
  return "";
}

// Whether `inner` is the directory `outer` or lies below it, links resolved:
// a directory copied there would copy itself without end.
bool IsSameOrBelow(Env* env, const std::string& inner, const std::string& outer) {
  const std::string in = env->CanonicalPath(inner), out = env->CanonicalPath(outer);
  if (in.empty() || out.empty()) return false;
  if (in == out) return true;
  const std::string prefix = out == "/" ? out : out + "/";
  return in.compare(0, prefix.size(), prefix) == 0;
}

// Writes `size` bytes of `in` into the new file `temp` (created
// exclusively, never through a link), as private as its source; the file
// is returned unsynced, its writeback begun. On failure it is removed and
// IoError thrown.
std::unique_ptr<WritableFile> WriteCopy(Env* env, RandomAccessFile& in, uint64_t size, const std::string& temp) {
  // Private until it has its source's permission bits (best effort, as on
  // any copy), so that it is never more open than the source.
  std::unique_ptr<WritableFile> out = env->Create(temp, FileMode::Private());
  try {
    try {
      const FileInfo source = env->Info(in.path(), /*follow_links=*/true);
      if (source.kind != EntryKind::kMissing) env->SetPermissions(temp, source.permissions & 0777);
    } catch (const IoError&) {
    }
    out->AppendFrom(in, 0, size);
    out->Flush();
    out->StartSync();
  } catch (...) {
    out.reset();
    try {
      env->Remove(temp);
    } catch (const IoError&) {
      // The failure that got us here is the one to report.
    }
    throw;
  }
  return out;
}

// Copies files as one operation: each is written beside its target under
// a name of its own, all are then synced (writeback of each began as it
// was written, so the syncs mostly find their data on the disk), renamed
// into place and their directories synced once each. A crash leaves every
// target name as it was or whole.
class Copier {
 public:
  Copier(Env* env, OnCollision on_collision, const EntryStep& step, size_t entries)
      : env_(env), on_collision_(on_collision), step_(step), out_(entries) {}
  ~Copier() { Abandon(); }
  Copier(const Copier&) = delete;
  Copier& operator=(const Copier&) = delete;

  void Copy(size_t entry, const std::string& source, const std::string& target_dir) {
    entry_ = entry;
    Copy(source, target_dir, "", "");
  }

  // Puts every file copied so far in place.
  void Commit() {
    for (Pending& p : pending_) {
      try {
        p.out->Sync();
        p.out->Close();
      } catch (const IoError& e) {
        Drop(p, e);
      }
    }
    std::set<std::string> dirs;
    for (Pending& p : pending_) {
      if (!p.out) continue;
      try {
        env_->Rename(p.temp, p.target);
        p.out.reset();
        dirs.insert(HostDirOf(p.target));
      } catch (const IoError& e) {
        Drop(p, e);
      }
    }
    pending_.clear();
    pending_targets_.clear();
    for (const std::string& dir : dirs) {
      try {
        env_->SyncDir(dir);
      } catch (const IoError&) {
        // The renames are made; the system syncs the directory in its own time.
      }
    }
  }

  bool stopped() const { return stopped_; }
  std::vector<TreeOutcome> Take() { return std::move(out_); }

 private:
  // A file written beside its target, not yet in place.
  struct Pending {
    size_t entry;
    std::string rel;
    std::string written;  // the target below the operation's target directory
    std::string target;
    std::string temp;
    std::unique_ptr<WritableFile> out;  // null once renamed or dropped
  };

  // `written_dir`: `target_dir` below the operation's target directory.
  void Copy(const std::string& source, const std::string& target_dir, const std::string& rel,
            const std::string& written_dir) {
    if (stopped_) return;
    EntryKind kind, existing;
    std::string target;
    // A name taken by a copy not yet in place is taken: that copy goes in
    // first, and the name is looked at again.
    for (bool again = true; again;) {
      try {
        kind = KindOf(source);
        target = JoinHost(target_dir, MatchDirEntry(target_dir, HostFileNameOf(source)));
        existing = KindOf(target);
      } catch (const IoError& e) {
        return Fail(rel, e.cause());
      }
      if (existing != EntryKind::kMissing && on_collision_ == OnCollision::kRename) {
        const std::string free = FreeName(target_dir, HostFileNameOf(source));
        if (free.empty()) return Fail(rel, "no free name for the copy in the destination");
        target = JoinHost(target_dir, free);
        existing = EntryKind::kMissing;
      }
      again = pending_targets_.count(AsciiUpper(target)) != 0;
      if (again) Commit();
    }
    switch (kind) {
      case EntryKind::kMissing: return Fail(rel, std::strerror(ENOENT));
      case EntryKind::kLink: return Fail(rel, "a symbolic link: not followed");
      case EntryKind::kOther: return Fail(rel, "not a regular file or directory");
      case EntryKind::kFile:
      case EntryKind::kDirectory: break;
    }
    if (existing == EntryKind::kLink) {
      return Fail(rel, "the destination's " + HostFileNameOf(target) + " is a symbolic link: not written through");
    }
    const std::string written = JoinRelative(written_dir, HostFileNameOf(target));
    if (kind == EntryKind::kDirectory) return CopyDirectory(source, target, existing, rel, written);
    CopyFile(source, target, existing, rel, written);
  }

  void Fail(const std::string& rel, const std::string& cause) { out_[entry_].failures.push_back({rel, cause, "", 0}); }
  // A failure to write the copy at `written` (a full disk, a refused write).
  void FailWriting(size_t entry, const std::string& rel, const std::string& written, const IoError& e) {
    out_[entry].failures.push_back({rel, e.cause(), written, e.errnum()});
  }

  // A copy that will not go in: reported, its new file removed.
  void Drop(Pending& p, const IoError& e) {
    FailWriting(p.entry, p.rel, p.written, e);
    p.out.reset();
    Discard(p.temp);
  }

  void Discard(const std::string& temp) {
    try {
      env_->Remove(temp);
    } catch (const IoError&) {
      // The failure that got us here is the one to report.
    }
  }

  // What an operation that ends early (by an exception) leaves: no new files.
  void Abandon() {
    for (Pending& p : pending_) {
      if (!p.out) continue;
      p.out.reset();
      Discard(p.temp);
    }
    pending_.clear();
  }

  void CopyFile(const std::string& source, const std::string& target, EntryKind existing, const std::string& rel,
                const std::string& written) {
    if (step_ && step_(entry_, rel)) {
      stopped_ = true;
      out_[entry_].stopped = true;
      return;
    }
    if (existing == EntryKind::kDirectory) return Fail(rel, "a directory of the same name is in the destination");
    if (existing == EntryKind::kOther) {
      return Fail(rel, "the destination's " + HostFileNameOf(target) + " is not a regular file");
    }
    if (existing == EntryKind::kFile && on_collision_ == OnCollision::kKeep) {
      out_[entry_].kept = true;
      return;
    }
    // A writer elsewhere must not change the table while its file is copied:
    // once the bytes are in the new file, the copy is what the table held.
    std::unique_ptr<FileLock> lock;
    const std::string table = TableFileOf(source);
    if (!table.empty()) {
      try {
        lock = env_->LockFile(table, FileLock::Mode::Shared);
      } catch (const IoError& e) {
        return Fail(rel, "its table " + HostFileNameOf(table) + " cannot be locked: " + e.cause());
      }
      if (!lock) return Fail(rel, kInUseCause);
    }
    Pending p{entry_, rel, written, target, UniquePathFor(target, kTempSuffix), nullptr};
    std::unique_ptr<RandomAccessFile> in;
    uint64_t size = 0;
    try {
      in = env_->OpenForReadNoFollow(source);
      // As many bytes as the file held when it was opened.
      size = in->Size();
    } catch (const IoError& e) {
      return Fail(rel, e.cause());
    }
    try {
      p.out = WriteCopy(env_, *in, size, p.temp);
    } catch (const IoError& e) {
      // What failed is the source read or the copy written.
      if (e.path() == in->path()) return Fail(rel, e.cause());
      return FailWriting(entry_, rel, written, e);
    }
    pending_targets_.insert(AsciiUpper(target));
    pending_.push_back(std::move(p));
    if (pending_.size() >= kMaxPending) Commit();
  }

  void CopyDirectory(const std::string& source, const std::string& target, EntryKind existing,
                     const std::string& rel, const std::string& written) {
    if (existing == EntryKind::kFile || existing == EntryKind::kOther) {
      return Fail(rel, "a file of the same name is in the destination");
    }
    if (IsSameOrBelow(env_, HostDirOf(target), source)) return Fail(rel, "the destination is inside it");
    std::vector<DirectoryEntry> children;
    try {
      children = env_->ListDirectory(source);
    } catch (const IoError& e) {
      return Fail(rel, e.cause());
    }
    try {
      if (existing == EntryKind::kMissing) env_->CreateDirs(target);
    } catch (const IoError& e) {
      return FailWriting(entry_, rel, written, e);
    }
    std::vector<std::string> names;
    for (const DirectoryEntry& c : children) names.push_back(c.name);
    SortNames(names);
    for (const std::string& name : names) Copy(JoinHost(source, name), target, JoinRelative(rel, name), written);
  }

  Env* env_;
  OnCollision on_collision_;
  const EntryStep& step_;
  std::vector<TreeOutcome> out_;
  size_t entry_ = 0;
  bool stopped_ = false;
  std::vector<Pending> pending_;
  // The pending targets, upper-cased: names are matched as on Windows.
  std::set<std::string> pending_targets_;
};

// A table's file goes only while no other program holds the table: where
// tables come from, deleting a file in use fails. Takes the exclusive lock
// of the table the file at `path` belongs to into `held` (none for a file of
// no table); why the file must stay, or empty.
std::string LockOwnTable(Env* env, const std::string& path, std::unique_ptr<FileLock>& held) {
  const std::string table = TableFileOf(path);
  if (table.empty()) return "";
  try {
    held = env->LockFile(table, FileLock::Mode::Exclusive);
  } catch (const IoError& e) {
    return "its table " + HostFileNameOf(table) + " cannot be locked: " + e.cause();
  }
  return held ? "" : kInUseCause;
}

// Deletion works through directory handles: a directory swapped for a
// link half-way can never lead it to delete anything outside the tree.
class Remover {
 public:
  Remover(Env* env, const FileStep& step) : env_(env), step_(step) {}

  // Removes `name` of the directory `dir`; whether it is gone.
  bool Remove(Directory& dir, const std::string& name, const std::string& rel) {
    if (out_.stopped) return false;
    FileInfo info;
    try {
      info = dir.Info(name);
    } catch (const IoError& e) {
      return Fail(rel, e.cause());
    }
    if (info.kind == EntryKind::kMissing) return Fail(rel, std::strerror(ENOENT));
    if (info.kind == EntryKind::kDirectory) return RemoveDirectory(dir, name, rel);
    if (info.kind == EntryKind::kFile && step_ && step_(rel)) {
      out_.stopped = true;
      return false;
    }
    std::unique_ptr<FileLock> held;
    const std::string in_use = LockOwnTable(env_, JoinHost(dir.path(), name), held);
    if (!in_use.empty()) return Fail(rel, in_use);
    try {
      dir.RemoveFile(name);
    } catch (const IoError& e) {
      return Fail(rel, e.cause());
    }
    return true;
  }

  TreeOutcome Take() { return std::move(out_); }

 private:
  bool Fail(const std::string& rel, const std::string& cause) {
    out_.failures.push_back({rel, cause, "", 0});
    return false;
  }

  bool RemoveDirectory(Directory& parent, const std::string& name, const std::string& rel) {
    std::unique_ptr<Directory> dir;
    std::vector<std::string> names;
    try {
      dir = parent.OpenChild(name);
      names = dir->Names();
    } catch (const IoError& e) {
      return Fail(rel, e.cause());
    }
    SortNames(names);
    bool all_gone = true;
    for (const std::string& child : names) {
      if (!Remove(*dir, child, JoinRelative(rel, child))) all_gone = false;
      if (out_.stopped) return false;
    }
    if (!all_gone) return Fail(rel, "not removed: some of what it holds could not be deleted");
    try {
      parent.RemoveDirectory(name);
    } catch (const IoError& e) {
      return Fail(rel, e.cause());
    }
    return true;
  }

  Env* env_;
  const FileStep& step_;
  TreeOutcome out_;
};

}  // namespace

EntryKind KindOf(const std::string& path) { return Env::Default()->Info(path, /*follow_links=*/false).kind; }

std::string TableFileOf(const std::string& path) {
  const std::string dir = HostDirOf(path);
  const std::string name = HostFileNameOf(path);
  const size_t dot = name.rfind('.');
  const std::string db = JoinHost(dir, MatchDirEntry(dir, TableFileName(name.substr(0, dot))));
  // The engine opens a table through a link, and so the lock is taken
  // through one too.
  try {
    return Env::Default()->Info(db, /*follow_links=*/true).kind == EntryKind::kFile ? db : std::string();
  } catch (const IoError&) {
    return "";
  }
}

uint64_t CountFiles(const std::string& path) {
  EntryKind kind;
  try {
    kind = KindOf(path);
  } catch (const IoError&) {
    return 0;
  }
  if (kind == EntryKind::kFile) return 1;
  if (kind != EntryKind::kDirectory) return 0;
  uint64_t count = 0;
  try {
    for (const DirectoryEntry& e : Env::Default()->ListDirectory(path)) count += CountFiles(JoinHost(path, e.name));
  } catch (const IoError&) {
    // Unreadable: the operation itself reports it.
  }
  return count;
}

void CopyFileAtomically(Env* env, const std::string& source, const std::string& target) {
  std::unique_ptr<RandomAccessFile> in = env->OpenForReadNoFollow(source);
  // As many bytes as the file held when it was opened.
  const uint64_t size = in->Size();
  std::unique_ptr<WritableFile> out;
  const std::string temp = UniquePathFor(target, kTempSuffix);
  try {
    out = WriteCopy(env, *in, size, temp);
    out->Sync();
    out->Close();
    out.reset();
    env->Rename(temp, target);
  } catch (const IoError& e) {
    out.reset();
    try {
      env->Remove(temp);
    } catch (const IoError&) {
      // The failure that got us here is the one to report.
    }
    throw IoError(target, e.errnum(), e.cause());
  }
  try {
    env->SyncDir(HostDirOf(target));
  } catch (const IoError&) {
    // The rename is made; the system syncs the directory in its own time.
  }
}

TreeOutcome CopyIntoDirectory(Env* env, const std::string& source, const std::string& target_dir,
                              OnCollision on_collision, const FileStep& step) {
  const EntryStep entry_step = [&step](size_t, const std::string& relative) { return step && step(relative); };
  return CopyEntriesIntoDirectory(env, {source}, target_dir, on_collision, entry_step).front();
}

std::vector<TreeOutcome> CopyEntriesIntoDirectory(Env* env, const std::vector<std::string>& sources,
                                                  const std::string& target_dir, OnCollision on_collision,
                                                  const EntryStep& step) {
  Copier copier(env, on_collision, step, sources.size());
  for (size_t i = 0; i < sources.size() && !copier.stopped(); ++i) copier.Copy(i, sources[i], target_dir);
  copier.Commit();
  return copier.Take();
}

std::string WhyNotRemovable(Env* env, const std::string& path) {
  std::unique_ptr<FileLock> held;
  return LockOwnTable(env, path, held);
}

TreeOutcome RemoveEntry(Env* env, const std::string& path, const FileStep& step) {
  Remover remover(env, step);
  std::unique_ptr<Directory> dir;
  try {
    dir = env->OpenDirectory(HostDirOf(path));
  } catch (const IoError& e) {
    TreeOutcome out;
    out.failures.push_back({"", e.cause(), "", 0});
    return out;
  }
  remover.Remove(*dir, HostFileNameOf(path), "");
  return remover.Take();
}

}  // namespace vexo::platform
