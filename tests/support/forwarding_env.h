// The files of platform::Env, call for call, for tests that fault or watch
// one or two calls: they derive and override only those. An Env of theirs
// derives from EnvWrapper (platform/env_wrapper.h) the same way.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/env.h"
#include "platform/env_wrapper.h"

namespace vexo::platform::testing {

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
  void KeepCached() override { base_->KeepCached(); }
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
