// vexo-indexer run as a child process: --headless, and the window on Qt's
// offscreen platform, where the probe presses Cancel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <clocale>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/format/crypt.h"
#include "engine/format/db_file.h"
#include "gui/headless.h"
#include "tests/support/demo_upgrade.h"
#include "platform/path.h"
#include "platform/system.h"
#include "platform/text.h"
#include "tests/gui/child_run.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace vexo::gui {
namespace {

namespace fs = std::filesystem;

class HeadlessTest : public ::testing::Test {
 protected:
  // Runs `program` with no display and a private settings directory;
  // `env` adds or replaces variables.
  ChildResult Run(const char* program, std::vector<std::string> args,
                  const std::map<std::string, std::string>& env = {}) {
    return RunChild(dir_.path(), program, std::move(args), env);
  }

  test_support::TempDir dir_;
};

TEST_F(HeadlessTest, HelpExplainsBothModes) {
  ChildResult r = Run(VEXO_INDEXER, {"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* part : {"--headless", "--pack", "Proceed", "Exit status", "VEXO_CONFIG_DIR", "--list-backups",
                           "--restore NAME", "--restore-table NAME TABLE"}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part;
  }
}

TEST_F(HeadlessTest, VersionIsPrintedWithoutADisplayOrATouchOfTheData) {
  ChildResult r = Run(VEXO_INDEXER, {"--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("vexo-indexer ") + VEXO_VERSION + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(dir_ / "config"));
}

TEST_F(HeadlessTest, WrongCommandLinesAreRefusedWithoutStartingAWindow) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"}, {"--pack"}, {"--headless", "extra"},
                                        {"--headless", "--bogus"}, {"--restore"}, {"--restore-table", "PreIndex1"},
                                        {"--restore", "PreIndex1", "--headless"}, {"--list-backups", "--pack"},
                                        {"--list-backups", "--restore", "PreIndex1"},
                                        {"--restore", "PreIndex1", "--restore", "PreIndex2"}}) {
    ChildResult r = Run(VEXO_INDEXER, args);
    EXPECT_EQ(r.status, 64) << args.back() << "\n" << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
  }
}

TEST_F(HeadlessTest, RealProgramRunsToItsEndWithoutADisplay) {
  // A data directory of the application's tables, one with a fault.
  ChildResult made = Run(VEXO_DEMO_DATA, {dir_ / "data", "--records", "50", "--with-faults"});
  ASSERT_EQ(made.status, 0) << made.err;
  // The log's date and time in the user's locale (scripts/install-deps.sh
  // makes de_DE.UTF-8: "01.02.2027 18:53:35").
  const char* saved = setlocale(LC_TIME, nullptr);
  const std::string saved_locale = saved != nullptr ? saved : "C";
  const bool german = setlocale(LC_TIME, "de_DE.UTF-8") != nullptr;
  setlocale(LC_TIME, saved_locale.c_str());
  ChildResult r = Run(VEXO_INDEXER, {"--headless"}, {{"LC_ALL", ""}, {"LC_TIME", "de_DE.UTF-8"}});
  EXPECT_EQ(r.status, 1) << r.err;  // it went to its end, but reported two tables
  if (german) {
    const std::string log = ReadWholeFile(dir_ / "data/Log.txt");
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d\d\.\d\d\.\d{4}( \d\d:\d\d:\d\d)?, .*, MADEINDEX\r\n)"))) << log;
  }
  const std::string first = "[  0/100]\n[  1/100]\n[  1/100] Checking data...\n[  2/100] Checking data...\n";
  EXPECT_EQ(r.out.substr(0, first.size()), first);
  const std::string last = "[ 58/100] Making new indexes...\n";
  EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), last.size())), last);
  // The boxes, then the causes from the run's report and where it is.
  const std::string boxes = "Error: Tabela Tuned.DB is Busy!\nError: Tabela Vat.DB is Busy!\n";
  EXPECT_EQ(r.err.substr(0, boxes.size()), boxes) << r.err;
  EXPECT_NE(r.err.find("\nTuned.DB: rebuild FAILED: Field 'FromPrice' not found. It keeps the index files it had"),
            std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nVat.DB: rebuild FAILED: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("report.txt"), std::string::npos) << r.err;
  // The window's start-up opened the per-user key without writing it out.
  EXPECT_FALSE(fs::exists(dir_ / "config/settings.ini"));
}

