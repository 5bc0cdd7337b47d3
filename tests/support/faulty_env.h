// The real file system with one call made to fail, counting the calls of
// the kinds chosen: by default those that change files (create, append,
// sync, close, rename, remove, link, directory sync), and on request also
// directory listings and locks. A test counts the calls of a clean run and
// then faults each of them in turn, so that every point of an operation is
// tried.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "tests/support/forwarding_env.h"

namespace vexo::platform::testing {

class FaultyEnv : public EnvWrapper {
 public:
  // kFailOnce: call `fail_at` fails with the error given (EIO: a refused
  // write or rename; ENOSPC: a full disk, where a failing append writes
  // half its bytes first), the rest go through. kStop: that call and every
  // later one fail, as if the process had stopped there while its handlers
  // still ran. kCrash: the process ends at that call (_exit(kCrashed)) as
  // on a power cut: every file written through this object loses what was
  // not synced. kCrash is for a forked child only.
  enum Mode { kFailOnce, kStop, kCrash };
  // The kinds of call that count.
  enum Kind : unsigned {
    kCreate = 1u << 0,
    kAppend = 1u << 1,
    kSync = 1u << 2,
    kClose = 1u << 3,
    kRename = 1u << 4,
    kRemove = 1u << 5,
    kLink = 1u << 6,
    kSyncDir = 1u << 7,
    kList = 1u << 8,
    kLock = 1u << 9,
  };
  static constexpr unsigned kChanges = kCreate | kAppend | kSync | kClose | kRename | kRemove | kLink | kSyncDir;
  static constexpr unsigned kEvery = kChanges | kList | kLock;
  // The exit status of a process ended by kCrash.
  static constexpr int kCrashed = 86;

  explicit FaultyEnv(int fail_at, Mode mode = kFailOnce, int errnum = EIO, unsigned kinds = kChanges)
      : fail_at_(fail_at), mode_(mode), errnum_(errnum), kinds_(kinds) {}
  // A counter only: no call fails.
  static FaultyEnv Counting(unsigned kinds = kEvery) { return FaultyEnv(INT_MAX, kFailOnce, EIO, kinds); }
  // Whether the run reached the failing call.
  bool failed() const { return calls_ >= fail_at_; }
  // The calls counted so far.
  int calls() const { return calls_; }

