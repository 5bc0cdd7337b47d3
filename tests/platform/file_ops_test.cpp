// Copying and deleting files and trees on real directories: exact bytes,
// every failure point of a copy, planted links, tables held by a second
// process, and the stop a cancelled progress window asks for.
#include "platform/file_ops.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/error.h"
#include "test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/fault_points.h"
#include "tests/support/faulty_env.h"

namespace vexo::platform {
namespace {

using testing::LockHolder;
using testing::ModeOf;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using Mode = FileLock::Mode;

// Every name below `dir` ("sub/name"), links shown as "-> target", with
// the contents of each file.
std::map<std::string, std::string> Tree(const std::string& dir, const std::string& prefix = "") {
  std::map<std::string, std::string> out;
  for (const auto& e : Env::Default()->ListDirectory(dir)) {
    const std::string path = dir + "/" + e.name;
    const std::string name = prefix + e.name;
    struct stat st;
    lstat(path.c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = readlink(path.c_str(), target, sizeof target);
      out[name] = "-> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISDIR(st.st_mode)) {
      out[name] = "<dir>";
      for (auto& [k, v] : Tree(path, name + "/")) out[k] = v;
    } else {
      out[name] = ReadFile(path);
    }
  }
  return out;
}

std::vector<std::string> Relatives(const TreeOutcome& outcome) {
  std::vector<std::string> out;
  for (const auto& f : outcome.failures) out.push_back(f.relative);
  return out;
}

// Every byte value, more than one copy buffer and not a multiple of it.
std::string LargeContents() {
  std::string data;
  for (size_t i = 0; i < 200 * 1024 + 17; ++i) data += static_cast<char>((i * 7 + i / 256) & 0xFF);
  return data;
}

class FileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(source().c_str(), 0755);
    mkdir(target().c_str(), 0755);
  }
  std::string source() const { return dir_ / "source"; }
  std::string target() const { return dir_ / "target"; }
  std::string In(const std::string& folder, const std::string& name) const { return folder + "/" + name; }

  TreeOutcome Copy(const std::string& name, OnCollision on_collision = OnCollision::kReplace) {
    return CopyIntoDirectory(Env::Default(), In(source(), name), target(), on_collision, nullptr);
  }

  TempDir dir_;
};

TEST_F(FileOpsTest, ACopyHasTheExactBytesAndPermissionsAndNothingIsLeftBeside) {
  const std::string data = LargeContents();
  WriteFile(In(source(), "Stock.DB"), data);
  chmod(In(source(), "Stock.DB").c_str(), 0640);
  WriteFile(In(source(), "Empty.MB"), "");

  EXPECT_TRUE(Copy("Stock.DB").failures.empty());
  EXPECT_TRUE(Copy("Empty.MB").failures.empty());
  EXPECT_EQ(Tree(target()), (std::map<std::string, std::string>{{"Empty.MB", ""}, {"Stock.DB", data}}));
  EXPECT_EQ(ModeOf(In(target(), "Stock.DB")), 0640u);
}

TEST_F(FileOpsTest, AFailedCopyAtAnyPointLeavesTheOldTargetWholeAndNoStrayFile) {
  WriteFile(In(source(), "Stock.DB"), LargeContents());
  int failures = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("failed at call " + std::to_string(n));
    WriteFile(In(target(), "Stock.DB"), "the copy of yesterday");
    testing::FaultyEnv env(n);
    bool threw = false;
    try {
      CopyFileAtomically(&env, In(source(), "Stock.DB"), In(target(), "Stock.DB"));
    } catch (const IoError& e) {
      threw = true;
      EXPECT_EQ(e.cause(), std::strerror(EIO));
    }
    if (!env.failed()) {
      EXPECT_FALSE(threw);
      break;
    }
    // A failed directory sync after the rename leaves the new file in place.
    const std::map<std::string, std::string> tree = Tree(target());
    ASSERT_EQ(tree.size(), 1u);
    if (threw) {
      ++failures;
      EXPECT_EQ(tree.at("Stock.DB"), "the copy of yesterday");
    } else {
      EXPECT_EQ(tree.at("Stock.DB"), LargeContents());
    }
  }
  EXPECT_GT(failures, 3);
  EXPECT_EQ(ReadFile(In(target(), "Stock.DB")), LargeContents());
}

