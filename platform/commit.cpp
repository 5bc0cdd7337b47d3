#include "platform/commit.h"

#include <errno.h>

#include <stdexcept>
#include <utility>

#include "platform/error.h"

namespace vexo::platform {

namespace {

constexpr std::string_view kRecordHead = "vexo-commit 1";
constexpr std::string_view kRecordEnd = "end";

bool IsGone(const IoError& e) { return e.errnum() == ENOENT; }

// What a group replaces, or leaves behind when it stops: a file, or a link
// (replaced, never written through). A directory, a device or a pipe under
// such a name is neither a user's file nor a leftover of a group.
bool IsFileOrLink(Env* env, const std::string& path) {
  const EntryKind kind = env->Info(path, /*follow_links=*/false).kind;
  return kind == EntryKind::kFile || kind == EntryKind::kLink;
}

void RemoveIfThere(Env* env, const std::string& path) {
  try {
    env->Remove(path);
  } catch (const IoError& e) {
    if (!IsGone(e)) throw;
  }
}

// The record: its head, then one line per target "T<TAB>target<TAB>temp<TAB>aside"
// (names within the record's directory; "-" for none), then "end". A
// record cut short by a crash has no end line and began nothing.
std::string RecordText(const std::vector<std::string>& lines) {
  std::string text(kRecordHead);
  text += "\n";
  for (const auto& l : lines) text += l + "\n";
  text += std::string(kRecordEnd) + "\n";
  return text;
}

std::string NameIn(const std::string& dir, const std::string& path) {
  if (HostDirOf(path) != dir) throw std::invalid_argument("the files of a group must share one directory: " + path);
  const std::string name = HostFileNameOf(path);
  if (name.find_first_of("\t\n") != std::string::npos) {
    throw std::invalid_argument("a file name with a tab or a line break cannot be committed: " + path);
  }
  return name;
}

std::string PathIn(const std::string& dir, const std::string& name) {
  return dir == "." ? name : JoinHostPath(dir, name);
}

}  // namespace

void FileGroup::Put(const std::string& path, std::string data, bool private_file) {
  auto shared = std::make_shared<std::string>(std::move(data));
  Put(path, [shared](WritableFile* out) { out->Append(*shared); }, private_file);
}

void FileGroup::Put(const std::string& path, Writer write, bool private_file) {
  NewFile f;
  f.path = path;
  f.write = std::move(write);
  f.private_file = private_file;
  puts_.push_back(std::move(f));
}

void FileGroup::Remove(const std::string& path) { removals_.push_back(path); }

void FileGroup::TakeFrom(FileGroup* other) {
  if (other == this) return;
  for (NewFile& f : other->puts_) puts_.push_back(std::move(f));
  for (std::string& r : other->removals_) removals_.push_back(std::move(r));
  other->puts_.clear();
  other->removals_.clear();
}

void FileGroup::LockFirst(FileLock::Mode mode) {
  lock_first_ = true;
  lock_mode_ = mode;
}

std::unique_ptr<FileLock> FileGroup::Commit() {
  entries_.clear();
  record_.clear();
  CheckTargets();
  WriteNewFiles();
  std::unique_ptr<FileLock> lock = LockNewFirst();
  if (entries_.size() == 1 && !entries_[0].temp.empty()) {
    // One file: its rename is atomic on its own.
    try {
      env_->Rename(entries_[0].temp, entries_[0].target);
    } catch (...) {
      Abandon();
      throw;
    }
    try {
      env_->SyncDir(HostDirOf(entries_[0].target));
    } catch (const IoError&) {
      // The rename is made; the system syncs the directory in its own time.
    }
    return lock;
  }
  WriteRecord();
  MoveIn();
  Finish();
  return lock;
}

void FileGroup::CheckTargets() const {
  // Moved aside to make room, a directory would stay behind under the name
  // of a leftover; nothing is written when one of the names is not a file.
  const auto check = [this](const std::string& path) {
    const EntryKind kind = env_->Info(path, /*follow_links=*/false).kind;
    if (kind == EntryKind::kDirectory) {
      throw IoError(path, EISDIR, "a directory, not a file: nothing is put in its place");
    }
    if (kind == EntryKind::kOther) throw IoError(path, EINVAL, "not a regular file: nothing is put in its place");
  };
  for (const NewFile& f : puts_) check(f.path);
  for (const std::string& path : removals_) check(path);
}

FileGroup::~FileGroup() {
  for (NewFile& f : puts_) {
    if (f.temp.empty()) continue;
    f.out.reset();
    try {
      RemoveIfThere(env_, f.temp);
    } catch (const IoError&) {
      // Left for the next open of the table to clear away.
    }
  }
}

bool FileGroup::PermissionsOf(const std::string& path, uint32_t* permissions) const {
  try {
    const FileInfo info = env_->Info(path, /*follow_links=*/true);
    if (info.kind != EntryKind::kFile) return false;
    *permissions = info.permissions;
    return true;
  } catch (const IoError&) {
    return false;  // not to be looked at: made as by default
  }
}

FileMode FileGroup::ModeOf(const NewFile& f) const {
  if (f.private_file) return FileMode::Private();
  // Made with the bits it is to have, never more open for a moment: a
  // rewritten file its own, a new one its table's.
  uint32_t permissions = 0;
  if (PermissionsOf(f.path, &permissions)) return FileMode::Exactly(permissions);
  if (!like_.empty() && PermissionsOf(like_, &permissions)) return FileMode::Exactly(permissions);
  return FileMode();
}

std::unique_ptr<WritableFile> FileGroup::WriteNewFile(const NewFile& f, const std::string& temp) {
  std::unique_ptr<WritableFile> out = env_->Create(temp, ModeOf(f));
  // A rewritten file keeps the permissions it had, its set-id and run bits
  // too (a shared data directory may rely on group write access).
  if (!f.private_file) env_->CopyPermissions(f.path, temp);
  f.write(out.get());
  out->Flush();
  return out;
}

void FileGroup::WriteAhead(const std::string& path) {
  for (NewFile& f : puts_) {
    if (f.path != path || !f.temp.empty()) continue;
    const std::string temp = UniquePathFor(f.path, kTempSuffix);
    try {
      f.temp = temp;
      f.out = WriteNewFile(f, temp);
      // Its bytes are in the file now: what held them goes.
      f.write = nullptr;
    } catch (const IoError& error) {
      f.out.reset();
      f.temp.clear();
      try {
        RemoveIfThere(env_, temp);
      } catch (const IoError&) {
        // The failure that got us here is the one to report.
      }
      RethrowForUser(error);
    } catch (...) {
      f.out.reset();
      f.temp.clear();
      try {
        RemoveIfThere(env_, temp);
      } catch (const IoError&) {
      }
      throw;
    }
    return;
  }
  throw std::invalid_argument("no new file of the group to write ahead: " + path);
}

void FileGroup::WriteNewFiles() {
  // Every file is written before any is synced: the first sync then carries
  // them all to the disk in one journal commit, and the others find their
  // data already there, rather than one commit (and its wait) per file.
  std::vector<std::unique_ptr<WritableFile>> written;
  try {
    for (NewFile& f : puts_) {
      Entry e;
      e.target = f.path;
      if (!f.temp.empty()) {
        // Written ahead: from here on the group's like any other.
        e.temp = std::exchange(f.temp, std::string());
        entries_.push_back(e);
        written.push_back(std::move(f.out));
        continue;
      }
      e.temp = UniquePathFor(f.path, kTempSuffix);
      entries_.push_back(e);
      written.push_back(WriteNewFile(f, e.temp));
    }
    for (auto& out : written) out->Sync();
    for (auto& out : written) out->Close();
  } catch (const IoError& error) {
    written.clear();
    Abandon();
    RethrowForUser(error);
  } catch (...) {
    written.clear();
    Abandon();
    throw;
  }
  for (const auto& r : removals_) entries_.push_back(Entry{r, "", ""});
}

std::unique_ptr<FileLock> FileGroup::LockNewFirst() {
  if (!lock_first_ || puts_.empty()) return nullptr;
  std::unique_ptr<FileLock> lock;
  try {
    lock = env_->LockFile(entries_.front().temp, lock_mode_);
  } catch (...) {
    Abandon();
    throw;
  }
  if (!lock) {
    Abandon();
    throw IoError(puts_.front().path, EWOULDBLOCK, "another program took the new file");
  }
  return lock;
}

void FileGroup::WriteRecord() {
  const std::string dir = HostDirOf(entries_.front().target);
  std::vector<std::string> lines;
  try {
    for (Entry& e : entries_) {
      if (env_->Exists(e.target)) e.aside = UniquePathFor(e.target, kAsideSuffix);
      lines.push_back("T\t" + NameIn(dir, e.target) + "\t" + (e.temp.empty() ? "-" : NameIn(dir, e.temp)) + "\t" +
                      (e.aside.empty() ? "-" : NameIn(dir, e.aside)));
    }
    record_ = UniquePathFor(entries_.front().target, kRecordSuffix);
    // As open as the group's new files, so that whoever may use them can
    // roll the group back.
    NewFile first;
    first.private_file = !puts_.empty() && puts_.front().private_file;
    first.path = entries_.front().target;
    std::unique_ptr<WritableFile> out = env_->Create(record_, ModeOf(first));
    out->Append(RecordText(lines));
    out->Sync();
    out->Close();
    env_->SyncDir(dir);
  } catch (...) {
    if (!record_.empty()) {
      try {
        RemoveIfThere(env_, record_);
      } catch (const IoError&) {
        // Cut short or not, a record without its end line begins nothing.
      }
    }
    Abandon();
    try {
      throw;
    } catch (const IoError& error) {
      RethrowForUser(error);
    }
  }
}

void FileGroup::MoveIn() {
  try {
    // Every old file keeps a second name before any target changes.
    for (const Entry& e : entries_) {
      if (e.aside.empty()) continue;
      if (!env_->Link(e.target, e.aside)) env_->Rename(e.target, e.aside);
    }
    for (const Entry& e : entries_) {
      if (!e.temp.empty()) {
        env_->Rename(e.temp, e.target);
      } else if (!e.aside.empty()) {
        RemoveIfThere(env_, e.target);
      }
    }
    env_->SyncDir(HostDirOf(record_));
  } catch (...) {
    try {
      RollBackFileGroup(env_, record_);
    } catch (const IoError&) {
      // The record stays; the table's next open rolls the group back.
    }
    try {
      throw;
    } catch (const IoError& error) {
      RethrowForUser(error);
    }
  }
}

void FileGroup::Finish() {
  // The commit point: without its record, the group stands as written. A
  // record that stays would undo the group at the next open, so the group
  // is undone now and the failure reported: both agree it did not happen.
  try {
    env_->Remove(record_);
  } catch (const IoError& error) {
    try {
      RollBackFileGroup(env_, record_);
    } catch (const IoError&) {
      // The record stays; the table's next open rolls the group back.
    }
    RethrowForUser(error);
  }
  try {
    env_->SyncDir(HostDirOf(record_));
  } catch (const IoError&) {
    // The record is gone; the system syncs the directory in its own time.
  }
  for (const Entry& e : entries_) {
    if (e.aside.empty()) continue;
    try {
      RemoveIfThere(env_, e.aside);
    } catch (const IoError&) {
      // A stale second name harms nobody; the next open removes it.
    }
  }
}

void FileGroup::RethrowForUser(const IoError& error) const {
  // The user knows the table's files, not the names of the copies and the
  // record the group keeps beside them.
  if (!entries_.empty() && error.path() == record_) {
    throw IoError(entries_.front().target, error.errnum(), error.cause());
  }
  for (const Entry& e : entries_) {
    if ((!e.temp.empty() && error.path() == e.temp) || (!e.aside.empty() && error.path() == e.aside)) {
      throw IoError(e.target, error.errnum(), error.cause());
    }
  }
  throw error;
}

// Before the record: nothing but new files to remove.
void FileGroup::Abandon() {
  for (const Entry& e : entries_) {
    if (e.temp.empty()) continue;
    try {
      RemoveIfThere(env_, e.temp);
    } catch (const IoError&) {
      // The failure that got us here is the one to report.
    }
  }
}

void RollBackFileGroup(Env* env, const std::string& record_path) {
  const std::string dir = HostDirOf(record_path);
  std::string text;
  try {
    text = ReadFileToString(env, record_path);
  } catch (const IoError& e) {
    if (IsGone(e)) return;
    throw;
  }
  struct Line {
    std::string target, temp, aside;
  };
  std::vector<Line> lines;
  bool complete = false;
  size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    if (first) {
      first = false;
      if (line != kRecordHead) break;
      continue;
    }
    if (line == kRecordEnd) {
      complete = true;
      break;
    }
    std::vector<std::string> parts;
    size_t p = 0;
    for (size_t tab; (tab = line.find('\t', p)) != std::string::npos; p = tab + 1) parts.push_back(line.substr(p, tab - p));
    parts.push_back(line.substr(p));
    if (parts.size() != 4 || parts[0] != "T") break;
    auto path = [&](const std::string& name) {
      // Names in the record are names in its directory, nothing more.
      if (name == "-" || name.empty() || name.find('/') != std::string::npos) return std::string();
      return PathIn(dir, name);
    };
    lines.push_back(Line{path(parts[1]), path(parts[2]), path(parts[3])});
  }
  if (complete) {
    for (const Line& l : lines) {
      if (l.target.empty()) continue;
      if (!l.aside.empty() && IsFileOrLink(env, l.aside)) {
        // Back to the old file; a second name of the same file is dropped.
        env->Rename(l.aside, l.target);
        RemoveIfThere(env, l.aside);
      } else if (l.aside.empty() && !l.temp.empty() && !env->Exists(l.temp) && IsFileOrLink(env, l.target)) {
        // A new file that went in where there was none goes again.
        RemoveIfThere(env, l.target);
      }
    }
    for (const Line& l : lines) {
      if (!l.temp.empty() && IsFileOrLink(env, l.temp)) RemoveIfThere(env, l.temp);
    }
    env->SyncDir(dir);
  }
  env->Remove(record_path);
  env->SyncDir(dir);
}

