// vexo-indexer --headless run as a child process on demo data where the
// run has something to say: the exit status and standard error a script
// sees, with the alias written as users write it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_lock.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace vexo::gui {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Result {
  int status = -1;
  std::string out, err;
};

class HeadlessOutcomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "config");
    ASSERT_EQ(Run(VEXO_DEMO_DATA, {data_, "--records", "50"}).status, 0);
  }
  // Runs `program` without a display, its configuration and C: drive in
  // the test's directory.
  Result Run(const std::string& program, std::vector<std::string> args) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const size_t eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) vars.erase(name);
    vars["VEXO_CONFIG_DIR"] = dir_ / "config";
    vars["XDG_DATA_HOME"] = dir_ / "xdg-data";
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string out = dir_ / "stdout", err = dir_ / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Result result;
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << program;
      return result;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadAll(out);
    result.err = ReadAll(err);
    return result;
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

}  // namespace
}  // namespace vexo::gui
