// Locks between processes: a table that another process holds is busy at
// once, and a rewritten table stays locked across the rename.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/index/index.h"
#include "engine/table/indexing.h"
#include "engine/table/table.h"
#include "tests/support/engine_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/tables.h"
#include "tests/support/engine_options.h"

namespace vexo::engine {
namespace {

using platform::FileLock;
using platform::testing::InChild;
using testing::TableHolder;
using testing::TempDir;
using testing::TryOpen;

std::string NewTable(const TempDir& dir) {
  TableSpec design;
  design.fields = {{"Id", FieldType::Long, 4}, {"Name", FieldType::Alpha, 20}};
  const std::string path = dir / "Stock.db";
  auto table = Table::Create(path, design, vexo::engine::testing::Opening());
  table->Append({Value::Int(1), Value::Bytes("one")});
  table->Flush();
  return path;
}

TEST(Locks, TableHeldExclusivelyByAnotherProcessIsBusyAtOnce) {
  TempDir dir;
  const std::string path = NewTable(dir);
  TableHolder holder(path, FileLock::Mode::Exclusive);
  ASSERT_TRUE(holder.holding());
  for (auto mode : {FileLock::Mode::Shared, FileLock::Mode::Exclusive}) {
    OpenOptions options = vexo::engine::testing::Opening();
    options.lock_mode = mode;
    try {
      Table::Open(path, options);
      ADD_FAILURE() << "opened a table another process holds";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.status(), Status::Busy);
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
  holder.Release();
  EXPECT_EQ(TryOpen(path, FileLock::Mode::Exclusive), 0);
}

TEST(Locks, ReadersShareButKeepWritersOut) {
  TempDir dir;
  const std::string path = NewTable(dir);
  TableHolder reader(path, FileLock::Mode::Shared);
  ASSERT_TRUE(reader.holding());
  EXPECT_EQ(TryOpen(path, FileLock::Mode::Shared), 0);
  EXPECT_EQ(TryOpen(path, FileLock::Mode::Exclusive), 1);
}

// Several processes open the table over and over, each at random shared or
// exclusive, and while they have it open leave a mark in a directory of
// marks: an exclusive holder that finds any other mark, or a shared one
// that finds an exclusive mark, was let in beside another holder.
// Exclusive holders also rewrite the table, so the lock must hold across
// each rename.
TEST(Locks, AnExclusiveOpenIsNeverGrantedBesideAnotherHolder) {
  TempDir dir;
  const std::string path = NewTable(dir);
  const std::string marks = dir / "marks";
  ASSERT_EQ(mkdir(marks.c_str(), 0700), 0);
  auto holders = [&](const std::string& except) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(marks)) n += e.path().filename() != except;
    return n;
  };
  constexpr int kProcesses = 4, kAttempts = 150;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      int overlaps = 0, exclusive_opens = 0;
      unsigned seed = static_cast<unsigned>(getpid());
      for (int i = 0; i < kAttempts; ++i) {
        const bool exclusive = rand_r(&seed) % 2 == 0;
        OpenOptions options = vexo::engine::testing::Opening();
        options.lock_mode = exclusive ? FileLock::Mode::Exclusive : FileLock::Mode::Shared;
        try {
          auto table = Table::Open(path, options);
          const std::string mark =
              (exclusive ? "X" : "S") + std::to_string(getpid()) + "-" + std::to_string(i);
          std::ofstream(marks + "/" + mark).put('x');
          if (exclusive) {
            ++exclusive_opens;
            overlaps += holders(mark) != 0;
            table->Append({Value::Int(i), Value::Bytes("by " + std::to_string(getpid()))});
            table->Flush();
            usleep(100);
            overlaps += holders(mark) != 0;
          } else {
            for (const auto& e : std::filesystem::directory_iterator(marks)) overlaps += e.path().filename().string()[0] == 'X';
          }
          std::filesystem::remove(marks + "/" + mark);
        } catch (const EngineError& e) {
          if (e.status() != Status::Busy) _exit(3);
        }
      }
      _exit(overlaps != 0 ? 1 : exclusive_opens == 0 ? 2 : 0);
    }
    pids.push_back(pid);
  }
  int got_exclusive = 0;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    EXPECT_TRUE(rc == 0 || rc == 2) << "status " << rc << " (1: two holders at once, 3: an error other than busy)";
    got_exclusive += rc == 0;
  }
  EXPECT_GT(got_exclusive, 0);
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  EXPECT_EQ(holders(""), 0);
}

