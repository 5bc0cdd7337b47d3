// Putting a backup back over real data directories: a run's backup, then the
// copy the restore kept of what it replaced, and the backups a restore must
// refuse with every file of the data as it was.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/table/restructure.h"
#include "platform/env_wrapper.h"
#include "platform/file_names.h"
#include "platform/system.h"
#include "tests/support/child_process.h"
#include "tests/support/engine_options.h"
#include "tests/support/fault_points.h"
#include "units/BackupList.h"
#include "units/Restore.h"
#include "units_fixture.h"

namespace vexo::units {
namespace {

using Mode = platform::FileLock::Mode;
using platform::testing::LockHolder;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

// The bytes of every table, memo and check file of `dir`, by name.
std::map<std::string, std::string> TableFiles(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string ext = e.path().extension().string();
    if (platform::EqualsIgnoreCase(ext, ".db") || platform::EqualsIgnoreCase(ext, ".mb") ||
        platform::EqualsIgnoreCase(ext, ".val")) {
      files[e.path().filename().string()] = ReadFile(e.path().string());
    }
  }
  return files;
}

// Every file of `dir` but the log and the run's lock, by name.
std::map<std::string, std::string> AllFiles(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name == platform::kLogName || name == platform::kRunLockName) continue;
    files[name] = ReadFile(e.path().string());
  }
  return files;
}

std::string AllBoxes(const PassWindow& w) {
  std::string text;
  for (const auto& b : w.app.boxes) text += b.text + "\n";
  return text;
}

class RestoreTest : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(MakeDemoData());
  }
  std::string Stamp() const { return BackupStampOf(platform::LocalNow()); }
  std::string Backups() const { return tmp_ / "xdg-data/vexo/c/backup"; }
  std::string RunBackup() const { return Backups() + "/PreIndex" + Stamp(); }
  std::string RestoreCopy(const std::string& suffix = "") const { return Backups() + "/PreRestore" + Stamp() + suffix; }

  // A run of the main job, which leaves its backup.
  void Run() {
    PassWindow w;
    ASSERT_EQ(w.Proceed(), "") << AllBoxes(w);
    vcl::Session->Close();
  }
  // A restore; what left it ("abort" for a stop before any change), with
  // the boxes it showed.
  std::string Restore(const std::string& backup, const std::string& table = "", std::string* boxes = nullptr) {
    PassWindow w;
    std::string left;
    try {
      w.form->RestoreBackup(backup, table);
    } catch (const vcl::EAbort&) {
      left = "abort";
    } catch (const std::exception& e) {
      left = e.what();
    }
    if (boxes != nullptr) *boxes = AllBoxes(w);
    EXPECT_TRUE(w.app.Terminated());
    vcl::Session->Close();
    return left;
  }

  // Records added to Customer.DB (one with a memo of its own) and Stock.DB
  // damaged: a data block that claims more records than fit.
  void ChangeTheData() {
    {
      engine::OpenOptions exclusive = vexo::engine::testing::Opening();
      exclusive.password = kPassword;
      exclusive.lock_mode = Mode::Exclusive;
      auto customer = engine::Table::Open(data_ + "/Customer.DB", exclusive);
      engine::Record added = customer->ReadRecord(0);
      added[0] = engine::Value::Bytes("ZZ-ADDED-1");
      for (size_t i = 0; i < added.size(); ++i) {
        if (customer->info().fields[i].name == "Notes") {
          added[i] = engine::Value::Bytes(std::string(3000, 'n') + " added after the run");
        }
      }
      customer->Append(added);
      added[0] = engine::Value::Bytes("ZZ-ADDED-2");
      customer->Append(added);
      customer->Flush();
    }
    // Its first data block's head overwritten: it claims more records than fit.
    std::string stock = ReadFile(data_ + "/Stock.DB");
    ASSERT_GT(stock.size(), 0x80Au + 200);
    stock.replace(0x80A, 200, 200, '\xff');
    WriteFile(data_ + "/Stock.DB", stock);
  }
};