// Several entries copied as one operation, every file call of it faulted in
// turn (a refused call, a full disk, a power cut): each target is as it was
// or whole, never half a file; each copy that did not go in is reported
// under its own entry with its cause; a failure leaves no new file behind.
TEST_F(FileOpsTest, ACopyOfSeveralEntriesFaultedAnywhereLeavesEachTargetOldOrWhole) {
  const std::string large = LargeContents();
  WriteFile(In(source(), "Stock.DB"), large);
  WriteFile(In(source(), "Stock.PX"), "stock index");
  WriteFile(In(source(), "Empty.VAL"), "");
  mkdir(In(source(), "Old").c_str(), 0755);
  WriteFile(In(source(), "Old/Notes.MB"), "notes");
  const std::vector<std::string> entries = {"Stock.DB", "Stock.PX", "Empty.VAL", "Old"};
  const std::map<std::string, std::string> old_files = {{"Stock.DB", "the copy of yesterday"}};
  const std::map<std::string, std::string> new_files = {
      {"Stock.DB", large}, {"Stock.PX", "stock index"}, {"Empty.VAL", ""}, {"Old/Notes.MB", "notes"}};
  std::vector<std::string> sources;
  for (const std::string& e : entries) sources.push_back(In(source(), e));
  const auto reset = [&] {
    testing::EmptyDir(target());
    for (const auto& [name, data] : old_files) WriteFile(In(target(), name), data);
  };
  const std::string report = dir_ / "failures";
  // In a child: the copy, its failures written to `report` as
  // "entry/relative<TAB>cause" lines.
  const auto copy = [&](Env* env) {
    return testing::RunFaulted([&] {
      const std::vector<TreeOutcome> outcomes =
          CopyEntriesIntoDirectory(env, sources, target(), OnCollision::kReplace, nullptr);
      std::string lines;
      for (size_t i = 0; i < outcomes.size(); ++i) {
        for (const FileFailure& f : outcomes[i].failures) {
          lines += entries[i] + (f.relative.empty() ? "" : "/" + f.relative) + "\t" + f.cause + "\n";
        }
      }
      WriteFile(report, lines);
      return outcomes.size() == entries.size();
    });
  };

  reset();
  testing::FaultyEnv counter = testing::FaultyEnv::Counting(testing::FaultyEnv::kChanges);
  for (const TreeOutcome& outcome :
       CopyEntriesIntoDirectory(&counter, sources, target(), OnCollision::kReplace, nullptr)) {
    EXPECT_TRUE(outcome.failures.empty());
  }
  std::map<std::string, std::string> whole = {{"Old", "<dir>"}};
  for (const auto& [name, data] : new_files) whole[name] = data;
  EXPECT_EQ(Tree(target()), whole);
  const int calls = counter.calls();
  ASSERT_GT(calls, 10);

  int failed = 0;
  for (int n = 1; n <= calls; ++n) {
    for (const testing::FaultKind& kind : testing::FaultKinds()) {
      SCOPED_TRACE(std::string(kind.name) + " at call " + std::to_string(n) + " of " + std::to_string(calls));
      reset();
      WriteFile(report, "");
      testing::FaultyEnv env(n, kind.mode, kind.errnum);
      const testing::Outcome outcome = copy(&env);
      ASSERT_EQ(outcome, kind.mode == testing::FaultyEnv::kCrash ? testing::Outcome::kCrashed
                                                                  : testing::Outcome::kDone);
      // Each failure line names one file of one entry and the error.
      std::map<std::string, std::string> causes;
      const std::string lines = ReadFile(report);
      for (size_t at = 0, nl; (nl = lines.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = lines.substr(at, nl - at);
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        causes[line.substr(0, tab)] = line.substr(tab + 1);
      }
      if (kind.mode != testing::FaultyEnv::kCrash) {
        EXPECT_LE(causes.size(), 1u);
        for (const auto& [name, cause] : causes) {
          EXPECT_TRUE(new_files.count(name)) << name;
          EXPECT_EQ(cause, std::strerror(kind.errnum)) << name;
        }
        failed += !causes.empty();
        EXPECT_EQ(testing::WorkFilesBelow(target()), std::vector<std::string>{});
      }
      for (const auto& [name, data] : Tree(target())) {
        if (data == "<dir>" || testing::IsWorkFile(name)) continue;
        SCOPED_TRACE(name);
        ASSERT_TRUE(new_files.count(name));
        if (data != new_files.at(name)) {
          ASSERT_TRUE(old_files.count(name));
          EXPECT_EQ(data, old_files.at(name));
          // Only a copy that failed keeps the old file once the copy ends.
          if (kind.mode != testing::FaultyEnv::kCrash) {
            EXPECT_TRUE(causes.count(name));
          }
        }
      }
      for (const auto& [name, data] : new_files) {
        if (kind.mode != testing::FaultyEnv::kCrash && !causes.count(name)) {
          EXPECT_EQ(ReadFile(In(target(), name)), data) << name;
        }
      }
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(failed, 3);
}

// A copy into a directory where the name is taken, by the rule given.
struct CollisionCase {
  const char* what;
  OnCollision on_collision;
  std::map<std::string, std::string> expected;
  bool kept;
};

// Names that are one to Windows, in one source directory: the second copy
// meets the first as a taken name, though the first is not yet in place.
TEST_F(FileOpsTest, TwoSourcesOfOneWindowsNameMeetAsATakenName) {
  const CollisionCase cases[] = {
      {"replace", OnCollision::kReplace, {{"T", "<dir>"}, {"T/A.TXT", "lower"}}, false},
      {"keep", OnCollision::kKeep, {{"T", "<dir>"}, {"T/A.TXT", "upper"}}, true},
      {"rename", OnCollision::kRename, {{"T", "<dir>"}, {"T/A.TXT", "upper"}, {"T/Copy of a.txt", "lower"}}, false},
  };
  mkdir(In(source(), "T").c_str(), 0755);
  WriteFile(In(source(), "T/A.TXT"), "upper");
  WriteFile(In(source(), "T/a.txt"), "lower");
  for (const CollisionCase& c : cases) {
    SCOPED_TRACE(c.what);
    testing::EmptyDir(target());
    const TreeOutcome outcome = Copy("T", c.on_collision);
    EXPECT_TRUE(outcome.failures.empty());
    EXPECT_EQ(outcome.kept, c.kept);
    EXPECT_EQ(Tree(target()), c.expected);
  }
}

TEST_F(FileOpsTest, ATakenNameIsReplacedKeptOrLeftForAFreeOneWhateverItsLetterCase) {
  const CollisionCase cases[] = {
      {"replace", OnCollision::kReplace, {{"STOCK.DB", "new"}, {"Copy of Stock.DB", "older copy"}}, false},
      {"keep", OnCollision::kKeep, {{"STOCK.DB", "old"}, {"Copy of Stock.DB", "older copy"}}, true},
      {"rename",
       OnCollision::kRename,
       {{"STOCK.DB", "old"}, {"Copy of Stock.DB", "older copy"}, {"Copy (2) of Stock.DB", "new"}},
       false},
  };
  WriteFile(In(source(), "Stock.DB"), "new");
  for (const CollisionCase& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(In(target(), "STOCK.DB"), "old");
    WriteFile(In(target(), "Copy of Stock.DB"), "older copy");
    unlink(In(target(), "Copy (2) of Stock.DB").c_str());
    const TreeOutcome outcome = Copy("Stock.DB", c.on_collision);
    EXPECT_TRUE(outcome.failures.empty());
    EXPECT_EQ(outcome.kept, c.kept);
    EXPECT_EQ(Tree(target()), c.expected);
  }
}

TEST_F(FileOpsTest, ADirectoryIsCopiedWithEverythingBelowButItsLinksAndMergesIntoOneThere) {
  const std::string secret = dir_ / "secret";
  WriteFile(secret, "not to be copied");
  mkdir(In(source(), "Old").c_str(), 0755);
  mkdir(In(source(), "Old/deeper").c_str(), 0755);
  WriteFile(In(source(), "Old/a.x01"), "a");
  WriteFile(In(source(), "Old/deeper/b.db"), "b");
  ASSERT_EQ(symlink(secret.c_str(), In(source(), "Old/link.db").c_str()), 0);
  ASSERT_EQ(mkfifo(In(source(), "Old/pipe").c_str(), 0600), 0);
  mkdir(In(target(), "old").c_str(), 0755);  // the same directory to Windows
  WriteFile(In(target(), "old/kept.txt"), "already there");

  const TreeOutcome outcome = Copy("Old");
  ASSERT_EQ(outcome.failures.size(), 2u);
  EXPECT_EQ(Relatives(outcome), (std::vector<std::string>{"link.db", "pipe"}));
  EXPECT_EQ(outcome.failures[0].cause, "a symbolic link: not followed");
  EXPECT_EQ(Tree(target()), (std::map<std::string, std::string>{{"old", "<dir>"},
                                                                 {"old/a.x01", "a"},
                                                                 {"old/deeper", "<dir>"},
                                                                 {"old/deeper/b.db", "b"},
                                                                 {"old/kept.txt", "already there"}}));
}

TEST_F(FileOpsTest, NothingIsReadOrWrittenThroughALinkNorIsADirectoryCopiedIntoItself) {
  const std::string outside = dir_ / "outside";
  WriteFile(outside, "outside");
  WriteFile(In(source(), "Stock.DB"), "stock");
  ASSERT_EQ(symlink(outside.c_str(), In(source(), "Evil.DB").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), In(target(), "stock.db").c_str()), 0);

  TreeOutcome outcome = Copy("Evil.DB");
  ASSERT_EQ(outcome.failures.size(), 1u);
  EXPECT_EQ(outcome.failures[0].cause, "a symbolic link: not followed");
  EXPECT_THROW(CopyFileAtomically(Env::Default(), In(source(), "Evil.DB"), In(target(), "x")), IoError);

  outcome = Copy("Stock.DB");
  ASSERT_EQ(outcome.failures.size(), 1u);
  EXPECT_EQ(outcome.failures[0].cause, "the destination's stock.db is a symbolic link: not written through");
  EXPECT_EQ(ReadFile(outside), "outside");
  EXPECT_EQ(Tree(target()), (std::map<std::string, std::string>{{"stock.db", "-> " + outside}}));

  mkdir(In(source(), "inner").c_str(), 0755);
  WriteFile(In(source(), "inner/x"), "x");
  outcome = CopyIntoDirectory(Env::Default(), source(), In(source(), "inner"), OnCollision::kReplace, nullptr);
  ASSERT_EQ(outcome.failures.size(), 1u);
  EXPECT_EQ(outcome.failures[0].cause, "the destination is inside it");
  EXPECT_EQ(Tree(In(source(), "inner")), (std::map<std::string, std::string>{{"x", "x"}}));
}

TEST_F(FileOpsTest, ADeletedTreeTakesItsLinksButNothingTheyPointAt) {
  const std::string outside_dir = dir_ / "outside";
  mkdir(outside_dir.c_str(), 0755);
  WriteFile(outside_dir + "/keep", "keep");
  mkdir(In(source(), "Old.Ydir").c_str(), 0755);
  mkdir(In(source(), "Old.Ydir/deeper").c_str(), 0755);
  WriteFile(In(source(), "Old.Ydir/deeper/a"), "a");
  ASSERT_EQ(symlink(outside_dir.c_str(), In(source(), "Old.Ydir/to-dir").c_str()), 0);
  ASSERT_EQ(symlink((outside_dir + "/keep").c_str(), In(source(), "Old.Ydir/deeper/to-file").c_str()), 0);
  ASSERT_EQ(symlink(outside_dir.c_str(), In(source(), "Top.px").c_str()), 0);
  WriteFile(In(source(), "Orders.X02"), "index");

  for (const char* name : {"Old.Ydir", "Top.px", "Orders.X02"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(RemoveEntry(Env::Default(), In(source(), name), nullptr).failures.empty());
  }
  EXPECT_TRUE(Tree(source()).empty());
  EXPECT_EQ(Tree(outside_dir), (std::map<std::string, std::string>{{"keep", "keep"}}));

  const TreeOutcome missing = RemoveEntry(Env::Default(), In(source(), "gone"), nullptr);
  ASSERT_EQ(missing.failures.size(), 1u);
  EXPECT_EQ(missing.failures[0].cause, std::strerror(ENOENT));
}

TEST_F(FileOpsTest, AFileBelongsToTheTableOfItsStemInAnyLetterCase) {
  WriteFile(In(source(), "stock.db"), "");
  WriteFile(In(source(), "Stock.X02"), "");
  WriteFile(In(source(), "Stock"), "");
  WriteFile(In(source(), "Lonely.PX"), "");
  mkdir(In(source(), "Dir.DB").c_str(), 0755);
  WriteFile(In(source(), "Dir.PX"), "");
  struct Case {
    const char* name;
    std::string table;
  };
  const Case cases[] = {{"Stock.X02", In(source(), "stock.db")}, {"stock.db", In(source(), "stock.db")},
                        {"Stock", In(source(), "stock.db")},     {"Lonely.PX", ""},
                        {"Dir.PX", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TableFileOf(In(source(), c.name)), c.table);
  }
}

// A table held by another program: its files are neither deleted (whatever
// the lock) nor copied (while the lock keeps readers out), nor is the
// directory that holds them; the others are.
TEST_F(FileOpsTest, TheFilesOfAHeldTableAreInUse) {
  struct Case {
    Mode held;
    bool copied;
  };
  for (const Case c : {Case{Mode::Shared, true}, Case{Mode::Exclusive, false}}) {
    SCOPED_TRACE(c.held == Mode::Shared ? "shared" : "exclusive");
    TempDir dir;
    const std::string data = dir / "DATA";
    const std::string backup = dir / "backup";
    mkdir(data.c_str(), 0755);
    mkdir(backup.c_str(), 0755);
    WriteFile(data + "/Stock.DB", "stock");
    WriteFile(data + "/Stock.X02", "stock index");
    WriteFile(data + "/Orders.DB", "orders");
    WriteFile(data + "/Orders.X02", "orders index");
    LockHolder holder(data + "/Stock.DB", c.held);
    ASSERT_EQ(holder.Report(), "locked");

    TreeOutcome copy = CopyIntoDirectory(Env::Default(), data, backup, OnCollision::kReplace, nullptr);
    std::map<std::string, std::string> expected = {{"DATA", "<dir>"},
                                                   {"DATA/Orders.DB", "orders"},
                                                   {"DATA/Orders.X02", "orders index"}};
    if (c.copied) {
      EXPECT_TRUE(copy.failures.empty());
      expected["DATA/Stock.DB"] = "stock";
      expected["DATA/Stock.X02"] = "stock index";
    } else {
      EXPECT_EQ(Relatives(copy), (std::vector<std::string>{"Stock.DB", "Stock.X02"}));
      for (const auto& f : copy.failures) EXPECT_EQ(f.cause, kInUseCause);
    }
    EXPECT_EQ(Tree(backup), expected);

    const TreeOutcome removal = RemoveEntry(Env::Default(), data, nullptr);
    ASSERT_EQ(Relatives(removal), (std::vector<std::string>{"Stock.DB", "Stock.X02", ""}));
    EXPECT_EQ(removal.failures[0].cause, kInUseCause);
    EXPECT_EQ(removal.failures[2].cause, "not removed: some of what it holds could not be deleted");
    EXPECT_EQ(Tree(data), (std::map<std::string, std::string>{{"Stock.DB", "stock"}, {"Stock.X02", "stock index"}}));
  }
}

TEST_F(FileOpsTest, TheStepSeesEachFileInOrderAndCanStopTheRest) {
  mkdir(In(source(), "T").c_str(), 0755);
  mkdir(In(source(), "T/sub").c_str(), 0755);
  for (const char* name : {"T/b", "T/A", "T/sub/c"}) WriteFile(In(source(), name), name);
  EXPECT_EQ(CountFiles(In(source(), "T")), 3u);

  std::vector<std::string> seen;
  auto stop_at_third = [&](const std::string& rel) {
    seen.push_back(rel);
    return seen.size() == 3;
  };
  TreeOutcome copy =
      CopyIntoDirectory(Env::Default(), In(source(), "T"), target(), OnCollision::kReplace, stop_at_third);
  EXPECT_TRUE(copy.stopped);
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "b", "sub/c"}));
  EXPECT_EQ(Tree(target()), (std::map<std::string, std::string>{
                                {"T", "<dir>"}, {"T/A", "T/A"}, {"T/b", "T/b"}, {"T/sub", "<dir>"}}));

  seen.clear();
  TreeOutcome removal = RemoveEntry(Env::Default(), In(source(), "T"), stop_at_third);
  EXPECT_TRUE(removal.stopped);
  EXPECT_TRUE(removal.failures.empty());
  EXPECT_EQ(Tree(source()), (std::map<std::string, std::string>{
                                {"T", "<dir>"}, {"T/sub", "<dir>"}, {"T/sub/c", "T/sub/c"}}));
}

}  // namespace
}  // namespace vexo::platform
