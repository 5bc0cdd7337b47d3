#include "engine/files/file_io.h"

#include <errno.h>

#include "engine/files/table_files.h"
#include "engine/format/status.h"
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

void FinishInterruptedWrites(platform::Env* env, const std::string& db_path) {
  const std::string prefix = platform::AsciiUpper(TableFiles(db_path).stem()) + ".";
  const std::string dir = platform::HostDirOf(db_path);
  bool cut_short = false;
  auto belongs = [&](std::string_view name) {
    if (platform::AsciiUpper(name.substr(0, prefix.size())) != prefix) return false;
    const std::string_view end = platform::kRecordSuffix;
    cut_short = cut_short || (name.size() > end.size() && name.substr(name.size() - end.size()) == end);
    return true;
  };
  if (!platform::RecoverFileGroups(env, dir, belongs, /*look_only=*/true)) return;
  std::unique_ptr<platform::FileLock> lock;
  if (env->Exists(db_path)) {
    lock = env->LockFile(db_path, platform::FileLock::Mode::Exclusive);
    if (!lock) {
      if (!cut_short) return;
      throw EngineError(Status::Busy, db_path,
                        "a write of the table was cut short and another program has the table open; "
                        "close it everywhere, then try again");
    }
  }
  // A group of another table may have written this one's .VAL (a link's two
  // sides change together): its record is named after the other table, and
  // rolling it back needs the second names it left here, which would
  // otherwise go as strays. It is rolled back first when nobody holds the
  // other table; while someone does, that one also holds this table.
  std::vector<std::unique_ptr<platform::FileLock>> others;
  auto foreign = [&](std::string_view name) {
    const std::string_view end = platform::kRecordSuffix;
    if (name.size() <= end.size() || name.substr(name.size() - end.size()) != end) return false;
    std::string_view first = name.substr(0, name.size() - end.size());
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

void CommitFiles(platform::Env* env, const std::string& db_path, FileContents files) {
  if (files.empty()) return;
  platform::FileGroup group(env);
  group.NewFilesLike(db_path);
  for (auto& [path, data] : files) group.Put(path, std::move(data));
  CommitGroup(group);
}

}  // namespace vexo::engine
