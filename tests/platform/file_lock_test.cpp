#include "platform/file_lock.h"

#include <sys/stat.h>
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
  EXPECT_EQ(FileLock::TryLock(path_, Mode::Exclusive), nullptr);
  EXPECT_EQ(FileLock::TryLock(path_, Mode::Shared), nullptr);

  holder.Kill();  // the lock dies with its process
  std::unique_ptr<FileLock> lock = FileLock::TryLock(path_, Mode::Exclusive);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(lock->mode(), Mode::Exclusive);
  EXPECT_EQ(lock->path(), path_);
}

TEST_F(FileLockTest, SharedLocksGoTogether) {
  LockHolder holder(path_, Mode::Shared);
  ASSERT_EQ(holder.Report(), "locked");
  std::unique_ptr<FileLock> shared = FileLock::TryLock(path_, Mode::Shared);
  EXPECT_NE(shared, nullptr);
  EXPECT_EQ(FileLock::TryLock(path_, Mode::Exclusive), nullptr);
}

TEST_F(FileLockTest, OurLockShutsOtherProcessesOut) {
  std::unique_ptr<FileLock> mine = FileLock::TryLock(path_, Mode::Shared);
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
    std::unique_ptr<FileLock> a = FileLock::TryLock(path_, Mode::Exclusive);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(FileLock::TryLock(path_, Mode::Exclusive), nullptr);
    EXPECT_EQ(FileLock::TryLock(path_, Mode::Shared), nullptr);
  }
  {
    std::unique_ptr<FileLock> a = FileLock::TryLock(path_, Mode::Shared);
    std::unique_ptr<FileLock> b = FileLock::TryLock(path_, Mode::Shared);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(FileLock::TryLock(path_, Mode::Exclusive), nullptr);
  }
  EXPECT_NE(FileLock::TryLock(path_, Mode::Exclusive), nullptr);  // all released
}

TEST_F(FileLockTest, MissingFileIsAnError) {
  std::string missing = tmp_ / "missing.db";
  try {
    FileLock::TryLock(missing, Mode::Shared);
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_EQ(e.path(), missing);
    EXPECT_EQ(e.errnum(), ENOENT);
  }
}

TEST_F(FileLockTest, ReadOnlyFileGetsASharedLock) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
  chmod(path_.c_str(), 0444);
  std::unique_ptr<FileLock> lock = FileLock::TryLock(path_, Mode::Exclusive);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(lock->mode(), Mode::Shared);
}

}  // namespace
}  // namespace vexo::platform
