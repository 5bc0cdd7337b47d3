// vexo-indexer --headless on the demo data stopped the hard way: killed
// (SIGKILL) at random moments, then run again to its end; and a second
// instance started while a run is under way. The tables must end with the
// records they had, sound, and with nothing of a cut-short write left.
//
// A handful of kills in each run of the suite; VEXO_LONG_TESTS=1 makes it
// a hundred.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/file_names.h"
#include "platform/text.h"
#include "test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/demo_upgrade.h"
#include "tests/support/fault_points.h"

extern char** environ;

namespace vexo::gui {
namespace {

namespace fs = std::filesystem;
using platform::testing::ProgramResult;
using platform::testing::RunProgram;
using platform::testing::LongRun;

// vexo-indexer --headless started in the background, its standard output
// read line by line; its standard error goes to a file.
class Started {
 public:
  Started(const std::vector<std::string>& args, const std::string& err_file) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> all = {VEXO_INDEXER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, VEXO_INDEXER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    if (rc != 0) throw std::runtime_error("cannot start " VEXO_INDEXER);
  }
  ~Started() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fclose(out_);
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  // The next line of output without its line feed; nullopt at its end.
  std::optional<std::string> Line() {
    std::string line;
    for (int c; (c = fgetc(out_)) != EOF;) {
      if (c == '\n') return line;
      line += static_cast<char>(c);
    }
    if (line.empty()) return std::nullopt;
    return line;
  }
  // Reads lines until one holds `text`; false when the output ends first.
  bool Until(const std::string& text) {
    while (auto line = Line()) {
      if (line->find(text) != std::string::npos) return true;
    }
    return false;
  }
  void Signal(int sig) { kill(pid_, sig); }
  // Its exit status, or 128 + the signal that ended it.
  int Wait() {
    while (Line()) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// The demo data in a directory of its own, with the configuration and
// drive C: (where the backups go) beside it; each trial starts from a copy
// of the data as made.
class KillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::testing::IsolateProgram(env_, tmp_.path());
    const ProgramResult made = RunProgram(VEXO_DEMO_DATA, {data_, "--records", "100", "--with-deleted"});
    ASSERT_EQ(made.status, 0) << made.output;
    platform::testing::CopyTree(data_, pristine_);
    for (const auto& e : fs::directory_iterator(data_)) {
      const std::string name = e.path().filename().string();
      if (e.path().extension() == ".DB") {
        tables_.push_back(name);
        dumps_[name] = vexo::testing::AsUpgraded(name, Tool("dump", name));
      }
    }
    ASSERT_GE(tables_.size(), 10u);
  }
  void Reset() {
    platform::testing::CopyTree(pristine_, data_);
    fs::remove_all(tmp_ / "xdg-data");
  }
  std::string Tool(const std::string& command, const std::string& table) {
    const ProgramResult r = RunProgram(VEXO_TABLE, {command, "-p", "9573", data_ + "/" + table}, false);
    EXPECT_EQ(r.status, 0) << command << " " << table << ": " << r.output;
    return r.output;
  }
  // Every table sound, its records those of the data as made with what the
  // upgrade writes (System.DB carries the run's stamp), nothing of a
  // group's work left.
  void ExpectDataAsMade() {
    EXPECT_EQ(platform::testing::WorkFilesBelow(data_), std::vector<std::string>{});
    for (const std::string& table : tables_) {
      EXPECT_NE(Tool("verify", table).find("sound"), std::string::npos) << table;
      if (table != "System.DB") {
        EXPECT_EQ(Tool("dump", table), dumps_[table]) << table;
      }
    }
  }
  std::string Err() const { return platform::testing::ReadFile(tmp_ / "stderr"); }