// The whole job as a user runs it on the demo data: the program, then
// vexo-table on what it wrote.
class DemoRunTest : public HeadlessTest {
 protected:
  void SetUp() override {
    ChildResult made = Run(VEXO_DEMO_DATA, {data_, "--records", "300", "--with-deleted"});
    ASSERT_EQ(made.status, 0) << made.err;
    for (const auto& e : fs::directory_iterator(data_)) before_[e.path().filename().string()] = ReadWholeFile(e.path());
  }
  std::string BackupDir() const {
    const platform::LocalTime now = platform::LocalNow();
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d", now.year, now.month, now.day);
    return dir_ / "xdg-data/vexo/c/backup" + "/PreIndex" + stamp;
  }
  std::vector<std::string> Tables() const {
    std::vector<std::string> tables;
    for (const auto& [name, bytes] : before_) {
      if (fs::path(name).extension() == ".DB") tables.push_back(name);
    }
    return tables;
  }
  std::string Tool(const std::string& command, const std::string& table) {
    ChildResult r = Run(VEXO_TABLE, {command, "-p", "9573", data_ + "/" + table});
    EXPECT_EQ(r.status, 0) << command << " " << table << ": " << r.out << r.err;
    return r.out;
  }

  const std::string data_ = dir_ / "data";
  std::map<std::string, std::string> before_;
};

