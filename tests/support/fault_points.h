// Every file call of an operation faulted in turn: the calls of a clean run
// are counted, then for each call and each kind of fault the operation runs
// on a fresh copy of its data in a forked child, and the test looks at what
// is left as the next start would find it.
#pragma once

#include <errno.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/faulty_env.h"
#include "tests/support/temp_dir.h"

namespace vexo::platform::testing {

struct FaultKind {
  const char* name;
  FaultyEnv::Mode mode;
  int errnum;
};

// A refused call, a full disk, a power cut.
// True when VEXO_LONG_TESTS=1 asks for the long runs: every fault point,
// a hundred kills.
inline bool LongRun() {
  const char* v = getenv("VEXO_LONG_TESTS");
  return v && std::string(v) == "1";
}

inline const std::vector<FaultKind>& FaultKinds() {
  static const std::vector<FaultKind> kinds = {
      {"I/O error", FaultyEnv::kFailOnce, EIO},
      {"full disk", FaultyEnv::kFailOnce, ENOSPC},
      {"crash", FaultyEnv::kCrash, 0},
  };
  return kinds;
}

// How a faulted operation ended in its child.
enum class Outcome { kDone, kFailed, kCrashed, kOther };

inline const char* OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kDone: return "done";
    case Outcome::kFailed: return "failed";
    case Outcome::kCrashed: return "crashed";
    default: return "ended otherwise";
  }
}

// Runs `body` in a forked child: kDone when it returns true, kFailed when it
// returns false (it caught the failure it expects), kCrashed when a
// FaultyEnv in kCrash mode ended it, kOther for anything else (an exception
// it did not expect, a signal).
inline Outcome RunFaulted(const std::function<bool()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    int rc = 3;
    try {
      rc = body() ? 0 : 1;
    } catch (...) {
    }
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return Outcome::kOther;
  switch (WEXITSTATUS(status)) {
    case 0: return Outcome::kDone;
    case 1: return Outcome::kFailed;
    case FaultyEnv::kCrashed: return Outcome::kCrashed;
    default: return Outcome::kOther;
  }
}

// Empties the directory `dir` (made when missing), which may be a mount
// point and so is kept itself.
inline void EmptyDir(const std::string& dir) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
}

// Copies the directory tree `from` into `to`, emptied first.
inline void CopyTree(const std::string& from, const std::string& to) {
  EmptyDir(to);
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

// A memory file system (tmpfs) mounted at `dir` while the object lives,
// where the test may mount one: thousands of faulted runs sync their files
// thousands of times, which costs nothing there. What a power cut would
// lose is FaultyEnv's to model, not the disk's. Elsewhere `dir` stays as
// it is.
class MemoryDir {
 public:
  explicit MemoryDir(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256m,mode=0700") == 0;
  }
  ~MemoryDir() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  MemoryDir(const MemoryDir&) = delete;
  MemoryDir& operator=(const MemoryDir&) = delete;

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Whether a name is one a group of file writes leaves while it works.
inline bool IsWorkFile(const std::string& name) {
  for (const char* end : {".vexo-tmp", ".vexo-old", ".vexo-commit"}) {
    const std::string e = end;
    if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

// The work files left anywhere below `dir`.
inline std::vector<std::string> WorkFilesBelow(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (IsWorkFile(e.path().filename().string())) out.push_back(e.path().string());
  }
  return out;
}

}  // namespace vexo::platform::testing