  std::unique_ptr<WritableFile> Create(const std::string& path, FileMode mode) override {
    Step(kCreate, path);
    auto file = std::make_unique<File>(this, EnvWrapper::Create(path, mode));
    std::lock_guard<std::mutex> hold(mutex_);
    written_.push_back(file->state());
    return file;
  }
  std::unique_ptr<WritableFile> OpenForAppend(const std::string& path) override {
    Step(kCreate, path);
    return std::make_unique<File>(this, EnvWrapper::OpenForAppend(path));
  }
  void Rename(const std::string& from, const std::string& to) override {
    Step(kRename, from);
    EnvWrapper::Rename(from, to);
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& w : written_) {
      if (w->path == to) w->path.clear();  // the file that was there is gone
    }
    for (auto& w : written_) {
      if (w->path == from) w->path = to;
    }
  }
  void Remove(const std::string& path) override {
    Step(kRemove, path);
    EnvWrapper::Remove(path);
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& w : written_) {
      if (w->path == path) w->path.clear();
    }
  }
  void SyncDir(const std::string& dir) override {
    Step(kSyncDir, dir);
    EnvWrapper::SyncDir(dir);
  }
  bool Link(const std::string& existing, const std::string& link_path) override {
    Step(kLink, existing);
    return EnvWrapper::Link(existing, link_path);
  }
  std::vector<DirectoryEntry> ListDirectory(const std::string& dir) override {
    Step(kList, dir);
    return EnvWrapper::ListDirectory(dir);
  }
  std::unique_ptr<FileLock> LockFile(const std::string& path, FileLock::Mode mode) override {
    Step(kLock, path);
    return EnvWrapper::LockFile(path, mode);
  }
  std::unique_ptr<FileLock> LockOwnFile(const std::string& path, FileLock::Mode mode) override {
    Step(kLock, path);
    return EnvWrapper::LockOwnFile(path, mode);
  }
  void CreateDirLike(const std::string& path, const std::string& like) override {
    Step(kCreate, path);
    EnvWrapper::CreateDirLike(path, like);
  }
  // A directory held open: its listing and its removals count.
  std::unique_ptr<Directory> OpenDirectory(const std::string& path) override {
    return std::make_unique<Dir>(this, EnvWrapper::OpenDirectory(path));
  }
  // The locked append (the activity log): its opening counts as a create
  // and a lock, its write as an append (a full disk takes half the text),
  // its sync as a sync and its cut back as a remove of what it wrote.
  std::unique_ptr<LockedAppendFile> TryOpenLockedAppend(const std::string& path, FileMode mode) override {
    Step(kCreate, path);
    Step(kLock, path);
    std::unique_ptr<LockedAppendFile> file = EnvWrapper::TryOpenLockedAppend(path, mode);
    if (!file) return nullptr;
    return std::make_unique<AppendFile>(this, std::move(file));
  }

 private:
  // What a file written through this object holds on disk and on stable
  // storage; its path follows its renames.
  struct Written {
    std::string path;
    uint64_t size = 0;
    uint64_t synced = 0;
  };

  class File : public ForwardingFile {
   public:
    File(FaultyEnv* env, std::unique_ptr<WritableFile> base)
        : ForwardingFile(std::move(base)), env_(env), state_(std::make_shared<Written>()) {
      state_->path = path();
    }
    void Append(std::string_view data) override {
      if (env_->Step(kAppend, path(), /*may_throw=*/false)) {
        // A full disk takes what fits before it refuses the rest.
        if (env_->errnum_ == ENOSPC) Write(data.substr(0, data.size() / 2));
        env_->Throw(path());
      }
      Write(data);
    }
    // A kernel copy counts as one append, and fails as one.
    void AppendFrom(RandomAccessFile& source, uint64_t offset, uint64_t length) override {
      if (env_->Step(kAppend, path(), /*may_throw=*/false)) {
        if (env_->errnum_ == ENOSPC) Copy(source, offset, length / 2);
        env_->Throw(path());
      }
      Copy(source, offset, length);
    }
    void Sync() override {
      env_->Step(kSync, path());
      ForwardingFile::Sync();
      state_->synced = state_->size;
    }
    void Close() override {
      env_->Step(kClose, path());
      ForwardingFile::Close();
    }
    const std::shared_ptr<Written>& state() const { return state_; }

   private:
    void Write(std::string_view data) {
      ForwardingFile::Append(data);
      state_->size += data.size();
    }
    void Copy(RandomAccessFile& source, uint64_t offset, uint64_t length) {
      base()->AppendFrom(source, offset, length);
      state_->size += length;
    }
    FaultyEnv* env_;
    std::shared_ptr<Written> state_;
  };

  class Dir : public ForwardingDirectory {
   public:
    Dir(FaultyEnv* env, std::unique_ptr<Directory> base) : ForwardingDirectory(std::move(base)), env_(env) {}
    std::vector<std::string> Names() override {
      env_->Step(kList, path());
      return ForwardingDirectory::Names();
    }
    void RemoveFile(const std::string& name) override {
      env_->Step(kRemove, path() + "/" + name);
      ForwardingDirectory::RemoveFile(name);
    }
    void RemoveDirectory(const std::string& name) override {
      env_->Step(kRemove, path() + "/" + name);
      ForwardingDirectory::RemoveDirectory(name);
    }

   protected:
    std::unique_ptr<Directory> Wrap(std::unique_ptr<Directory> child) override {
      return std::make_unique<Dir>(env_, std::move(child));
    }

   private:
    FaultyEnv* env_;
  };

  class AppendFile : public ForwardingLockedAppendFile {
   public:
    AppendFile(FaultyEnv* env, std::unique_ptr<LockedAppendFile> base)
        : ForwardingLockedAppendFile(std::move(base)), env_(env) {}
    size_t Write(std::string_view data) override {
      if (env_->Step(kAppend, path(), /*may_throw=*/false)) {
        if (env_->errnum_ != ENOSPC || data.size() < 2) env_->Throw(path());
        return ForwardingLockedAppendFile::Write(data.substr(0, data.size() / 2));
      }
      return ForwardingLockedAppendFile::Write(data);
    }
    void Sync() override {
      env_->Step(kSync, path());
      ForwardingLockedAppendFile::Sync();
    }
    void Truncate(uint64_t size) override {
      env_->Step(kRemove, path());
      ForwardingLockedAppendFile::Truncate(size);
    }

   private:
    FaultyEnv* env_;
  };

  // Counts a call of `kind`; true (or IoError when `may_throw`) when it is
  // to fail. A crash ends the process here.
  bool Step(Kind kind, const std::string& path, bool may_throw = true) {
    if ((kinds_ & kind) == 0) return false;
    // Work on several threads counts its calls one at a time.
    std::unique_lock<std::mutex> hold(mutex_);
    ++calls_;
    // VEXO_FAULT_TRACE=1 lists the calls as they are counted, to find what
    // a failing point is.
    static const bool trace = std::getenv("VEXO_FAULT_TRACE") != nullptr;
    if (trace) std::fprintf(stderr, "call %d: %s %s\n", calls_, KindName(kind), path.c_str());
    const bool fail = calls_ == fail_at_ || (mode_ == kStop && calls_ > fail_at_);
    if (!fail) return false;
    if (mode_ == kCrash) Crash();
    hold.unlock();
    if (may_throw) Throw(path);
    return true;
  }
  static const char* KindName(Kind kind) {
    switch (kind) {
      case kCreate: return "create";
      case kAppend: return "append";
      case kSync: return "sync";
      case kClose: return "close";
      case kRename: return "rename";
      case kRemove: return "remove";
      case kLink: return "link";
      case kSyncDir: return "sync directory";
      case kList: return "list";
      case kLock: return "lock";
    }
    return "?";
  }
  [[noreturn]] void Throw(const std::string& path) { throw IoError(path, errnum_); }

  // What a power cut leaves: each file as far as it was last synced. (What
  // a file held before this object wrote it counts as synced.)
  [[noreturn]] void Crash() {
    for (const auto& w : written_) {
      if (!w->path.empty() && w->synced < w->size) (void)!::truncate(w->path.c_str(), static_cast<off_t>(w->synced));
    }
    _exit(kCrashed);
  }

  int fail_at_;
  Mode mode_;
  int errnum_;
  unsigned kinds_;
  int calls_ = 0;
  std::mutex mutex_;  // calls_ and written_
  std::vector<std::shared_ptr<Written>> written_;
};

}  // namespace vexo::platform::testing