  platform::testing::TempDir tmp_;
  platform::testing::ScopedEnv env_;
  const std::string data_ = tmp_ / "data";
  const std::string pristine_ = tmp_ / "pristine";
  std::vector<std::string> tables_;
  std::map<std::string, std::string> dumps_;
};

TEST_F(KillTest, KilledAtRandomMomentsTheNextRunPutsEverythingRight) {
  // How many lines a whole run prints: the kills spread over them.
  size_t lines = 0;
  {
    Reset();
    Started run({"--headless", "--pack"}, tmp_ / "stderr");
    while (run.Line()) ++lines;
    ASSERT_EQ(run.Wait(), 0) << Err();
  }
  ASSERT_GT(lines, 20u);
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  const int kills = LongRun() ? 100 : 4;
  int killed_mid_run = 0;
  for (int k = 0; k < kills; ++k) {
    const bool pack = k % 2 == 0;
    const size_t after_lines = std::uniform_int_distribution<size_t>(0, lines)(random);
    const int delay_us = std::uniform_int_distribution<int>(0, 20000)(random);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", kill " + std::to_string(k) + " after line " +
                 std::to_string(after_lines) + " and " + std::to_string(delay_us) + " us");
    Reset();
    Started run(pack ? std::vector<std::string>{"--headless", "--pack"} : std::vector<std::string>{"--headless"},
                tmp_ / "stderr");
    size_t read = 0;
    while (read < after_lines && run.Line()) ++read;
    usleep(static_cast<useconds_t>(delay_us));
    run.Signal(SIGKILL);
    const int status = run.Wait();
    ASSERT_TRUE(status == 128 + SIGKILL || status == 0) << status << " " << Err();
    killed_mid_run += status != 0;
    const ProgramResult again = RunProgram(VEXO_INDEXER, pack ? std::vector<std::string>{"--headless", "--pack"}
                                                              : std::vector<std::string>{"--headless"});
    ASSERT_EQ(again.status, 0) << again.output;
    ASSERT_NO_FATAL_FAILURE(ExpectDataAsMade());
    if (HasFailure()) break;
  }
  std::printf("%d kills, %d of them before the run's end (seed %u)\n", kills, killed_mid_run, seed);
}

// Every file of `dir` by name with its bytes, but the log and the run's
// lock, which every run writes.
std::map<std::string, std::string> DataFiles(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name == "Log.txt" || name == "VexoIndexer.lck") continue;
    files[name] = e.is_regular_file() ? platform::testing::ReadFile(e.path().string()) : "(not a file)";
  }
  return files;
}

// The files of `now` that are not those of `then`: "gone X", "changed X",
// "new X".
std::vector<std::string> Changes(const std::map<std::string, std::string>& then,
                                 const std::map<std::string, std::string>& now) {
  std::vector<std::string> changes;
  for (const auto& [name, bytes] : then) {
    const auto found = now.find(name);
    if (found == now.end()) {
      changes.push_back("gone " + name);
    } else if (found->second != bytes) {
      changes.push_back("changed " + name);
    }
  }
  for (const auto& [name, bytes] : now) {
    if (!then.count(name)) changes.push_back("new " + name);
  }
  return changes;
}

// The index files of `table` among `files`, by name with their bytes: its
// .PX, .Xnn/.Ynn and .XGn/.YGn, whatever their letter case.
std::map<std::string, std::string> IndexFilesOf(const std::string& table,
                                                const std::map<std::string, std::string>& files) {
  const std::string stem = fs::path(table).stem().string();
  std::map<std::string, std::string> index;
  for (const auto& [name, bytes] : files) {
    const fs::path path(name);
    if (!platform::EqualsIgnoreCase(path.stem().string(), stem) || path.extension().empty()) continue;
    const platform::CompanionKind kind = platform::ParseCompanionExt(path.extension().string().substr(1)).kind;
    if (kind == platform::CompanionKind::PrimaryIndex || kind == platform::CompanionKind::SecondaryX ||
        kind == platform::CompanionKind::SecondaryY) {
      index[name] = bytes;
    }
  }
  return index;
}