bool RecoverFileGroups(Env* env, const std::string& dir, const std::function<bool(std::string_view name)>& belongs,
                       bool look_only) {
  std::vector<std::string> records, strays;
  for (const DirectoryEntry& e : env->ListDirectory(dir)) {
    const FileKind kind = ParseFileName(e.name).kind;
    const bool record = kind == FileKind::kCommitRecord;
    if (!record && kind != FileKind::kWorkNew && kind != FileKind::kWorkAside) continue;
    // A group leaves files behind, never a directory: one under such a
    // name is not ours to remove or put back.
    if (!e.regular && !IsFileOrLink(env, PathIn(dir, e.name))) continue;
    if (!belongs(e.name)) continue;
    (record ? records : strays).push_back(PathIn(dir, e.name));
  }
  if (look_only || (records.empty() && strays.empty())) return !records.empty() || !strays.empty();
  // Records first: a rollback needs the second names and new files they list.
  for (const auto& r : records) RollBackFileGroup(env, r);
  for (const auto& s : strays) RemoveIfThere(env, s);
  env->SyncDir(dir);
  return true;
}

void AtomicWriteFile(Env* env, const std::string& path, std::string_view data, bool private_file) {
  FileGroup group(env);
  group.Put(path, std::string(data), private_file);
  group.Commit();
}

}  // namespace vexo::platform