TEST_F(DemoRunTest, HeadlessWithPackGoesToItsEndAndLeavesSoundTables) {
  std::map<std::string, std::string> dumps;
  for (const std::string& table : Tables()) dumps[table] = Tool("dump", table);
  for (auto& [table, dump] : dumps) dump = vexo::testing::AsUpgraded(table, dump);

  ChildResult r = Run(VEXO_INDEXER, {"--headless", "--pack"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string last = "[100/100] Packing data...\n";
  ASSERT_GE(r.out.size(), last.size());
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);

  const std::string log = ReadWholeFile(data_ + "/Log.txt");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  EXPECT_NE(log.find(", MADEINDEX\r\n"), std::string::npos) << log;
  // The backup is the data as it was, byte for byte.
  for (const auto& [name, bytes] : before_) {
    const std::string ext = platform::AsciiLower(fs::path(name).extension().string());
    if (ext == ".db" || ext == ".mb" || ext == ".val") { EXPECT_EQ(ReadWholeFile(BackupDir() + "/" + name), bytes) << name; }
  }
  int shrunk = 0;
  for (const std::string& table : Tables()) {
    EXPECT_NE(Tool("verify", table).find("sound"), std::string::npos) << table;
    if (table != "System.DB") { EXPECT_EQ(Tool("dump", table), dumps[table]) << table; }
    shrunk += fs::file_size(data_ + "/" + table) < before_[table].size();
  }
  EXPECT_GE(shrunk, 9);  // every big table had records deleted
  const std::string system = Tool("dump", "System.DB");
  EXPECT_NE(system.find("\t0\t" + [] {
              const platform::LocalTime now = platform::LocalNow();
              char day[16];
              std::snprintf(day, sizeof day, "%04d-%02d-%02d", now.year, now.month, now.day);
              return std::string(day);
            }()),
            std::string::npos)
      << system;
}

// Customer.DB (encrypted, 8 KB blocks, a memo file) damaged in `data`.
struct CustomerDamage {
  const char* what;
  std::function<void(const std::string& data)> apply;
  const char* file;  // the file the report names
  const char* says;
  bool mends;        // repair mends it whole
};

// Block `k` of the chain of the .DB at `path` (1-based) linked on to block
// `to`, through the table's scrambling.
void LinkChainBlock(const std::string& path, size_t k, uint16_t to) {
  std::string db = ReadWholeFile(path);
  const engine::DbHeader h = engine::ParseDbHeader(db, path);
  uint16_t number = h.first_block;
  for (size_t i = 1; i < k; ++i) {
    std::string block = db.substr(h.info.header_size + (number - 1) * h.block_size, h.block_size);
    engine::DecryptDbBlock(block.data(), block.size(), h.key, number);
    number = static_cast<uint16_t>(static_cast<uint8_t>(block[0]) | static_cast<uint8_t>(block[1]) << 8);
  }
  char* at = db.data() + h.info.header_size + (number - 1) * h.block_size;
  engine::DecryptDbBlock(at, h.block_size, h.key, number);
  at[engine::dbb::kNext] = static_cast<char>(to & 0xFF);
  at[engine::dbb::kNext + 1] = static_cast<char>(to >> 8);
  engine::EncryptDbBlock(at, h.block_size, h.key, number);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << db;
}

const CustomerDamage kCustomerDamages[] = {
    {"cut short by 9 KB", [](const std::string& data) {
       fs::resize_file(data + "/Customer.DB", fs::file_size(data + "/Customer.DB") - 9216);
     }, "Customer.DB", "lies beyond the end of the file", true},
    {"a loop in its chain", [](const std::string& data) { LinkChainBlock(data + "/Customer.DB", 3, 2); },
     "Customer.DB", "the block chain loops back to block", true},
    {"the header's count of blocks in the file set to 1", [](const std::string& data) {
       std::fstream f(data + "/Customer.DB", std::ios::binary | std::ios::in | std::ios::out);
       f.seekp(engine::dbh::kFileBlocks);
       f.write("\x01\x00", 2);
     }, "Customer.DB", "the header counts 1 block in the file, the file holds", true},
    {"its memo file cut to 10 KB", [](const std::string& data) { fs::resize_file(data + "/Customer.MB", 10240); },
     "Customer.MB", "the end of the file (10240 bytes)", false},
};

// A damaged catalogued table fails alone, at the run that meets it: it
// keeps its old index files, every other table is rebuilt and packed, and
// the report names it, the file and the cause, and the repair command; once
// repaired, the next run goes through.
TEST_F(DemoRunTest, ADamagedTableFailsAloneAndOnceRepairedTheNextRunGoesThrough) {
  const std::string customer = data_ + "/Customer.DB";
  for (const CustomerDamage& d : kCustomerDamages) {
    SCOPED_TRACE(d.what);
    fs::remove_all(data_);
    fs::remove_all(dir_ / "xdg-data/vexo/c/backup");
    fs::create_directories(data_);
    for (const auto& [name, bytes] : before_) std::ofstream(data_ + "/" + name, std::ios::binary) << bytes;
    d.apply(data_);
    const std::string px = ReadWholeFile(data_ + "/Customer.PX");

    ChildResult r = Run(VEXO_INDEXER, {"--headless", "--pack"});
    EXPECT_EQ(r.status, 1) << r.err;
    // The boxes of its rebuild and its pack (and of its upgrade, when the
    // table cannot even be read), none of another table.
    size_t boxes = 0;
    for (size_t at = r.err.find("Tabela "); at != std::string::npos; at = r.err.find("Tabela ", at + 1), ++boxes) {
      EXPECT_EQ(r.err.compare(at, 19, "Tabela Customer.DB "), 0) << r.err;
    }
    EXPECT_EQ(boxes, 2u) << r.err;
    EXPECT_EQ(ReadWholeFile(data_ + "/Customer.PX"), px);
    const std::string report = ReadWholeFile(BackupDir() + "/report.txt");
    for (const char* step : {"rebuild", "pack"}) {
      const std::string failed = std::string("Customer.DB: ") + step + " FAILED: " + data_ + "/" + d.file + ": ";
      const size_t at = report.find(failed);
      ASSERT_NE(at, std::string::npos) << report;
      const std::string line = report.substr(at, report.find('\n', at) - at);
      EXPECT_NE(line.find(d.says), std::string::npos) << line;
      EXPECT_NE(line.find("vexo-table repair " + customer + "\""), std::string::npos) << line;
    }
    EXPECT_NE(report.find("It keeps the index files it had: none of them was deleted."), std::string::npos) << report;
    size_t rebuilt = 0, packed = 0;
    for (size_t at = 0; (at = report.find(" FAILED: ", at)) != std::string::npos; ++at) {
      const size_t line = report.rfind('\n', at) + 1;
      EXPECT_TRUE(platform::EqualsIgnoreCase(report.substr(line, 12), "Customer.DB:")) << report;
    }
    for (size_t at = 0; (at = report.find(": rebuild: rebuilt", at)) != std::string::npos; ++at) ++rebuilt;
    for (size_t at = 0; (at = report.find(": pack: packed.", at)) != std::string::npos; ++at) ++packed;
    EXPECT_EQ(rebuilt, 50u) << report;  // the catalogue's 51 tables but Customer.DB
    EXPECT_EQ(packed, 47u) << report;   // the pack list's 48 but Customer.DB
    for (const std::string& table : Tables()) {
      if (table != "Customer.DB") { EXPECT_NE(Tool("verify", table).find("sound"), std::string::npos) << table; }
    }
    if (!d.mends) continue;

    ChildResult repair = Run(VEXO_TABLE, {"repair", "-p", "9573", customer});
    ASSERT_EQ(repair.status, 0) << repair.out << repair.err;
    fs::remove_all(dir_ / "xdg-data/vexo/c/backup");
    ChildResult again = Run(VEXO_INDEXER, {"--headless", "--pack"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_NE(Tool("verify", "Customer.DB").find("sound"), std::string::npos);
  }
}

// Files named in letters beyond ASCII, as the host spells them (UTF-8): the
// progress and the box name them as they are, converted once.
TEST_F(DemoRunTest, FileNamesBeyondAsciiAreShownAsTheyAreSpelt) {
  const std::string cafe = "Caf\xC3\xA9.DB", acores = "A\xC3\xA7ores.DB";
  fs::copy_file(data_ + "/Category.DB", data_ + "/" + cafe);
  // Not a file: the backup cannot copy it, and says so.
  ASSERT_EQ(mkfifo((data_ + "/" + acores).c_str(), 0600), 0);
  ChildResult r = Run(VEXO_INDEXER, {"--headless"});
  EXPECT_EQ(r.status, 2) << r.err;  // the backup is not whole
  EXPECT_NE(r.out.find("] Copying... " + data_ + "/" + cafe + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.rfind("Error Copying Files: " + data_ + "/" + acores + ": not a regular file or directory\n", 0), 0u)
      << r.err;
  // "Ã", the first byte of a name's é taken for a letter and converted again.
  EXPECT_EQ((r.out + r.err).find("\xC3\x83"), std::string::npos);
}

// The backups listed and one put back from the command line, as the
// installer's entry and its line on how to restore have it.
TEST_F(DemoRunTest, BackupsAreListedAndPutBackFromTheCommandLine) {
  ChildResult none = Run(VEXO_INDEXER, {"--list-backups"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out.rfind("There is no backup in c:\\backup.\n", 0), 0u) << none.out;
  ASSERT_EQ(Run(VEXO_INDEXER, {"--headless"}).status, 0);
  const std::string name = fs::path(BackupDir()).filename().string();
  ChildResult list = Run(VEXO_INDEXER, {"--list-backups"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(std::regex_search(list.out, std::regex("\n  " + name +
                                                     R"(  \d\d/\d\d/\d{4} \d\d:\d\d:\d\d  51 table\(s\)  [0-9.]+ MB  )"
                                                     "the run went through\n")))
      << list.out;
  EXPECT_NE(list.out.find("vexo-indexer --restore NAME"), std::string::npos) << list.out;

  ChildResult r = Run(VEXO_INDEXER, {"--restore", name});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const auto& [file, bytes] : before_) {
    const std::string ext = platform::AsciiLower(fs::path(file).extension().string());
    if (ext == ".db" || ext == ".mb" || ext == ".val") { EXPECT_EQ(ReadWholeFile(data_ + "/" + file), bytes) << file; }
  }
  for (const std::string& table : Tables()) EXPECT_NE(Tool("verify", table).find("sound"), std::string::npos) << table;
  const std::string log = ReadWholeFile(data_ + "/Log.txt");
  EXPECT_NE(log.find(", RESTORE " + name + "\r\n"), std::string::npos) << log;
  list = Run(VEXO_INDEXER, {"--list-backups"});
  EXPECT_NE(list.out.find("  the data before a restore; the restore went through\n"), std::string::npos) << list.out;

  // One that is not whole: refused, with the status of a run stopped early.
  fs::remove(BackupDir() + "/Customer.MB");
  r = Run(VEXO_INDEXER, {"--restore", BackupDir()});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("Customer.DB in the backup: its records point into Customer.MB"), std::string::npos) << r.err;
  // One table of it goes back alone.
  r = Run(VEXO_INDEXER, {"--restore-table", name, "Stock.DB"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(DemoRunTest, SystemTableHeldElsewhereStopsEarlyWithoutABackup) {
  platform::testing::LockHolder holder(data_ + "/System.DB", platform::FileLock::Mode::Exclusive);
  ASSERT_EQ(holder.Report(), "locked");
  ChildResult r = Run(VEXO_INDEXER, {"--headless"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("Warning: Sorry, cannot make new indexes whilst they are in use"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "xdg-data/vexo/c/backup"));
  for (const auto& e : fs::directory_iterator(data_)) {
    const std::string name = e.path().filename().string();
    if (name != "Log.txt") { EXPECT_EQ(ReadWholeFile(e.path()), before_[name]) << name; }
  }
}

// A Log.txt planted as a second name of a file elsewhere is not written
// through: the line goes to the local log, and standard error says why and
// where; the run goes on to its end.
TEST_F(DemoRunTest, AHardLinkedLogIsNotWrittenThroughAndStandardErrorSaysWhereTheLineWent) {
  const std::string outside = dir_ / "outside.txt";
  std::ofstream(outside) << "keep\n";
  fs::create_hard_link(outside, data_ + "/Log.txt");
  ChildResult r = Run(VEXO_INDEXER, {"--headless"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadWholeFile(outside), "keep\n");
  const std::string local_log = dir_ / "xdg-data/vexo/c/LocalLog.txt";
  const std::string local = ReadWholeFile(local_log);
  EXPECT_EQ(std::count(local.begin(), local.end(), '\n'), 1);
  EXPECT_NE(local.find(", MADEINDEX\r\n"), std::string::npos) << local;
  EXPECT_NE(r.err.find("Warning: The activity log " + data_ + "/Log.txt could not be used: a hard link"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(local_log), std::string::npos) << r.err;
}

// Proceed pressed in the real window (offscreen) on the demo data: the job
// runs and the program ends by itself.
TEST_F(DemoRunTest, TheWindowRunsTheJobAndEnds) {
  ChildResult r = Run(VEXO_PROBE, {}, {{"QT_QPA_PLATFORM", "offscreen"}, {"VEXO_PROBE_SCENARIO", "window-job"}});
  EXPECT_EQ(r.status, 0) << r.err;  // 128 + SIGALRM: the program did not end
  EXPECT_EQ(r.err.find("a box was read and closed"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(BackupDir() + "/Stock.DB"));
  EXPECT_NE(ReadWholeFile(data_ + "/Log.txt").find("MADEINDEX"), std::string::npos);
  for (const std::string& table : Tables()) EXPECT_NE(Tool("verify", table).find("sound"), std::string::npos) << table;
}

TEST_F(HeadlessTest, UnknownAliasEndsTheRunWithAnError) {
  ChildResult r = Run(VEXO_INDEXER, {"--headless"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Tamber4db"), std::string::npos) << r.err;
}

TEST_F(HeadlessTest, ExitStatusAndMessageBoxesFollowHowTheRunEnds) {
  struct Case {
    const char* scenario;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string out_ends;
  } cases[] = {
      {"in-use", {"--headless"}, 2,
       "Warning: Sorry, cannot make new indexes whilst they are in use\n"
       "Warning: There seems to be a program running somewhere\n",
       "[  2/100] Checking data...\n"},
      {"error", {"--headless"}, 1, "Vexo Indexer: Table could not be opened.\n", "[  2/100] Checking data...\n"},
      {"passes", {"--headless"}, 1, "Error: Tabela Accounts.DB est\xC3\xA1 com problemas!\n",
       "[ 54/100] Making new indexes...\n"},
      {"passes", {"--headless", "--pack"}, 1, "Error: Tabela Accounts.DB est\xC3\xA1 com problemas!\n",
       "[ 96/100] Packing data...\n"},
      {"clean", {"--headless"}, 0, "", "[ 22/100] Making new indexes...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario + std::string(c.args.size() > 1 ? " --pack" : ""));
    ChildResult r = Run(VEXO_PROBE, c.args, {{"VEXO_PROBE_SCENARIO", c.scenario}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    ASSERT_GE(r.out.size(), c.out_ends.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - c.out_ends.size()), c.out_ends) << r.out;
  }
}

TEST_F(HeadlessTest, NoGlobalPointsAtAFreedModuleOnceTheProgramEnds) {
  // The probe ends with 70 when fMain or dmLevel is still set after the
  // program entry returns.
  struct Case {
    const char* scenario;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"passes", {"--headless"}, {}},
      {"error", {"--headless"}, {}},
      {"window-cancel", {}, {{"QT_QPA_PLATFORM", "offscreen"}}},
      {"window-proceed", {}, {{"QT_QPA_PLATFORM", "offscreen"}}},
      {"window-proceed-error", {}, {{"QT_QPA_PLATFORM", "offscreen"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    c.env["VEXO_PROBE_SCENARIO"] = c.scenario;
    ChildResult r = Run(VEXO_PROBE, c.args, c.env);
    EXPECT_NE(r.status, 70) << r.err;
    EXPECT_EQ(r.err.find("probe:"), std::string::npos) << r.err;
  }
}

// Proceed pressed in the real window (offscreen): the program ends by
// itself when the run ends, also when the run ends in an error, whose box
// is shown first.
TEST_F(HeadlessTest, TheWindowEndsTheProgramWhenTheRunEnds) {
  for (const char* scenario : {"window-proceed", "window-proceed-error"}) {
    SCOPED_TRACE(scenario);
    ChildResult r = Run(VEXO_PROBE, {}, {{"QT_QPA_PLATFORM", "offscreen"}, {"VEXO_PROBE_SCENARIO", scenario}});
    EXPECT_EQ(r.status, 0) << r.err;  // 128 + SIGALRM: the program did not end
    const bool box = r.err.find("a box was read and closed") != std::string::npos;
    EXPECT_EQ(box, std::string(scenario) == "window-proceed-error") << r.err;
  }
}

TEST(HeadlessTerminalTest, ABarLineIsRedrawnAndEndedBeforeAMessageBox) {
  std::ostringstream out, err;
  HeadlessApplication app(out, err, /*out_is_terminal=*/true);
  app.ShowProgress(true, 2, 100, "Checking data...");
  app.ShowProgress(true, 50, 100, "Making new indexes...");
  app.MessageBox("Tabela Brand.DB is Busy!", vcl::TMsgDlgType::mtError, "Error");
  app.ShowProgress(true, 100, 100, "Packing data...");
  app.EndProgressLine();
  EXPECT_EQ(out.str(),
            "\r[..............................]   2/100 Checking data...\x1b[K"
            "\r[###############...............]  50/100 Making new indexes...\x1b[K\n"
            "\r[##############################] 100/100 Packing data...\x1b[K\n");
  EXPECT_EQ(err.str(), "Error: Tabela Brand.DB is Busy!\n");
}

TEST(HeadlessTerminalTest, AFileOperationShowsItsTitleAndFilesOnABarLineOfItsOwn) {
  std::ostringstream out, err;
  HeadlessApplication app(out, err, /*out_is_terminal=*/true);
  app.ShowProgress(true, 2, 100, "Backing up...");
  app.BeginFileProgress("Copying...", 2);
  EXPECT_FALSE(app.FileProgress(0, "C:\\DATA\\Stock.DB"));
  EXPECT_FALSE(app.FileProgress(1, "C:\\DATA\\Caf\xE9.DB"));  // Windows-1252
  app.EndFileProgress();
  app.ShowProgress(true, 3, 100, "Backing up...");
  EXPECT_EQ(out.str(),
            "\r[..............................]   2/100 Backing up...\x1b[K\n"
            "\r[..............................]   0/2 Copying...\x1b[K"
            "\r[..............................]   0/2 Copying... C:\\DATA\\Stock.DB\x1b[K"
            "\r[###############...............]   1/2 Copying... C:\\DATA\\Caf\u00e9.DB\x1b[K"
            "\r[##############################]   2/2 Copying...\x1b[K\n"
            "\r[..............................]   3/100 Backing up...\x1b[K");
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace vexo::gui
