// The real file system behind platform::Env, call for call, for tests that
// fault or watch one or two calls: they derive and override only those.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/env.h"

namespace vexo::platform::testing {

// Passes every call to the real file system (Env::System(), so that the
// wrapper can itself be set as the default); an override calls ForwardingEnv::X to
// go on. The calls Env has its own body for (CopyPermissions, Link, the
// listing, the lookups, directories held open, the locked append) reach the
// same place.
class ForwardingEnv : public Env {
 public:
  std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& path) override {
    return base_->OpenForRead(path);
  }
  std::unique_ptr<RandomAccessFile> OpenForReadNoFollow(const std::string& path) override {
    return base_->OpenForReadNoFollow(path);
  }
  std::unique_ptr<WritableFile> Create(const std::string& path, FileMode mode) override {
    return base_->Create(path, mode);
  }
  std::unique_ptr<WritableFile> OpenForAppend(const std::string& path) override {
    return base_->OpenForAppend(path);
  }
  void Rename(const std::string& from, const std::string& to) override { base_->Rename(from, to); }
  void Remove(const std::string& path) override { base_->Remove(path); }
  bool Exists(const std::string& path) override { return base_->Exists(path); }
  void CreateDirs(const std::string& path) override { base_->CreateDirs(path); }
  void SyncDir(const std::string& dir) override { base_->SyncDir(dir); }

 private:
  Env* base_ = Env::System();
};

// Passes every call to the file it wraps; an override calls
// ForwardingFile::X to go on. AppendFrom is WritableFile's own, through
// Append, so that a wrapper that watches Append sees every byte; one that
// lets the kernel copy calls base()->AppendFrom.
class ForwardingFile : public WritableFile {
 public:
  explicit ForwardingFile(std::unique_ptr<WritableFile> base) : base_(std::move(base)) {}
  void Append(std::string_view data) override { base_->Append(data); }
  void StartSync() override { base_->StartSync(); }
  void Flush() override { base_->Flush(); }
  void Sync() override { base_->Sync(); }
  void Close() override { base_->Close(); }
  const std::string& path() const override { return base_->path(); }

 protected:
  WritableFile* base() const { return base_.get(); }

 private:
  std::unique_ptr<WritableFile> base_;
};

// Passes every call to the directory it wraps; children it opens are
// wrapped by `Wrap`, so that a watcher sees the whole tree.
class ForwardingDirectory : public Directory {
 public:
  explicit ForwardingDirectory(std::unique_ptr<Directory> base) : base_(std::move(base)) {}
  const std::string& path() const override { return base_->path(); }
  std::vector<std::string> Names() override { return base_->Names(); }
  FileInfo Info(const std::string& name) override { return base_->Info(name); }
  std::unique_ptr<Directory> OpenChild(const std::string& name) override { return Wrap(base_->OpenChild(name)); }
  void RemoveFile(const std::string& name) override { base_->RemoveFile(name); }
  void RemoveDirectory(const std::string& name) override { base_->RemoveDirectory(name); }

 protected:
  virtual std::unique_ptr<Directory> Wrap(std::unique_ptr<Directory> child) { return child; }

 private:
  std::unique_ptr<Directory> base_;
};

// Passes every call to the locked append file it wraps.
class ForwardingLockedAppendFile : public LockedAppendFile {
 public:
  explicit ForwardingLockedAppendFile(std::unique_ptr<LockedAppendFile> base) : base_(std::move(base)) {}
  const std::string& path() const override { return base_->path(); }
  uint64_t Size() override { return base_->Size(); }
  size_t Write(std::string_view data) override { return base_->Write(data); }
  void Sync() override { base_->Sync(); }
  void Truncate(uint64_t size) override { base_->Truncate(size); }

 private:
  std::unique_ptr<LockedAppendFile> base_;
};

}  // namespace vexo::platform::testing
