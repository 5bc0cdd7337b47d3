// The group commit: every point at which a process can stop, or a call can
// fail, leaves the files as they were or as new once the next open has
// cleaned up; and what a planted link or file tries is refused.
#include "platform/commit.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "platform/error.h"
#include "platform/env_wrapper.h"
#include "test_util.h"
#include "tests/support/faulty_env.h"

namespace vexo::platform {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Every file of a directory with its contents.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : Env::Default()->ListDirectory(dir)) out[e.name] = ReadFile(dir + "/" + e.name);
  return out;
}

void CommitTableGroup(Env* env, const TempDir& dir) {
  FileGroup group(env);
  group.Put(dir / "T.DB", "new table");
  group.Put(dir / "T.PX", "new primary index");
  group.Put(dir / "T.X02", "a new secondary index");
  group.Remove(dir / "T.Y05");
  group.LockFirst(FileLock::Mode::Exclusive);
  group.Commit();
}

bool BelongsToT(std::string_view name) { return name.rfind("T.", 0) == 0; }

TEST(FileGroupTest, AStopAnywhereLeavesTheOldFilesOrTheNewOnesOnceCleanedUp) {
  const std::map<std::string, std::string> before = {
      {"T.DB", "old table"}, {"T.PX", "old primary index"}, {"T.Y05", "a stale index"}, {"Other.DB", "other"}};
  const std::map<std::string, std::string> after = {{"T.DB", "new table"},
                                                    {"T.PX", "new primary index"},
                                                    {"T.X02", "a new secondary index"},
                                                    {"Other.DB", "other"}};
  int stops = 0, rolled_forward = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("stopped at call " + std::to_string(n));
    TempDir dir;
    for (const auto& [name, data] : before) WriteFile(dir / name, data);
    testing::FaultyEnv env(n, testing::FaultyEnv::kStop);
    try {
      CommitTableGroup(&env, dir);
    } catch (const IoError&) {
      ASSERT_TRUE(env.failed());
    }
    if (!env.failed()) {
      EXPECT_EQ(Snapshot(dir.path()), after);
      break;
    }
    ++stops;
    // The next open puts right what the stop left.
    RecoverFileGroups(Env::Default(), dir.path(), BelongsToT);
    const auto now = Snapshot(dir.path());
    if (now == after) {
      ++rolled_forward;  // stopped after the commit point
    } else {
      EXPECT_EQ(now, before);
    }
    EXPECT_FALSE(RecoverFileGroups(Env::Default(), dir.path(), BelongsToT, /*look_only=*/true));
  }
  EXPECT_GE(stops, 20);  // writes, syncs, the record, links, renames, removals
  EXPECT_GE(rolled_forward, 1);
}

// A failure that is not a stop (a full disk, a refused rename) rolls the
// group back at once, leaving nothing to clean up; and what the next open
// finds is what Commit said: a record that could not be removed must not
// undo a group reported done.
TEST(FileGroupTest, AFailureRollsBackAtOnce) {
  for (int n = 1;; ++n) {
    SCOPED_TRACE("failed at call " + std::to_string(n));
    TempDir dir;
    WriteFile(dir / "T.DB", "old table");
    WriteFile(dir / "T.PX", "old primary index");
    WriteFile(dir / "T.Y05", "a stale index");
    const auto before = Snapshot(dir.path());
    class FailOnce : public EnvWrapper {
     public:
      explicit FailOnce(int at) : at_(at) {}
      void Rename(const std::string& from, const std::string& to) override {
        if (++calls_ == at_) throw IoError(from, ENOSPC);
        EnvWrapper::Rename(from, to);
      }
      void Remove(const std::string& path) override {
        if (++calls_ == at_) throw IoError(path, ENOSPC);
        EnvWrapper::Remove(path);
      }
      int calls_ = 0;

     private:
      int at_;
    } env(n);
    bool done = true;
    try {
      CommitTableGroup(&env, dir);
    } catch (const IoError&) {
      EXPECT_EQ(Snapshot(dir.path()), before);
      done = false;
    }
    RecoverFileGroups(Env::Default(), dir.path(), BelongsToT);
    if (!done) {
      EXPECT_EQ(Snapshot(dir.path()), before);
      continue;
    }
    EXPECT_EQ(ReadFile(dir / "T.DB"), "new table");
    EXPECT_EQ(ReadFile(dir / "T.X02"), "a new secondary index");
    EXPECT_FALSE(std::filesystem::exists(dir / "T.Y05"));
    // Failures after the commit point (a second name left) still end done.
    if (n > env.calls_) break;
  }
}

