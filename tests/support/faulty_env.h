// The real file system with one call made to fail, counting the calls that
// change files: create, append, sync, close, rename, remove, link, directory
// sync. A test walks the count from 1 until a run gets through, so that
// every point of an operation is tried.
#pragma once

#include <errno.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "tests/support/forwarding_env.h"

namespace vexo::platform::testing {

class FaultyEnv : public ForwardingEnv {
 public:
  // kFailOnce: call `fail_at` fails with an I/O error, the rest go through
  // (a full disk, a refused rename). kStop: that call and every later one
  // fail, as if the process had stopped there.
  enum Mode { kFailOnce, kStop };
  explicit FaultyEnv(int fail_at, Mode mode = kFailOnce) : fail_at_(fail_at), mode_(mode) {}
  // Whether the run reached the failing call.
  bool failed() const { return calls_ >= fail_at_; }

  std::unique_ptr<WritableFile> Create(const std::string& path, bool private_file) override {
    Step(path);
    return std::make_unique<File>(this, ForwardingEnv::Create(path, private_file));
  }
  void Rename(const std::string& from, const std::string& to) override {
    Step(from);
    ForwardingEnv::Rename(from, to);
  }
  void Remove(const std::string& path) override {
    Step(path);
    ForwardingEnv::Remove(path);
  }
  void SyncDir(const std::string& dir) override {
    Step(dir);
    ForwardingEnv::SyncDir(dir);
  }
  bool Link(const std::string& existing, const std::string& link_path) override {
    Step(existing);
    return Env::Link(existing, link_path);
  }

 private:
  class File : public ForwardingFile {
   public:
    File(FaultyEnv* env, std::unique_ptr<WritableFile> base) : ForwardingFile(std::move(base)), env_(env) {}
    void Append(std::string_view data) override {
      env_->Step(path());
      ForwardingFile::Append(data);
    }
    void Sync() override {
      env_->Step(path());
      ForwardingFile::Sync();
    }
    void Close() override {
      env_->Step(path());
      ForwardingFile::Close();
    }

   private:
    FaultyEnv* env_;
  };

  void Step(const std::string& path) {
    ++calls_;
    if (calls_ == fail_at_ || (mode_ == kStop && calls_ > fail_at_)) throw IoError(path, EIO, "injected failure");
  }

  int fail_at_;
  Mode mode_;
  int calls_ = 0;
};

}  // namespace vexo::platform::testing