TEST(Locks, LockFollowsTheTableAcrossItsRewrite) {
  TempDir dir;
  const std::string path = NewTable(dir);
  OpenOptions options = vexo::engine::testing::Opening();
  options.lock_mode = FileLock::Mode::Exclusive;
  auto table = Table::Open(path, options);
  struct stat before, after;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  table->Append({Value::Int(2), Value::Bytes("two")});
  table->Flush();
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  ASSERT_NE(before.st_ino, after.st_ino) << "the table was not replaced by a new file";
  // Another process finds the new file locked, as it found the old one.
  EXPECT_EQ(InChild([&] { return TryOpen(path, FileLock::Mode::Shared); }), 1);
  // A second open in this process too.
  EXPECT_EQ(TryOpen(path, FileLock::Mode::Shared), 1);
  table.reset();
  EXPECT_EQ(InChild([&] { return TryOpen(path, FileLock::Mode::Shared); }), 0);
}

TEST(Locks, ChangesNeedTheExclusiveLock) {
  TempDir dir;
  const std::string path = NewTable(dir);
  for (bool lock : {true, false}) {
    OpenOptions options = vexo::engine::testing::Opening();
    options.lock = lock;
    auto table = Table::Open(path, options);
    try {
      table->Append({Value::Int(3), Value::Null()});
      ADD_FAILURE() << "changed a table opened for reading";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.status(), Status::ReadOnly);
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos);
    }
    EXPECT_THROW(table->Delete(0), EngineError);
    EXPECT_THROW(table->Update(0, {Value::Int(3), Value::Null()}), EngineError);
  }
}

// A table file we may not write is never opened for changes under a shared
// lock: the exclusive open fails as read-only, whether or not another
// process reads the table, and nothing is written.
TEST(Locks, ReadOnlyTableIsNotOpenedForChanges) {
  TempDir dir;
  const std::string path = NewTable(dir);
  chmod(path.c_str(), 0444);
  chmod(dir.path().c_str(), 0777);  // the directory stays writable, as a shared one is
  const std::string before = testing::ReadFile(path);
  TableHolder holder(path, FileLock::Mode::Shared);
  ASSERT_TRUE(holder.holding());
  const int rc = InChild([&] {
    // Root may write any file: the open is tried as an ordinary user.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
    OpenOptions options = vexo::engine::testing::Opening();
    options.lock_mode = FileLock::Mode::Exclusive;
    try {
      auto table = Table::Open(path, options);
      IndexDef def;
      def.fields = {2};
      AddIndex(*table, def, vexo::engine::testing::RealOptions());
      return 1;
    } catch (const EngineError& e) {
      return e.status() == Status::ReadOnly ? 0 : 2;
    }
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(testing::ReadFile(path), before);
  EXPECT_TRUE(FindCompanionFiles(path, vexo::engine::testing::RealEnv()).empty());
}

TEST(Locks, CreatingOverAHeldTableIsBusy) {
  TempDir dir;
  const std::string path = NewTable(dir);
  const std::string before = testing::ReadFile(path);
  TableHolder holder(path, FileLock::Mode::Shared);
  ASSERT_TRUE(holder.holding());
  TableSpec design;
  design.fields = {{"X", FieldType::Short, 2}};
  try {
    Table::Create(path, design, vexo::engine::testing::Opening());
    ADD_FAILURE() << "replaced a table another process holds";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.status(), Status::Busy);
  }
  EXPECT_EQ(testing::ReadFile(path), before);
}

}  // namespace
}  // namespace vexo::engine
