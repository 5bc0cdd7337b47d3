// The pack pass over real data directories: demo tables with deleted
// records, tables missing or held by a second process.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/format/value.h"
#include "tests/support/child_process.h"
#include "units/IndexCatalogue.h"
#include "units/Indexar.h"
#include "units_fixture.h"
#include "tests/support/engine_options.h"

namespace vexo::units {
namespace {

using Mode = platform::FileLock::Mode;
using platform::testing::LockHolder;

// Every record of a table, in file order, as the engine reads it.
std::vector<engine::Record> Records(const std::string& path) {
  engine::OpenOptions options = vexo::engine::testing::Opening();
  options.password = kPassword;
  options.lock = false;
  auto table = engine::Table::Open(path, options);
  std::vector<engine::Record> records;
  for (uint32_t n = 0; n < table->RecordCount(); ++n) records.push_back(table->ReadRecord(n));
  return records;
}

uintmax_t SizeOf(const std::string& path) { return Exists(path) ? fs::file_size(path) : 0; }

class PackTest : public DataTest {};

TEST_F(PackTest, TheListIsTheCatalogueLessThreeTablesInItsOrderWithSixSilentSteps) {
  std::vector<std::string> expected;
  for (const TTableSpec& design : IndexCatalogue()) {
    const std::string name = design.FileName;
    if (name == "OldAppointment.DB" || name == "Diary.DB" || name == "Export.DB") continue;
    // The catalogue names the system table "System.db"; the pack list as
    // the application wrote it.
    expected.push_back(name == "System.db" ? "System.DB" : name);
  }
  std::vector<std::string> listed;
  std::set<std::string> silent;
  for (const TPackEntry& entry : PackList()) {
    listed.push_back(entry.FileName);
    if (!entry.Step) silent.insert(entry.FileName);
  }
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(silent, (std::set<std::string>{"ASLM.DB", "Discount.DB", "Graphics.DB", "Reason.DB", "Terms.DB",
                                           "Vat.DB"}));
  EXPECT_EQ(PackFailMessage("Stkchk1.db"), "Tabela Stkchk1.db est\xE1 com problemas!");
}

TEST_F(PackTest, GivesBackTheSpaceOfDeletedRecordsKeepingEveryRecordMemoAndIndex) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData({"--with-deleted"}));
  std::map<std::string, std::vector<engine::Record>> before;
  std::map<std::string, uintmax_t> db_size, mb_size;
  for (const TPackEntry& entry : PackList()) {
    const std::string path = data_ + "/" + entry.FileName;
    before[entry.FileName] = Records(path);
    db_size[entry.FileName] = SizeOf(path);
    mb_size[entry.FileName] = SizeOf(platform::HostPath(data_ + "/" + platform::ChangeFileExt(entry.FileName, ".MB")));
  }

  PassWindow w;
  ASSERT_NO_THROW(PackAllTables());

  EXPECT_TRUE(w.BoxTexts().empty()) << w.BoxTexts().front();
  int shrunk = 0, memos_shrunk = 0;
  for (const TPackEntry& entry : PackList()) {
    SCOPED_TRACE(entry.FileName);
    const std::string path = data_ + "/" + entry.FileName;
    EXPECT_EQ(Records(path), before[entry.FileName]);  // memos and blobs included
    EXPECT_LE(SizeOf(path), db_size[entry.FileName]);
    shrunk += SizeOf(path) < db_size[entry.FileName];
    const std::string memo = platform::HostPath(data_ + "/" + platform::ChangeFileExt(entry.FileName, ".MB"));
    memos_shrunk += SizeOf(memo) < mb_size[entry.FileName];
  }
  EXPECT_GT(shrunk, 5);
  EXPECT_GT(memos_shrunk, 2);
  ExpectTablesVerify(data_);

