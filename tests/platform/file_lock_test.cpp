#include "platform/env.h"
#include "platform/file_lock.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/error.h"
#include "test_util.h"
#include "tests/support/child_process.h"

namespace vexo::platform {
namespace {

using testing::LockHolder;
using testing::TempDir;
using testing::WriteFile;
using Mode = FileLock::Mode;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(path_, "table"); }
  TempDir tmp_;
  std::string path_ = tmp_ / "Stock.DB";
};

TEST_F(FileLockTest, AnotherProcessesExclusiveLockShutsUsOut) {
  LockHolder holder(path_, Mode::Exclusive);
  ASSERT_EQ(holder.Report(), "locked");
  EXPECT_EQ(Env::System()->LockFile(path_, Mode::Exclusive), nullptr);
  EXPECT_EQ(Env::System()->LockFile(path_, Mode::Shared), nullptr);

  holder.Kill();  // the lock dies with its process
  std::unique_ptr<FileLock> lock = Env::System()->LockFile(path_, Mode::Exclusive);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(lock->mode(), Mode::Exclusive);
  EXPECT_EQ(lock->path(), path_);
}

TEST_F(FileLockTest, SharedLocksGoTogether) {
  LockHolder holder(path_, Mode::Shared);
  ASSERT_EQ(holder.Report(), "locked");
  std::unique_ptr<FileLock> shared = Env::System()->LockFile(path_, Mode::Shared);
  EXPECT_NE(shared, nullptr);
  EXPECT_EQ(Env::System()->LockFile(path_, Mode::Exclusive), nullptr);
}

TEST_F(FileLockTest, OurLockShutsOtherProcessesOut) {
  std::unique_ptr<FileLock> mine = Env::System()->LockFile(path_, Mode::Shared);
  ASSERT_NE(mine, nullptr);
  LockHolder writer(path_, Mode::Exclusive);
  EXPECT_EQ(writer.Report(), "busy");
  LockHolder reader(path_, Mode::Shared);
  EXPECT_EQ(reader.Report(), "locked");
  reader.Kill();

  mine.reset();
  LockHolder later(path_, Mode::Exclusive);
  EXPECT_EQ(later.Report(), "locked");
}

TEST_F(FileLockTest, TwoOpensInOneProcessConflict) {
  {
    std::unique_ptr<FileLock> a = Env::System()->LockFile(path_, Mode::Exclusive);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Env::System()->LockFile(path_, Mode::Exclusive), nullptr);
    EXPECT_EQ(Env::System()->LockFile(path_, Mode::Shared), nullptr);
  }
  {
    std::unique_ptr<FileLock> a = Env::System()->LockFile(path_, Mode::Shared);
    std::unique_ptr<FileLock> b = Env::System()->LockFile(path_, Mode::Shared);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(Env::System()->LockFile(path_, Mode::Exclusive), nullptr);
  }
  EXPECT_NE(Env::System()->LockFile(path_, Mode::Exclusive), nullptr);  // all released
}

TEST_F(FileLockTest, MissingFileIsAnError) {
  std::string missing = tmp_ / "missing.db";
  try {
    Env::System()->LockFile(missing, Mode::Shared);
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_EQ(e.path(), missing);
    EXPECT_EQ(e.errnum(), ENOENT);
  }
}

// A file we may not write is never locked "exclusively" under a shared
// lock: the lock fails, while another process reads it and while nobody does.
TEST_F(FileLockTest, ReadOnlyFileCannotBeLockedExclusively) {
  chmod(path_.c_str(), 0444);
  chmod(tmp_.path().c_str(), 0755);
  LockHolder holder(path_, Mode::Shared);
  ASSERT_EQ(holder.Report(), "locked");
  for (bool held : {true, false}) {
    if (!held) holder.Kill();
    // Root may write any file: the check runs as an ordinary user.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
      try {
        Env::System()->LockFile(path_, Mode::Exclusive);
        _exit(1);
      } catch (const IoError& e) {
        _exit(e.errnum() == EACCES ? 0 : 2);
      }
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << (held ? "while another process reads it" : "alone");
  }
  EXPECT_NE(Env::System()->LockFile(path_, Mode::Shared), nullptr);
}

}  // namespace
}  // namespace vexo::platform
