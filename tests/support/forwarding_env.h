// The real file system behind platform::Env, call for call, for tests that
// fault or watch one or two calls: they derive and override only those.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/env.h"

namespace vexo::platform::testing {

// Passes every call to the real file system (Env::Posix(), so that the
// wrapper can itself be set as the default); an override calls ForwardingEnv::X to
// go on. CopyPermissions and Link are Env's own, which reach the same place.
class ForwardingEnv : public Env {
 public:
  std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& path) override {
    return base_->OpenForRead(path);
  }
  std::unique_ptr<RandomAccessFile> OpenForReadNoFollow(const std::string& path) override {
    return base_->OpenForReadNoFollow(path);
  }
  std::unique_ptr<WritableFile> Create(const std::string& path, bool private_file) override {
    return base_->Create(path, private_file);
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
  Env* base_ = Env::Posix();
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

}  // namespace vexo::platform::testing