// Whether `files` hold the record of a group commit of `table`'s files that
// did not finish: the next open of the table rolls it back.
bool HasCommitRecordOf(const std::string& table, const std::map<std::string, std::string>& files) {
  const std::string stem = fs::path(table).stem().string();
  for (const auto& [name, bytes] : files) {
    const platform::ParsedName parsed = platform::ParseFileName(name);
    if (parsed.kind == platform::FileKind::kCommitRecord &&
        platform::EqualsIgnoreCase(fs::path(parsed.of).stem().string(), stem)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> NamesOf(const std::map<std::string, std::string>& files) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files) names.push_back(name);
  return names;
}

// Killed at moments spread over its first 50 ms, after lines spread over
// those it prints until its backup is whole, and after lines spread over
// its sweep and its rebuild. A run killed before it began to delete the old
// index files leaves every table with every file as it was (System.DB's
// index above all). One killed later may have stopped a table's group of
// new index files part-way through its renames, its commit record still
// there; once the table is next opened (which rolls such a group back),
// each table has either the index files it had, byte for byte, or a whole
// new set that verifies, never fewer. The next run goes through.
TEST_F(KillTest, KilledBeforeOrDuringTheRebuildEveryTableKeepsItsOldIndexFilesOrHasItsNewOnes) {
  const std::string sweep = "Deleting out of date indexes...";
  const std::string rebuild = "Making new indexes...";
  // The lines a whole run prints before its sweep, and until its last line
  // of the rebuild.
  size_t before_sweep = 0, rebuilt = 0, printed = 0;
  {
    Reset();
    Started run({"--headless"}, tmp_ / "stderr");
    while (auto line = run.Line()) {
      ++printed;
      if (line->find(sweep) != std::string::npos && before_sweep == 0) before_sweep = printed - 1;
      if (line->find(rebuild) != std::string::npos) rebuilt = printed;
    }
    ASSERT_EQ(run.Wait(), 0) << Err();
  }
  ASSERT_GT(before_sweep, 10u);
  ASSERT_GT(rebuilt, before_sweep + 20);
  // Each table's index files after a whole run: the names a new set has.
  const std::map<std::string, std::string> whole_run = DataFiles(data_);
  struct Kill {
    size_t after_lines;
    int delay_us;
  };
  std::vector<Kill> kills;
  const int step_us = LongRun() ? 1000 : 5000;
  for (int us = 0; us <= 50000; us += step_us) kills.push_back({0, us});
  const size_t line_points = LongRun() ? before_sweep : 8;
  for (size_t i = 0; i < line_points; ++i) kills.push_back({i * before_sweep / line_points, 0});
  // From the sweep's first line to the rebuild's last, each after a delay
  // of its own within the few milliseconds a table step takes.
  const size_t rebuild_lines = rebuilt - before_sweep;
  const size_t rebuild_points = LongRun() ? 4 * rebuild_lines : 16;
  for (size_t i = 0; i < rebuild_points; ++i) {
    kills.push_back({before_sweep + 1 + i * rebuild_lines / rebuild_points, static_cast<int>(i * 1237 % 4000)});
  }
  const std::map<std::string, std::string> pristine = DataFiles(pristine_);
  // Every table, "Stkchk1.db" as well as "Stock.DB".
  std::vector<std::string> tables;
  for (const auto& [name, bytes] : pristine) {
    if (platform::EqualsIgnoreCase(fs::path(name).extension().string(), ".db")) tables.push_back(name);
  }
  int before = 0, during = 0, mid_group = 0;
  for (const Kill& k : kills) {
    SCOPED_TRACE("killed after line " + std::to_string(k.after_lines) + " and " + std::to_string(k.delay_us) + " us");
    Reset();
    bool swept = false;
    int status = 0;
    {
      Started run({"--headless"}, tmp_ / "stderr");
      for (size_t read = 0; read < k.after_lines; ++read) {
        const std::optional<std::string> line = run.Line();
        if (!line) break;
        swept |= line->find(sweep) != std::string::npos;
      }
      usleep(static_cast<useconds_t>(k.delay_us));
      run.Signal(SIGKILL);
      while (auto line = run.Line()) swept |= line->find(sweep) != std::string::npos;
      status = run.Wait();
      ASSERT_TRUE(status == 128 + SIGKILL || status == 0) << status << " " << Err();
    }
    const std::map<std::string, std::string> killed = DataFiles(data_);
    if (!swept) {
      ++before;
      EXPECT_EQ(Changes(pristine, killed), std::vector<std::string>{});
      EXPECT_NE(Tool("verify", "System.DB").find("sound"), std::string::npos);
    } else if (status != 0) {
      ++during;
    }
    for (const std::string& table : tables) {
      SCOPED_TRACE(table);
      const std::map<std::string, std::string> had = IndexFilesOf(table, pristine);
      const std::map<std::string, std::string> has = IndexFilesOf(table, killed);
      if (has != had && NamesOf(has) != NamesOf(IndexFilesOf(table, whole_run))) {
        ++mid_group;
        EXPECT_TRUE(HasCommitRecordOf(table, killed))
            << "a mix of index files outside any group: " << ::testing::PrintToString(NamesOf(has));
      }
      Tool("info", table);  // opened, as the next run opens it
    }
    const std::map<std::string, std::string> opened = DataFiles(data_);
    EXPECT_EQ(platform::testing::WorkFilesBelow(data_), std::vector<std::string>{});
    for (const std::string& table : tables) {
      SCOPED_TRACE(table);
      const std::map<std::string, std::string> had = IndexFilesOf(table, pristine);
      const std::map<std::string, std::string> has = IndexFilesOf(table, opened);
      if (has == had) continue;
      EXPECT_EQ(NamesOf(has), NamesOf(IndexFilesOf(table, whole_run)))
          << "neither the index files it had (" << ::testing::PrintToString(NamesOf(had)) << ") nor a new set";
      EXPECT_NE(Tool("verify", table).find("sound"), std::string::npos);
    }
    const ProgramResult again = RunProgram(VEXO_INDEXER, {"--headless"});
    ASSERT_EQ(again.status, 0) << again.output;
    for (const std::string& table : tables_) EXPECT_NE(Tool("verify", table).find("sound"), std::string::npos) << table;
    if (HasFailure()) break;
  }
  EXPECT_GT(before, 0);
  EXPECT_GT(during, 0);
  std::printf("%zu kills, %d of them before the old index files were deleted, %d after (%d within a table's group)\n",
              kills.size(), before, during, mid_group);
}

// The .DB and .MB of each table of `dir` (the .MB empty when there is none).
std::map<std::string, std::pair<std::string, std::string>> TablesOf(const std::string& dir) {
  std::map<std::string, std::pair<std::string, std::string>> tables;
  for (const auto& e : fs::directory_iterator(dir)) {
    // Stkchk1.db is a table as much as Customer.DB.
    const std::string ext = e.path().extension().string();
    if (!platform::EqualsIgnoreCase(ext, ".DB")) continue;
    fs::path mb = e.path();
    mb.replace_extension(ext == ".db" ? ".mb" : ".MB");
    tables[e.path().filename().string()] = {platform::testing::ReadFile(e.path().string()),
                                            fs::exists(mb) ? platform::testing::ReadFile(mb.string()) : ""};
  }
  return tables;
}

// A restore of a run's backup over data that has changed since (other
// demo data in its place), killed at moments spread over it: each table is
// then, once opened, as it was or as the backup holds it, its memo always
// its own table's; and a restore after it goes through.
TEST_F(KillTest, ARestoreKilledAtRandomMomentsLeavesEachTableAsItWasOrAsTheBackupHoldsIt) {
  Reset();
  ASSERT_EQ(RunProgram(VEXO_INDEXER, {"--headless"}).status, 0);
  const std::string backups = tmp_ / "xdg-data/vexo/c/backup";
  std::string backup;
  for (const auto& e : fs::directory_iterator(backups)) backup = e.path().filename().string();
  ASSERT_EQ(backup.rfind("PreIndex", 0), 0u) << backup;
  const auto backed_up = TablesOf(backups + "/" + backup);
  // The changed data: another seed's tables, the alias kept on the data.
  const std::string aliases = platform::testing::ReadFile(tmp_ / "config/engine.cfg");
  const ProgramResult made = RunProgram(VEXO_DEMO_DATA, {tmp_ / "changed", "--records", "120", "--seed", "7"});
  ASSERT_EQ(made.status, 0) << made.output;
  platform::testing::WriteFile(tmp_ / "config/engine.cfg", aliases);
  platform::testing::CopyTree(tmp_ / "changed", data_);
  const auto changed = TablesOf(data_);
  ASSERT_NE(changed.at("Customer.DB"), backed_up.at("Customer.DB"));
  const auto restore_again = [&] {
    for (const auto& e : fs::directory_iterator(backups)) {
      if (e.path().filename().string().rfind("PreRestore", 0) == 0) fs::remove_all(e.path());
    }
  };

  // How many lines a whole restore prints: the kills spread over them.
  size_t lines = 0;
  {
    Started restore({"--restore", backup}, tmp_ / "stderr");
    while (restore.Line()) ++lines;
    ASSERT_EQ(restore.Wait(), 0) << Err();
    EXPECT_EQ(TablesOf(data_), backed_up);
  }
  ASSERT_GT(lines, 20u);
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  const int kills = LongRun() ? 100 : 6;
  int mixed = 0;
  for (int k = 0; k < kills; ++k) {
    const size_t after_lines = std::uniform_int_distribution<size_t>(0, lines)(random);
    const int delay_us = std::uniform_int_distribution<int>(0, 20000)(random);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", kill " + std::to_string(k) + " after line " +
                 std::to_string(after_lines) + " and " + std::to_string(delay_us) + " us");
    platform::testing::CopyTree(tmp_ / "changed", data_);
    restore_again();
    {
      Started restore({"--restore", backup}, tmp_ / "stderr");
      // Every other kill falls among the tables' commits, which print nothing.
      if (k % 2 == 0) {
        restore.Until("Restoring tables...");
      } else {
        for (size_t read = 0; read < after_lines && restore.Line(); ++read) {
        }
      }
      usleep(static_cast<useconds_t>(delay_us));
      restore.Signal(SIGKILL);
      const int status = restore.Wait();
      ASSERT_TRUE(status == 128 + SIGKILL || status == 0) << status << " " << Err();
    }
    // An open settles what a group cut short left.
    for (const auto& [table, files] : changed) Tool("dump", table);
    EXPECT_EQ(platform::testing::WorkFilesBelow(data_), std::vector<std::string>{});
    const auto now = TablesOf(data_);
    int restored = 0;
    for (const auto& [table, files] : now) {
      const bool as_backed_up = backed_up.count(table) && files == backed_up.at(table);
      const bool as_it_was = changed.count(table) && files == changed.at(table);
      EXPECT_TRUE(as_backed_up || as_it_was) << table;
      restored += as_backed_up && !as_it_was;
    }
    mixed += restored > 0 && restored < static_cast<int>(now.size());
    restore_again();
    const ProgramResult again = RunProgram(VEXO_INDEXER, {"--restore", backup});
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(TablesOf(data_), backed_up);
    for (const auto& [table, files] : backed_up) {
      EXPECT_NE(Tool("verify", table).find("sound"), std::string::npos) << table;
    }
    if (HasFailure()) break;
  }
  std::printf("%d kills, %d of them part-way through the tables (seed %u)\n", kills, mixed, seed);
}