  // 42 steps, the caption set once the first table has been processed.
  EXPECT_EQ(w.form->pb->Position(), 42);
  EXPECT_EQ(w.app.process_messages_calls, 1 + 48);
  ASSERT_EQ(w.captions.size(), 49u);
  EXPECT_EQ(w.captions[0], "pl");
  for (size_t i = 1; i < w.captions.size(); ++i) EXPECT_EQ(w.captions[i], "Packing data...");
  EXPECT_EQ(w.cursors, std::vector<TCursor>(49, TCursor::crHourGlass));
  EXPECT_EQ(w.app.Cursor(), TCursor::crDefault);
}

TEST_F(PackTest, TablesThatCannotBePackedAreReportedAndThePassGoesOn) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData({"--with-deleted"}));
  fs::remove(data_ + "/Accounts.DB");
  LockHolder stock(data_ + "/Stock.DB", Mode::Shared);  // a reader elsewhere
  ASSERT_EQ(stock.Report(), "locked");
  const uintmax_t stock_size = SizeOf(data_ + "/Stock.DB");
  const uintmax_t archhead_size = SizeOf(data_ + "/Archhead.DB");

  PassWindow w;
  ASSERT_NO_THROW(PackAllTables());

  EXPECT_EQ(w.BoxTexts(), (std::vector<std::string>{"Tabela Accounts.DB est\xE1 com problemas!",
                                                    "Tabela Stock.DB est\xE1 com problemas!"}));
  for (const auto& box : w.app.boxes) EXPECT_EQ(box.type, vcl::TMsgDlgType::mtError);
  EXPECT_EQ(SizeOf(data_ + "/Stock.DB"), stock_size);
  // The tables after the missing one were packed all the same.
  EXPECT_LT(SizeOf(data_ + "/Archhead.DB"), archhead_size);
  EXPECT_EQ(w.captions.at(1), "Packing data...");  // after Accounts.DB, which failed
  EXPECT_EQ(w.form->pb->Position(), 42);
}

TEST_F(PackTest, EveryTableFailingGivesFortyEightBoxesAndStillFortyTwoSteps) {
  fs::create_directories(data_);
  WriteAliases("[Tamber4db]\nPATH=" + data_ + "\n");
  PassWindow w;
  ASSERT_NO_THROW(PackAllTables());
  ASSERT_EQ(w.app.boxes.size(), 48u);
  size_t i = 0;
  for (const TPackEntry& entry : PackList()) EXPECT_EQ(w.app.boxes[i++].text, PackFailMessage(entry.FileName));
  EXPECT_EQ(w.form->pb->Position(), 42);
}

TEST_F(PackTest, AFailureThatIsNotADatabaseErrorLeavesThePassWithTheCursorRestored) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData());
  PassWindow w;
  int messages = 0;
  w.app.on_process_messages = [&] {
    if (++messages == 3) throw std::runtime_error("out of memory");
  };
  EXPECT_THROW(PackAllTables(), std::runtime_error);
  EXPECT_EQ(w.app.Cursor(), TCursor::crDefault);
  EXPECT_TRUE(w.app.boxes.empty());
  ExpectTablesVerify(data_);
}

TEST_F(PackTest, PackSingleTableWantsAnOpenExclusiveTable) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData({"--with-deleted"}));
  vcl::TTable table(nullptr);
  table.SetDatabaseName(kAlias);
  table.SetTableName("Stock.DB");
  try {
    PackSingleTable(table);
    ADD_FAILURE() << "a closed table was packed";
  } catch (const vcl::EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Tabela \xE9 obrigada estar aberta / It is obligatory that the table is open");
  }
  table.Open();
  try {
    PackSingleTable(table);
    ADD_FAILURE() << "a shared table was packed";
  } catch (const vcl::EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Tabela \xE9 obrigada estar em modo exclusivo / Table is forced to be in exclusive way");
  }
  table.Close();
  const uintmax_t size = SizeOf(data_ + "/Stock.DB");
  table.SetExclusive(true);
  table.Open();
  ASSERT_NO_THROW(PackSingleTable(table));
  EXPECT_FALSE(table.Active());
  EXPECT_LT(SizeOf(data_ + "/Stock.DB"), size);
}

}  // namespace
}  // namespace vexo::units
