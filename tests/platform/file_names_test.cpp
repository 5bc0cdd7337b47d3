#include "platform/file_names.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/env.h"

namespace vexo::platform {
namespace {

// Each name the system makes reads back as what it is and whose it is; look-alikes
// that it never makes read as nothing of its own, so that no sweep takes them.
TEST(FileNamesTest, EachNameMadeReadsBackAsWhatItIs) {
  const struct {
    std::string name;
    FileKind kind;
    std::string of;
    uint64_t process_id = 0;
    uint64_t number = 0;
  } cases[] = {
      {SortRunPath("Archhead.DB", 13129, 7), FileKind::kSortRun, "Archhead.DB", 13129, 7},
      {SortRunPath("Stkchk1.db", 1, 0), FileKind::kSortRun, "Stkchk1.db", 1, 0},
      {UniquePathFor("Orders.X02", kTempSuffix), FileKind::kWorkNew, "Orders.X02"},
      {UniquePathFor("Orders.X02", kAsideSuffix), FileKind::kWorkAside, "Orders.X02"},
      {UniquePathFor("Orders.DB", kRecordSuffix), FileKind::kCommitRecord, "Orders.DB"},
      {HostFileNameOf(DamagedCopyPath("/data/Stock.DB", 1)), FileKind::kDamagedCopy, "Stock.DB", 0, 1},
      {HostFileNameOf(DamagedCopyPath("/data/stock.db", 12)), FileKind::kDamagedCopy, "stock.db", 0, 12},
      {std::string("System.PX") + kKeptIndexSuffix, FileKind::kKeptIndex, "System.PX"},
      {kRunLockName, FileKind::kRunLock, ""},
      {BackupDirectoryName("20270101", 1).substr(10), FileKind::kBackupDirectory, "", 0, 1},
      {BackupDirectoryName("20270101", 3).substr(10), FileKind::kBackupDirectory, "", 0, 3},
      {BackupDirectoryName("20270101", 1, BackupKind::kRestore).substr(10), FileKind::kBackupDirectory, "", 0, 1},
      {BackupDirectoryName("20270101", 2, BackupKind::kRestore).substr(10), FileKind::kBackupDirectory, "", 0, 2},
      {kLogName, FileKind::kLog, ""},
      {std::string(kLocalLogName).substr(3), FileKind::kLog, ""},
      {TableFileName("Stock"), FileKind::kTable, "Stock"},
      {"Stock." + SingleFieldIndexExt(10), FileKind::kCompanion, "Stock"},
      {"Stock." + YExtFor(CompositeIndexExt(35)), FileKind::kCompanion, "Stock"},
      // Never made by the system.
      {"Archhead.DB.sort-1.tmp", FileKind::kOther, ""},
      {"Archhead.DB.sortx1-2.tmp", FileKind::kOther, ""},
      {"Archhead.DB.sort1-2.tmp.bak", FileKind::kOther, ""},
      {".sort1-2.tmp", FileKind::kOther, ""},
      {"archhead.db.SORT12-3.TMP", FileKind::kOther, ""},
      {"Stock.damaged.txt", FileKind::kOther, ""},
      {"Stock.damaged1.DB", FileKind::kTable, "Stock.damaged1"},
      {"PreIndex2027", FileKind::kOther, ""},
      {"PreIndex20270101-1", FileKind::kOther, ""},
      {"PreRestore2027010", FileKind::kOther, ""},
      {"Stock.X0G", FileKind::kOther, ""},
      {"notes.txt", FileKind::kOther, ""},
  };
  for (const auto& c : cases) {
    const ParsedName got = ParseFileName(c.name);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.of, c.of) << c.name;
    EXPECT_EQ(got.process_id, c.process_id) << c.name;
    EXPECT_EQ(got.number, c.number) << c.name;
  }
}

TEST(FileNamesTest, NamesAreSpeltAsTheRunAndTheUserKnowThem) {
  EXPECT_EQ(SortRunPath("/data/Archhead.DB", 13129, 0), "/data/Archhead.DB.sort13129-0.tmp");
  EXPECT_EQ(DamagedCopyPath("/data/ORDERS.DB", 1), "/data/ORDERS.damaged.DB");
  EXPECT_EQ(DamagedCopyPath("/data/ORDERS.DB", 2), "/data/ORDERS.damaged2.DB");
  EXPECT_EQ(DamagedCopyPath("/da.ta/ORDERS", 1), "/da.ta/ORDERS.damaged");
  EXPECT_EQ(ProblemsPath("/data/Stock.db", 1), "/data/Stock.problems.db");
  EXPECT_EQ(ProblemsPath("/data/Stock.db", 3), "/data/Stock.problems3.db");
  EXPECT_EQ(BackupDirectoryName("20270102", 1), "c:\\backup\\PreIndex20270102");
  EXPECT_EQ(BackupDirectoryName("20270102", 2), "c:\\backup\\PreIndex20270102-2");
  EXPECT_EQ(BackupDirectoryName("20270102", 3, BackupKind::kRestore), "c:\\backup\\PreRestore20270102-3");
  const ParsedName restore = ParseFileName("prerestore20270102-3");
  EXPECT_EQ(restore.backup, BackupKind::kRestore);
  EXPECT_EQ(restore.date, 20270102u);
  EXPECT_EQ(ParseFileName("PreIndex20270102").backup, BackupKind::kRun);
  EXPECT_EQ(TableFileName("Stkchk1"), "Stkchk1.DB");
  const std::string temp = UniquePathFor("/data/Orders.X02", kTempSuffix);
  EXPECT_EQ(temp.size(), std::string("/data/Orders.X02.0123456789ab.vexo-tmp").size()) << temp;
  EXPECT_NE(temp, UniquePathFor("/data/Orders.X02", kTempSuffix));
}

}  // namespace
}  // namespace vexo::platform