// A run held still at a step (SIGSTOP) while a second instance starts on
// the same data: the second must refuse and say why, the first then goes on
// to its end, and the data ends as it should.
TEST_F(KillTest, ASecondInstanceDuringARunRefusesAndSaysWhy) {
  for (const char* step : {"Backing up...", "Deleting out of date indexes...", "Making new indexes...",
                           "Packing data..."}) {
    SCOPED_TRACE(step);
    Reset();
    Started first({"--headless", "--pack"}, tmp_ / "stderr-first");
    ASSERT_TRUE(first.Until(step));
    first.Signal(SIGSTOP);
    const ProgramResult second = RunProgram(VEXO_INDEXER, {"--headless"});
    first.Signal(SIGCONT);
    EXPECT_TRUE(second.status == 1 || second.status == 2) << second.status << "\n" << second.output;
    EXPECT_NE(second.output.find("in use"), std::string::npos) << second.output;
    EXPECT_EQ(first.Wait(), 0) << platform::testing::ReadFile(tmp_ / "stderr-first");
    ExpectDataAsMade();
  }
}

// Two instances started at once: each ends, the one that finds the data
// taken says so, and the data ends as it should.
TEST_F(KillTest, TwoInstancesStartedAtOnceLeaveTheDataSound) {
  Reset();
  Started first({"--headless"}, tmp_ / "stderr-first");
  Started second({"--headless"}, tmp_ / "stderr-second");
  const int a = first.Wait(), b = second.Wait();
  for (const auto& [status, err] : {std::pair{a, std::string("stderr-first")}, std::pair{b, std::string("stderr-second")}}) {
    const std::string text = platform::testing::ReadFile(tmp_ / err);
    EXPECT_TRUE(status == 0 || ((status == 1 || status == 2) && text.find("in use") != std::string::npos))
        << status << "\n" << text;
  }
  ExpectDataAsMade();
}

}  // namespace
}  // namespace vexo::gui