// A full disk while a new file is written is reported on the file the
// user knows, not on its new copy's name.
TEST(FileGroupTest, AFailedWriteNamesTheFileNotItsNewCopy) {
  TempDir dir;
  WriteFile(dir / "T.DB", "old table");
  testing::FaultyEnv env(1, testing::FaultyEnv::kFailOnce, ENOSPC, testing::FaultyEnv::kAppend);
  try {
    CommitTableGroup(&env, dir);
    FAIL() << "committed on a full disk";
  } catch (const IoError& e) {
    EXPECT_EQ(e.path(), dir / "T.DB");
    EXPECT_EQ(e.errnum(), ENOSPC);
    EXPECT_EQ(std::string(e.what()), dir / "T.DB" + ": No space left on device");
  }
  EXPECT_EQ(Snapshot(dir.path()), (std::map<std::string, std::string>{{"T.DB", "old table"}}));
}

// A file written ahead of the commit (the .MB whose blob pointers go into
// the .DB written after it) is committed with the rest; dropped with an
// uncommitted group, or failing as it is written, it leaves nothing behind.
TEST(FileGroupTest, AFileWrittenAheadIsCommittedWithTheRestOrLeavesNothing) {
  enum class End { kCommitted, kDropped, kWriteFails, kCommitFails };
  for (const End end : {End::kCommitted, End::kDropped, End::kWriteFails, End::kCommitFails}) {
    SCOPED_TRACE(static_cast<int>(end));
    TempDir dir;
    WriteFile(dir / "T.DB", "old table");
    WriteFile(dir / "T.MB", "old memo");
    const auto before = Snapshot(dir.path());
    // The commit fails at its first rename once the files are written.
    class FailRename : public EnvWrapper {
     public:
      explicit FailRename(bool fail) : fail_(fail) {}
      void Rename(const std::string& from, const std::string& to) override {
        if (fail_) throw IoError(from, EIO);
        EnvWrapper::Rename(from, to);
      }

     private:
      bool fail_;
    } env(end == End::kCommitFails);
    bool thrown = false;
    try {
      FileGroup group(&env);
      std::string made;  // what the file written ahead hands to the first one
      group.Put(dir / "T.DB", [&](WritableFile* out) { out->Append("new table after " + made); });
      group.Put(dir / "T.MB", [&](WritableFile* out) {
        if (end == End::kWriteFails) throw IoError(dir / "T.MB", ENOSPC);
        out->Append("new memo");
        made = "the memo";
      });
      group.WriteAhead(dir / "T.MB");
      EXPECT_EQ(Snapshot(dir.path()).size(), before.size() + 1) << "the new memo beside the old";
      // A file written ahead in a group of its own joins this one.
      {
        FileGroup index(&env);
        index.Put(dir / "T.X02", "new secondary index");
        index.WriteAhead(dir / "T.X02");
        group.TakeFrom(&index);
        EXPECT_TRUE(index.empty());
      }
      EXPECT_EQ(Snapshot(dir.path()).size(), before.size() + 2) << "the new index kept by the group it joined";
      if (end == End::kDropped) continue;
      group.Put(dir / "T.PX", "new primary index");
      group.LockFirst(FileLock::Mode::Exclusive);
      group.Commit();
    } catch (const IoError& e) {
      thrown = true;
      EXPECT_EQ(e.path(), end == End::kWriteFails ? dir / "T.MB" : dir / "T.DB");
    }
    RecoverFileGroups(Env::Default(), dir.path(), BelongsToT);
    if (end == End::kCommitted) {
      EXPECT_FALSE(thrown);
      EXPECT_EQ(Snapshot(dir.path()), (std::map<std::string, std::string>{{"T.DB", "new table after the memo"},
                                                                          {"T.MB", "new memo"},
                                                                          {"T.PX", "new primary index"},
                                                                          {"T.X02", "new secondary index"}}));
    } else {
      EXPECT_EQ(thrown, end != End::kDropped);
      EXPECT_EQ(Snapshot(dir.path()), before);
    }
  }
}

TEST(FileGroupTest, AFailureAtAnyCallNamesOneOfTheGroupsFilesNeverAHiddenOne) {
  const std::set<std::string> targets = {"T.DB", "T.PX", "T.X02", "T.Y05"};
  testing::FaultyEnv counter = testing::FaultyEnv::Counting(testing::FaultyEnv::kChanges);
  {
    TempDir dir;
    WriteFile(dir / "T.DB", "old table");
    WriteFile(dir / "T.Y05", "a stale index");
    CommitTableGroup(&counter, dir);
  }
  ASSERT_GT(counter.calls(), 10);
  for (int n = 1; n <= counter.calls(); ++n) {
    SCOPED_TRACE("call " + std::to_string(n));
    TempDir dir;
    WriteFile(dir / "T.DB", "old table");
    WriteFile(dir / "T.Y05", "a stale index");
    testing::FaultyEnv env(n, testing::FaultyEnv::kFailOnce, ENOSPC, testing::FaultyEnv::kChanges);
    try {
      CommitTableGroup(&env, dir);
    } catch (const IoError& e) {
      // A failed directory sync names the directory itself.
      if (e.path() != dir.path()) {
        EXPECT_EQ(HostDirOf(e.path()), dir.path());
        EXPECT_TRUE(targets.count(HostFileNameOf(e.path()))) << e.what();
      }
    }
  }
}

