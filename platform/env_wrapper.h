// An Env that passes every call on to another, for tests and fault
// injection: a subclass overrides only the calls it faults or watches, and
// calls EnvWrapper::X to go on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"

namespace vexo::platform {

class EnvWrapper : public Env {
 public:
  // Wraps `target`, by default the real file system: Env::System(), never
  // Default(), so that the wrapper can itself be set as the default.
  explicit EnvWrapper(Env* target = Env::System()) : target_(target) {}

  Env* target() const { return target_; }

  std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& path) override {
    return target_->OpenForRead(path);
  }
  std::unique_ptr<RandomAccessFile> OpenForReadNoFollow(const std::string& path) override {
    return target_->OpenForReadNoFollow(path);
  }
  std::unique_ptr<WritableFile> Create(const std::string& path, FileMode mode) override {
    return target_->Create(path, mode);
  }
  std::unique_ptr<WritableFile> OpenForAppend(const std::string& path) override {
    return target_->OpenForAppend(path);
  }
  void Rename(const std::string& from, const std::string& to) override { target_->Rename(from, to); }
  void Remove(const std::string& path) override { target_->Remove(path); }
  bool Exists(const std::string& path) override { return target_->Exists(path); }
  void CreateDirs(const std::string& path) override { target_->CreateDirs(path); }
  void SyncDir(const std::string& dir) override { target_->SyncDir(dir); }
  void CopyPermissions(const std::string& from, const std::string& to) override {
    target_->CopyPermissions(from, to);
  }
  bool Link(const std::string& existing, const std::string& link_path) override {
    return target_->Link(existing, link_path);
  }
  std::vector<DirectoryEntry> ListDirectory(const std::string& dir) override { return target_->ListDirectory(dir); }
  uint64_t FreeBytes(const std::string& path) override { return target_->FreeBytes(path); }
  uint64_t FileSystemOf(const std::string& path) override { return target_->FileSystemOf(path); }
  void CreateDirLike(const std::string& path, const std::string& like) override {
    target_->CreateDirLike(path, like);
  }
  std::unique_ptr<FileLock> LockFile(const std::string& path, FileLock::Mode mode) override {
    return target_->LockFile(path, mode);
  }
  std::unique_ptr<FileLock> LockOwnFile(const std::string& path, FileLock::Mode mode) override {
    return target_->LockOwnFile(path, mode);
  }
  FileInfo Info(const std::string& path, bool follow_links) override { return target_->Info(path, follow_links); }
  void SetPermissions(const std::string& path, uint32_t permissions) override {
    target_->SetPermissions(path, permissions);
  }
  std::string CurrentDirectory() override { return target_->CurrentDirectory(); }
  std::string CanonicalPath(const std::string& path) override { return target_->CanonicalPath(path); }
  std::unique_ptr<Directory> OpenDirectory(const std::string& path) override { return target_->OpenDirectory(path); }
  std::unique_ptr<LockedAppendFile> TryOpenLockedAppend(const std::string& path, FileMode mode) override {
    return target_->TryOpenLockedAppend(path, mode);
  }
  bool HeldOpenElsewhere(const std::string& path) override { return target_->HeldOpenElsewhere(path); }

 private:
  Env* target_;
};

}  // namespace vexo::platform