TEST_F(RestoreTest, PutsTheRunsBackupBackAndItsOwnCopyUndoesIt) {
  ASSERT_NO_FATAL_FAILURE(Run());
  const auto backed_up = TableFiles(RunBackup());
  ASSERT_NO_FATAL_FAILURE(ChangeTheData());
  const auto changed = TableFiles(data_);
  ASSERT_NE(changed.at("Customer.DB"), backed_up.at("Customer.DB"));
  ASSERT_NE(changed.at("Customer.MB"), backed_up.at("Customer.MB"));
  ASSERT_NE(changed.at("Stock.DB"), backed_up.at("Stock.DB"));
  // A table of the data that the backup does not hold is left alone.
  WriteExtraTable(data_ + "/Extra.DB");
  const std::string extra = ReadFile(data_ + "/Extra.DB");

  std::string boxes;
  EXPECT_EQ(Restore("PreIndex" + Stamp(), "", &boxes), "");
  EXPECT_EQ(boxes, "");
  // Every table as the backup holds it, with its indexes made anew.
  auto now = TableFiles(data_);
  EXPECT_EQ(ReadFile(data_ + "/Extra.DB"), extra);
  now.erase("Extra.DB");
  EXPECT_EQ(now, backed_up);
  ASSERT_NO_FATAL_FAILURE(ExpectTablesVerify(data_));
  EXPECT_EQ(platform::testing::WorkFilesBelow(data_), std::vector<std::string>{});
  // The data it replaced is kept beside the backups, with the report.
  EXPECT_EQ(TableFiles(RestoreCopy()), changed);
  const std::string report = ReadFile(RestoreCopy() + "/report.txt");
  EXPECT_NE(report.find("Stock.DB: damaged when the restore copied it aside: "), std::string::npos) << report;
  EXPECT_NE(report.find("Left as they are (the restore does not put them back): Extra.DB."), std::string::npos)
      << report;
  EXPECT_NE(report.find(kRestoreWentThrough), std::string::npos) << report;

  // The copy puts the changed data back, the damaged table as it was, which
  // the rebuild then reports.
  EXPECT_EQ(Restore("PreRestore" + Stamp(), "", &boxes), "");
  EXPECT_NE(boxes.find("Tabela Stock.DB is Busy!"), std::string::npos) << boxes;
  now = TableFiles(data_);
  now.erase("Extra.DB");
  for (const auto& [name, bytes] : changed) EXPECT_EQ(now[name], bytes) << name;
  ASSERT_NO_FATAL_FAILURE(ExpectTablesVerify(data_, {"Stock.DB"}));
  EXPECT_EQ(TableFiles(RestoreCopy("-2")), TableFiles(RunBackup()));

  // Listed newest first, with how each ended; one a run was killed in
  // before its report, by the date of its name.
  const std::string killed = Backups() + "/PreIndex20200101-2";
  fs::create_directories(killed);
  fs::copy_file(RunBackup() + "/Stock.DB", killed + "/Stock.DB");
  const std::vector<TBackupInfo> list = ListBackups();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[3].Name, "PreIndex20200101-2");
  EXPECT_EQ(list[3].When, "01/01/2020 ?");
  EXPECT_EQ(list[3].Tables, 1);
  EXPECT_EQ(list[3].Outcome, "no report (stopped before it wrote one)");
  EXPECT_EQ(list[0].Name, "PreRestore" + Stamp() + "-2");
  EXPECT_EQ(list[0].Outcome, "went through, 1 table(s) failed");
  EXPECT_EQ(list[1].Name, "PreRestore" + Stamp());
  EXPECT_EQ(list[1].Outcome, "went through");
  EXPECT_EQ(list[2].Name, "PreIndex" + Stamp());
  EXPECT_EQ(list[2].Outcome, "went through");
  EXPECT_EQ(list[2].Tables, static_cast<int>(IndexCatalogue().size()));
  EXPECT_NE(BackupListText(list).find("--restore NAME"), std::string::npos);
}