TEST(FileGroupTest, PlantedLinksAreNeverWrittenThrough) {
  TempDir dir;
  TempDir elsewhere;
  WriteFile(elsewhere / "victim", "precious");
  WriteFile(dir / "T.DB", "old table");
  // Links at every name a careless writer might use beside the table.
  for (const char* name : {"T.DB.vexo-tmp", "T.PX.vexo-tmp", "T.PX", "T.DB.vexo-old"}) {
    ASSERT_EQ(symlink((elsewhere / "victim").c_str(), (dir / name).c_str()), 0) << name;
  }
  FileGroup group(Env::Default());
  group.Put(dir / "T.DB", "new table");
  group.Put(dir / "T.PX", "new primary index");
  group.Commit();
  EXPECT_EQ(ReadFile(elsewhere / "victim"), "precious");
  EXPECT_EQ(ReadFile(dir / "T.DB"), "new table");
  EXPECT_EQ(ReadFile(dir / "T.PX"), "new primary index");
}

// A directory (or a pipe) is neither a file a group may replace or remove
// nor a leftover of one: a group that would put a file in its place stops
// before writing anything, and the clean-up of a table's leftovers, or of
// a record naming it, leaves it as it is.
TEST(FileGroupTest, ADirectoryIsNeverReplacedNorTakenForALeftover) {
  const auto make_dir = [](const std::string& path) {
    std::filesystem::create_directory(path);
    WriteFile(path + "/keep", "kept");
  };
  const auto make_fifo = [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    bool removed;  // the group removes the name rather than writing it
    int errnum;
  } cases[] = {
      {"a directory where a file is written", make_dir, false, EISDIR},
      {"a directory where a file is removed", make_dir, true, EISDIR},
      {"a pipe where a file is written", make_fifo, false, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir / "T.DB", "old table");
    c.make(dir / "T.X02");
    const std::set<std::string> names = {"T.DB", "T.X02"};
    FileGroup group(Env::Default());
    group.Put(dir / "T.DB", "new table");
    c.removed ? group.Remove(dir / "T.X02") : group.Put(dir / "T.X02", "new index");
    try {
      group.Commit();
      ADD_FAILURE() << "committed";
    } catch (const IoError& e) {
      EXPECT_EQ(e.path(), dir / "T.X02");
      EXPECT_EQ(e.errnum(), c.errnum);
    }
    EXPECT_EQ(ReadFile(dir / "T.DB"), "old table");
    std::set<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.insert(e.path().filename());
    EXPECT_EQ(left, names);
  }

  // Directories under the names a group leaves, beside real leftovers and a
  // record that names directories as its second name and its new file.
  TempDir dir;
  WriteFile(dir / "T.DB", "table");
  WriteFile(dir / "T.PX", "index");
  const std::vector<std::string> dirs = {"T.DB.0123456789ab.vexo-tmp", "T.PX.0123456789ab.vexo-old",
                                         "T.DB.0123456789ab.vexo-commit", "T.X02.aaaaaaaaaaaa.vexo-old",
                                         "T.Y02.aaaaaaaaaaaa.vexo-tmp"};
  for (const std::string& name : dirs) make_dir(dir / name);
  WriteFile(dir / "T.DB.fedcba987654.vexo-tmp", "a stray new file");
  WriteFile(dir / "T.DB.bbbbbbbbbbbb.vexo-commit",
            "vexo-commit 1\nT\tT.X02\tT.Y02.aaaaaaaaaaaa.vexo-tmp\tT.X02.aaaaaaaaaaaa.vexo-old\nend\n");
  EXPECT_TRUE(RecoverFileGroups(Env::Default(), dir.path(), BelongsToT));
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.insert(e.path().filename());
  std::set<std::string> want(dirs.begin(), dirs.end());
  want.insert({"T.DB", "T.PX"});
  EXPECT_EQ(left, want);
  for (const std::string& name : dirs) EXPECT_EQ(ReadFile(dir / name + "/keep"), "kept") << name;
  EXPECT_EQ(ReadFile(dir / "T.DB"), "table");
  EXPECT_EQ(ReadFile(dir / "T.PX"), "index");
  // Nothing of ours is left: the next open has nothing to clean up.
  EXPECT_FALSE(RecoverFileGroups(Env::Default(), dir.path(), BelongsToT, /*look_only=*/true));
}

}  // namespace
}  // namespace vexo::platform
