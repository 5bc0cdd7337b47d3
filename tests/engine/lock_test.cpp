// Locks between processes: a table that another process holds is busy at
// once, and a rewritten table stays locked across the rename.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "engine/table.h"
#include "test_util.h"

namespace vexo::engine {
namespace {

using platform::FileLock;
using testing::TempDir;

// A second process that opens the table and holds it until released.
class Holder {
 public:
  Holder(const std::string& path, FileLock::Mode mode) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      char ok = '0';
      try {
        OpenOptions options;
        options.lock_mode = mode;
        auto table = Table::Open(path, options);
        ok = '1';
        (void)!write(ready[1], &ok, 1);
        char c;
        (void)!read(release[0], &c, 1);  // returns when the parent closes its end
      } catch (...) {
        (void)!write(ready[1], &ok, 1);
      }
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char c = '0';
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
    holding_ = c == '1';
  }
  ~Holder() { Release(); }
  bool holding() const { return holding_; }
  void Release() {
    if (pid_ <= 0) return;
    close(release_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool holding_ = false;
};

// Runs `body` in a child process; its exit status.
int InChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
    }
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 0: opened; 1: busy; 2: another failure.
int TryOpen(const std::string& path, FileLock::Mode mode) {
  try {
    OpenOptions options;
    options.lock_mode = mode;
    Table::Open(path, options);
    return 0;
  } catch (const EngineError& e) {
    return e.status() == Status::Busy ? 1 : 2;
  }
}

std::string NewTable(const TempDir& dir) {
  TableSpec spec;
  spec.fields = {{"Id", FieldType::Long, 4}, {"Name", FieldType::Alpha, 20}};
  const std::string path = dir / "Stock.db";
  auto table = Table::Create(path, spec);
  table->Append({Value::Int(1), Value::Bytes("one")});
  table->Flush();
  return path;
}

TEST(Locks, TableHeldExclusivelyByAnotherProcessIsBusyAtOnce) {
  TempDir dir;
  const std::string path = NewTable(dir);
  Holder holder(path, FileLock::Mode::Exclusive);
  ASSERT_TRUE(holder.holding());
  for (auto mode : {FileLock::Mode::Shared, FileLock::Mode::Exclusive}) {
    OpenOptions options;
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
  Holder reader(path, FileLock::Mode::Shared);
  ASSERT_TRUE(reader.holding());
  EXPECT_EQ(TryOpen(path, FileLock::Mode::Shared), 0);
  EXPECT_EQ(TryOpen(path, FileLock::Mode::Exclusive), 1);
}

TEST(Locks, LockFollowsTheTableAcrossItsRewrite) {
  TempDir dir;
  const std::string path = NewTable(dir);
  OpenOptions options;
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
    OpenOptions options;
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

TEST(Locks, CreatingOverAHeldTableIsBusy) {
  TempDir dir;
  const std::string path = NewTable(dir);
  const std::string before = testing::ReadFile(path);
  Holder holder(path, FileLock::Mode::Shared);
  ASSERT_TRUE(holder.holding());
  TableSpec spec;
  spec.fields = {{"X", FieldType::Short, 2}};
  try {
    Table::Create(path, spec);
    ADD_FAILURE() << "replaced a table another process holds";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.status(), Status::Busy);
  }
  EXPECT_EQ(testing::ReadFile(path), before);
}

}  // namespace
}  // namespace vexo::engine