TEST_F(RestoreTest, ABackupThatIsNotWholeOrDataInUseIsRefusedBeforeAnyChange) {
  ASSERT_NO_FATAL_FAILURE(Run());
  ASSERT_NO_FATAL_FAILURE(ChangeTheData());
  const std::string backup = RunBackup();
  const std::string spoilt = Backups() + "/PreIndex20200101";

  // Claims no room anywhere, as a full disk would.
  struct FullDisk : platform::EnvWrapper {
    uint64_t FreeBytes(const std::string&) override { return 1 << 20; }
  } full_disk;
  std::unique_ptr<LockHolder> holder;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> says;
  } cases[] = {
      {"a memo file missing", [&] { fs::remove(spoilt + "/Customer.MB"); },
       {"Customer.DB in the backup: its records point into Customer.MB, which the backup does not hold",
        "--restore-table PreIndex20200101 TABLE"}},
      {"a damaged table", [&] { WriteFile(spoilt + "/Orders.DB", ReadFile(spoilt + "/Orders.DB").substr(0, 3000)); },
       {"Orders.DB in the backup: "}},
      {"a table held by another process", [&] {
         holder = std::make_unique<LockHolder>(data_ + "/Customer.DB", Mode::Shared);
         ASSERT_EQ(holder->Report(), "locked");
       },
       {"in use by another program", "Customer.DB"}},
      {"a full disk", [&] { platform::Env::SetDefault(&full_disk); }, {"There is not enough room", "MB needed"}},
      {"no such backup", [&] { fs::remove_all(spoilt); }, {"There is no backup PreIndex20200101"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(spoilt);
    fs::copy(backup, spoilt);
    const auto before = AllFiles(data_);
    ASSERT_NO_FATAL_FAILURE(c.arrange());
    std::string boxes;
    EXPECT_EQ(Restore("PreIndex20200101", "", &boxes), "abort");
    platform::Env::SetDefault(nullptr);
    holder.reset();
    for (const std::string& says : c.says) EXPECT_NE(boxes.find(says), std::string::npos) << boxes;
    EXPECT_NE(boxes.find("nothing has been changed"), std::string::npos) << boxes;
    EXPECT_EQ(AllFiles(data_), before);
    EXPECT_FALSE(Exists(RestoreCopy()));
  }
}

// Sets (or with `check` false, drops) a check that Name is required on the
// table at `path`, which writes or removes its .VAL.
void SetNameRequired(const std::string& path, bool check) {
  engine::OpenOptions exclusive = vexo::engine::testing::Opening();
  exclusive.password = kPassword;
  exclusive.lock_mode = Mode::Exclusive;
  auto table = engine::Table::Open(path, exclusive);
  engine::RestructurePlan plan;
  engine::val::FieldCheck required;
  required.required = true;
  plan.check_edits = {{check ? engine::CheckEdit::Op::Set : engine::CheckEdit::Op::Drop, 2, required}};
  engine::RestructureTable(*table, plan, vexo::engine::testing::RealOptions());
}

// A table's check file goes back with it, and one the backup lacks goes.
TEST_F(RestoreTest, ATablesCheckFileIsTheBackupsOrNone) {
  const std::string extra = data_ + "/Extra.DB", checks = data_ + "/Extra.VAL";
  WriteExtraTable(extra);
  SetNameRequired(extra, true);
  ASSERT_TRUE(Exists(checks));
  ASSERT_NO_FATAL_FAILURE(Run());
  const std::string backed_up = ReadFile(RunBackup() + "/Extra.VAL");
  SetNameRequired(extra, false);
  ASSERT_FALSE(Exists(checks));

  EXPECT_EQ(Restore("PreIndex" + Stamp(), "Extra"), "");
  ASSERT_TRUE(Exists(checks));
  EXPECT_EQ(ReadFile(checks), backed_up);
  EXPECT_EQ(Restore("PreRestore" + Stamp(), "Extra"), "");
  EXPECT_FALSE(Exists(checks));
  EXPECT_EQ(ReadFile(extra), ReadFile(RestoreCopy() + "/Extra.DB"));
}

// System.db is the table the in-use check opens: missing or damaged, it is
// the one to put back, not a sign of a program at work.
TEST_F(RestoreTest, AMissingOrDamagedSystemTableIsPutBack) {
  ASSERT_NO_FATAL_FAILURE(Run());
  const std::string system = data_ + "/System.DB";
  const std::string backed_up = ReadFile(RunBackup() + "/System.DB");
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"missing", [&] { fs::remove(system); }},
      {"damaged", [&] { WriteFile(system, ReadFile(system).substr(0, 2100)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    std::string boxes;
    EXPECT_EQ(Restore("PreIndex" + Stamp(), "System", &boxes), "");
    EXPECT_EQ(boxes, "");
    EXPECT_EQ(ReadFile(system), backed_up);
    ASSERT_NO_FATAL_FAILURE(ExpectTablesVerify(data_));
    fs::remove_all(RestoreCopy());
  }
}

TEST_F(RestoreTest, OneTableAloneGoesBackFromABackupThatIsNotWhole) {
  ASSERT_NO_FATAL_FAILURE(Run());
  ASSERT_NO_FATAL_FAILURE(ChangeTheData());
  fs::remove(RunBackup() + "/Customer.MB");
  const auto before = TableFiles(data_);
  std::string boxes;
  EXPECT_EQ(Restore("PreIndex" + Stamp(), "stock", &boxes), "");
  EXPECT_EQ(boxes, "");
  auto now = TableFiles(data_);
  EXPECT_EQ(now["Stock.DB"], ReadFile(RunBackup() + "/Stock.DB"));
  now["Stock.DB"] = before.at("Stock.DB");
  EXPECT_EQ(now, before);  // every other table as it was
  EXPECT_EQ(TableFiles(RestoreCopy()), (std::map<std::string, std::string>{{"Stock.DB", before.at("Stock.DB")},
                                                                           {"Stock.MB", before.at("Stock.MB")}}));
  ASSERT_NO_FATAL_FAILURE(ExpectTablesVerify(data_));
  // The one table the backup must hold.
  EXPECT_EQ(Restore("PreIndex" + Stamp(), "Nothing.DB", &boxes), "abort");
  EXPECT_NE(boxes.find("holds no table Nothing.DB"), std::string::npos) << boxes;
}

}  // namespace
}  // namespace vexo::units
