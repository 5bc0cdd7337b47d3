#include "platform/commit.h"

#include <errno.h>

#include <algorithm>

#include "platform/error.h"

namespace vexo::platform {

std::string TempPathFor(const std::string& path) { return path + ".vexo-tmp"; }
std::string AsidePathFor(const std::string& path) { return path + ".vexo-old"; }

void FileGroup::Put(const std::string& path, std::string data, bool private_file) {
  auto shared = std::make_shared<std::string>(std::move(data));
  Put(path, [shared](WritableFile* out) { out->Append(*shared); }, private_file);
}

void FileGroup::Put(const std::string& path, Writer write, bool private_file) {
  puts_.push_back(NewFile{path, std::move(write), private_file});
}

void FileGroup::Remove(const std::string& path) { removals_.push_back(path); }

void FileGroup::LockFirst(FileLock::Mode mode) {
  lock_first_ = true;
  lock_mode_ = mode;
}

std::unique_ptr<FileLock> FileGroup::Commit() {
  temps_.clear();
  done_.clear();
  WriteNewFiles();
  std::unique_ptr<FileLock> lock = LockNewFirst();
  for (size_t i = 0; i < puts_.size(); ++i) MoveIn(puts_[i].path, &temps_[i]);
  for (const auto& r : removals_) MoveIn(r, nullptr);
  SyncDirectories();
  RemoveOldFiles();
  return lock;
}

void FileGroup::WriteNewFiles() {
  for (const NewFile& f : puts_) {
    const std::string tmp = TempPathFor(f.path);
    temps_.push_back(tmp);
    try {
      std::unique_ptr<WritableFile> out = env_->Create(tmp, f.private_file);
      // A rewritten file keeps the permissions it had (a shared data
      // directory may rely on group write access).
      if (!f.private_file) env_->CopyPermissions(f.path, tmp);
      f.write(out.get());
      out->Sync();
      out->Close();
    } catch (...) {
      RemoveTemps();
      throw;
    }
  }
}

std::unique_ptr<FileLock> FileGroup::LockNewFirst() {
  if (!lock_first_ || puts_.empty()) return nullptr;
  std::unique_ptr<FileLock> lock;
  try {
    lock = env_->LockFile(temps_.front(), lock_mode_);
  } catch (...) {
    RemoveTemps();
    throw;
  }
  if (!lock) {
    RemoveTemps();
    throw IoError(puts_.front().path, EWOULDBLOCK, "another program took the new file");
  }
  return lock;
}

void FileGroup::MoveIn(const std::string& path, const std::string* temp) {
  const bool alone = puts_.size() + removals_.size() == 1;
  Placed p{path};
  try {
    if (!alone && env_->Exists(path)) {
      // Kept under a second name, the old file stays in place until the
      // new one replaces it in one rename: its name is never missing. A
      // file system without hard links gets the old file moved aside.
      const std::string aside = AsidePathFor(path);
      try {
        if (env_->Exists(aside)) env_->Remove(aside);
      } catch (const IoError&) {
        // Link fails on a name still taken, and the rename below replaces it.
      }
      p.linked = temp != nullptr && env_->Link(path, aside);
      if (!p.linked) env_->Rename(path, aside);
      p.had_old = true;
    }
    if (temp != nullptr) {
      env_->Rename(*temp, path);
      p.placed = true;
    } else if (alone) {
      env_->Remove(path);
    }
  } catch (...) {
    done_.push_back(p);
    RollBack();
    throw;
  }
  done_.push_back(p);
}

void FileGroup::RollBack() {
  for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
    try {
      const std::string aside = AsidePathFor(it->path);
      if (it->had_old && it->linked && !it->placed) {
        // Renaming one name of a file onto another does nothing.
        env_->Remove(aside);
      } else if (it->had_old) {
        env_->Rename(aside, it->path);
      } else if (it->placed && env_->Exists(it->path)) {
        env_->Remove(it->path);
      }
    } catch (const IoError&) {
      // The failure that started the roll-back is the one to report.
    }
  }
  RemoveTemps();
}

void FileGroup::RemoveTemps() {
  for (const auto& t : temps_) {
    try {
      if (env_->Exists(t)) env_->Remove(t);
    } catch (const IoError&) {
      // As above: the first failure is reported.
    }
  }
}

void FileGroup::SyncDirectories() {
  std::vector<std::string> dirs;
  for (const auto& d : done_) {
    const std::string dir = HostDirOf(d.path);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  try {
    for (const auto& dir : dirs) env_->SyncDir(dir);
  } catch (const IoError&) {
    // The renames are made; a directory that cannot be synced now will be
    // by the system in its own time.
  }
}

void FileGroup::RemoveOldFiles() {
  for (const auto& d : done_) {
    if (!d.had_old) continue;
    try {
      env_->Remove(AsidePathFor(d.path));
    } catch (const IoError&) {
      // A stale second name harms nobody; the next commit replaces it.
    }
  }
}

void AtomicWriteFile(Env* env, const std::string& path, std::string_view data, bool private_file) {
  FileGroup group(env);
  group.Put(path, std::string(data), private_file);
  group.Commit();
}

}  // namespace vexo::platform
