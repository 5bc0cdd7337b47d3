// vexo-indexer --headless run as a child process on demo data where the
// run has something to say: the exit status and standard error a script
// sees, with the alias written as users write it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_lock.h"
#include "tests/gui/child_run.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace vexo::gui {
namespace {

namespace fs = std::filesystem;

using Result = ChildResult;

class HeadlessOutcomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "config");
    ASSERT_EQ(Run(VEXO_DEMO_DATA, {data_, "--records", "50"}).status, 0);
  }
  // Runs `program` without a display, its configuration and C: drive in
  // the test's directory.
  Result Run(const std::string& program, std::vector<std::string> args) {
    return RunChild(dir_.path(), program, std::move(args));
  }
  void WriteAliases(const std::string& text) { std::ofstream(dir_ / "config/engine.cfg") << text; }

  test_support::TempDir dir_;
  const std::string data_ = dir_ / "data";
};

// The alias as a user may write it: the whole job, then every table sound
// by vexo-table's check.
TEST_F(HeadlessOutcomeTest, PathWrittenInAnyCaseOnAnyLineRunsTheWholeJob) {
  WriteAliases("; written by hand\n[tamber4db]\nDEFAULT DRIVER=PARADOX\nPath = " + data_ + "\n");
  const Result r = Run(VEXO_INDEXER, {"--headless"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  int tables = 0;
  for (const auto& e : fs::directory_iterator(data_)) {
    const std::string ext = e.path().extension().string();
    if (ext != ".DB" && ext != ".db") continue;
    ++tables;
    const Result v = Run(VEXO_TABLE, {"verify", "-p", "9573", e.path().string()});
    EXPECT_EQ(v.status, 0) << e.path() << ": " << v.out << v.err;
  }
  EXPECT_EQ(tables, 51);
}

// The in-use warning's two lines, then why, on a line of its own; status 2.
TEST_F(HeadlessOutcomeTest, InUseStopSaysItsTwoLinesThenTheReason) {
  WriteAliases("[Tamber4db]\nPATH=" + data_ + "\n");
  platform::testing::LockHolder holder(data_ + "/System.DB", platform::FileLock::Mode::Exclusive);
  ASSERT_EQ(holder.Report(), "locked");
  const Result r = Run(VEXO_INDEXER, {"--headless"});
  EXPECT_EQ(r.status, 2) << r.err;
  const std::string warning =
      "Warning: Sorry, cannot make new indexes whilst they are in use\n"
      "Warning: There seems to be a program running somewhere\n"
      "MADEINDEX stopped: System.db could not be opened: ";
  const size_t at = r.err.find(warning);
  ASSERT_NE(at, std::string::npos) << r.err;
  // One line of reason, the last thing said.
  EXPECT_EQ(r.err.find('\n', at + warning.size()), r.err.size() - 1) << r.err;
}

// "DATA" beside "data": status 2, both named, nothing made in either.
TEST_F(HeadlessOutcomeTest, TwoDirectoriesDifferingInCaseStopWithStatus2) {
  const std::string decoy = dir_ / "DATA";
  fs::create_directories(decoy);
  WriteAliases("[Tamber4db]\nPATH=" + data_ + "\n");
  const Result r = Run(VEXO_INDEXER, {"--headless"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find(data_), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(decoy), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(decoy));
  EXPECT_FALSE(fs::exists(data_ + "/Log.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "xdg-data/vexo/c/backup"));
}

// Two files for one table (CUSTOMER.DB beside Customer.DB) and a directory
// under an index file's name: status 2, each named, nothing made or moved.
TEST_F(HeadlessOutcomeTest, AmbiguousTableFilesStopWithStatus2) {
  WriteAliases("[Tamber4db]\nPATH=" + data_ + "\n");
  const struct {
    const char* what;
    std::string planted;
    bool directory;
    std::vector<std::string> named;
  } cases[] = {
      {"a twin", data_ + "/CUSTOMER.DB", false, {data_ + "/CUSTOMER.DB", data_ + "/Customer.DB"}},
      {"a directory", data_ + "/Orders.X02", true, {data_ + "/Orders.X02 is a directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.directory ? fs::create_directory(c.planted) : fs::copy_file(data_ + "/Staff.DB", c.planted);
    std::vector<std::string> before;
    for (const auto& e : fs::directory_iterator(data_)) before.push_back(e.path().filename().string());
    std::sort(before.begin(), before.end());
    const Result r = Run(VEXO_INDEXER, {"--headless"});
    EXPECT_EQ(r.status, 2) << r.err;
    for (const std::string& text : c.named) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    std::vector<std::string> after;
    for (const auto& e : fs::directory_iterator(data_)) after.push_back(e.path().filename().string());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
    EXPECT_FALSE(fs::exists(dir_ / "xdg-data/vexo/c/backup"));
    fs::remove(c.planted);
  }
}

}  // namespace
}  // namespace vexo::gui
