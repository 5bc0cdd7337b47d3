#include "engine/files/file_io.h"

#include <errno.h>

#include <set>
#include <utility>

#include "engine/files/table_files.h"
#include "engine/format/status.h"
#include "platform/file_names.h"
#include "platform/path.h"

namespace vexo::engine {

std::string ReadWholeFile(platform::Env* env, const std::string& path) {
  return platform::ReadFileToString(env, path);
}

std::string ReadWholeFile(platform::Env* env, const std::string& path, uint64_t limit) {
  std::unique_ptr<platform::RandomAccessFile> file = env->OpenForRead(path);
  const uint64_t size = file->Size();
  if (size > limit) {
    ThrowCorrupt(path, "the file has " + std::to_string(size) + " bytes; no sound one has more than " +
                           std::to_string(limit));
  }
  std::string data(static_cast<size_t>(size), '\0');
  data.resize(file->Read(0, data.size(), data.data()));
  return data;
}

std::unique_ptr<platform::FileLock> LockTableFile(platform::Env* env, const std::string& path,
                                                  platform::FileLock::Mode mode) {
  std::unique_ptr<platform::FileLock> lock;
  try {
    lock = env->LockFile(path, mode);
  } catch (const platform::IoError& e) {
    const int err = e.errnum();
    if (mode == platform::FileLock::Mode::Exclusive && (err == EACCES || err == EROFS || err == EPERM)) {
      throw EngineError(Status::ReadOnly, path, "the table file is read-only, so it cannot be opened for changes");
    }
    throw;
  }
  if (!lock) throw EngineError(Status::Busy, path, "the table is in use by another program");
  return lock;
}

std::unique_ptr<platform::FileLock> CommitGroup(platform::FileGroup& group) {
  return group.Commit();
}

namespace {

// What a crash can leave beside a table other than a group's files: runs
// of a sort of the table, and a second name a repair gave the damaged
// table before it was cut short (the table itself, still the damaged file).
struct TableLeftovers {
  std::vector<std::string> sort_runs;
  // Each with the file it was made of and its number, to be looked at:
  // kept copies stay.
  struct Copy {
    std::string path;
    std::string of;
    uint64_t number;
  };
  std::vector<Copy> damaged_copies;
  bool empty() const { return sort_runs.empty() && damaged_copies.empty(); }
};

std::string_view StemOf(std::string_view name) { return name.substr(0, name.find_last_of('.')); }

TableLeftovers FindTableLeftovers(platform::Env* env, const std::string& db_path) {
  const std::string dir = platform::HostDirOf(db_path);
  const std::string table = platform::HostFileNameOf(db_path);
  TableLeftovers out;
  for (const platform::DirectoryEntry& e : env->ListDirectory(dir)) {
    // Only files are what a sort or a repair leaves; a directory of such a name is not ours.
    if (!e.regular) continue;
    const platform::ParsedName name = platform::ParseFileName(e.name);
    if (name.kind == platform::FileKind::kSortRun && platform::EqualsIgnoreCase(name.of, table)) {
      out.sort_runs.push_back(platform::JoinHostPath(dir, e.name));
    }
    // A second name of any of the table's files: "T.damaged.DB", "T.damaged.PX", ...
    if (name.kind == platform::FileKind::kDamagedCopy && platform::EqualsIgnoreCase(StemOf(name.of), StemOf(table))) {
      out.damaged_copies.push_back(
          {platform::JoinHostPath(dir, e.name), platform::JoinHostPath(dir, name.of), name.number});
    }
  }
  return out;
}

bool SameFile(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.kind == platform::EntryKind::kFile && b.kind == platform::EntryKind::kFile &&
         a.file_system == b.file_system && a.file_id == b.file_id;
}

// Removes them; called under the table's exclusive lock. A sort makes its
// runs only while it holds the table open, so with that lock none is
// anyone's: not this process's, not another's on this computer or on
// another one through a share (whose process numbers say nothing here).
void RemoveTableLeftovers(platform::Env* env, const TableLeftovers& found) {
  std::vector<std::string> gone = found.sort_runs;
  const auto same = [&](const std::string& a, const std::string& b) {
    try {
      return SameFile(env->Info(a, /*follow_links=*/false), env->Info(b, /*follow_links=*/false));
    } catch (const platform::IoError&) {
      return false;  // the file it names is gone: the copy is all there is of it
    }
  };
  // A repair gives every file of the table its second name, all with one
  // number, before it replaces them. Whether it got that far is told by the
  // .DB alone: a memo it keeps as it was stays the same file after the
  // repair too, and its second name is then the copy the user was told of.
  std::set<uint64_t> unfinished;
  for (const auto& c : found.damaged_copies) {
    if (platform::ParseFileName(platform::HostFileNameOf(c.of)).kind == platform::FileKind::kTable && same(c.path, c.of)) {
      unfinished.insert(c.number);
    }
  }
  for (const auto& c : found.damaged_copies) {
    if (unfinished.count(c.number) && same(c.path, c.of)) gone.push_back(c.path);
  }
  for (const std::string& path : gone) {
    try {
      env->Remove(path);
    } catch (const platform::IoError&) {
      // Harmless where it is; a later open tries again.
    }
  }
}

}  // namespace

void FinishInterruptedWrites(platform::Env* env, const std::string& db_path) {
  const std::string prefix = platform::AsciiUpper(TableFiles(db_path).stem()) + ".";
  const std::string dir = platform::HostDirOf(db_path);
  bool cut_short = false;
  auto belongs = [&](std::string_view name) {
    if (platform::AsciiUpper(name.substr(0, prefix.size())) != prefix) return false;
    cut_short = cut_short || platform::ParseFileName(name).kind == platform::FileKind::kCommitRecord;
    return true;
  };
  const bool groups = platform::RecoverFileGroups(env, dir, belongs, /*look_only=*/true);
  const bool there = env->Exists(db_path);
  // Without the table there is nothing a sort or a repair of it can have left.
  const TableLeftovers leftovers = there ? FindTableLeftovers(env, db_path) : TableLeftovers{};
  if (!groups && leftovers.empty()) return;
  std::unique_ptr<platform::FileLock> lock;
  if (there) {
    lock = env->LockFile(db_path, platform::FileLock::Mode::Exclusive);
    if (!lock) {
      if (!cut_short) return;
      throw EngineError(Status::Busy, db_path,
                        "a write of the table was cut short and another program has the table open; "
                        "close it everywhere, then try again");
    }
  }
  if (groups) {
    // A group of another table may have written this one's .VAL (a link's two
    // sides change together): its record is named after the other table, and
    // rolling it back needs the second names it left here, which would
    // otherwise go as strays. It is rolled back first when nobody holds the
    // other table; while someone does, that one also holds this table.
    std::vector<std::unique_ptr<platform::FileLock>> others;
    auto foreign = [&](std::string_view name) {
      if (platform::ParseFileName(name).kind != platform::FileKind::kCommitRecord) return false;
      std::string_view first = name.substr(0, name.size() - platform::kRecordSuffix.size());
      const size_t dot = first.rfind('.');
      if (dot == std::string_view::npos) return false;
      first = first.substr(0, dot);
      if (!platform::EqualsIgnoreCase(platform::ExtractFileExt(first), ".db")) return false;
      const std::string other = platform::JoinHostPath(dir, std::string(first));
      std::unique_ptr<platform::FileLock> lock;
      try {
        lock = env->LockFile(other, platform::FileLock::Mode::Exclusive);
      } catch (const platform::IoError&) {
        return false;
      }
      if (!lock) return false;
      others.push_back(std::move(lock));
      return true;
    };
    platform::RecoverFileGroups(env, dir, [&](std::string_view name) { return !belongs(name) && foreign(name); });
    platform::RecoverFileGroups(env, dir, belongs);
  }
  // After the groups: a rollback may have put the damaged table back.
  if (lock) RemoveTableLeftovers(env, leftovers);
}

FileSink WriteAheadInto(platform::FileGroup* group) {
  return [group](std::string path, std::string data) {
    group->Put(path, std::move(data));
    group->WriteAhead(path);
  };
}

void CommitFiles(platform::Env* env, const std::string& db_path, FileContents files) {
  if (files.empty()) return;
  platform::FileGroup group(env);
  group.NewFilesLike(db_path);
  for (auto& [path, data] : files) group.Put(path, std::move(data));
  CommitGroup(group);
}

}  // namespace vexo::engine
