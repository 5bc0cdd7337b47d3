#include "units/DataLevel.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "tests/support/child_process.h"
#include "units/Restructure.h"
#include "units_fixture.h"
#include "tests/support/engine_options.h"

namespace vexo::units {
namespace {

using engine::FieldDef;
using engine::FieldType;
using engine::Value;
using platform::testing::ReadFile;

TEST(DataModule, HoldsThreeParadoxTablesOnTheAliasAndOpensNone) {
  TdmLevel module(nullptr);
  struct Expected {
    vcl::TTable* table;
    const char* name;
    const char* table_name;
    bool exclusive;
  } expected[] = {
      {module.tblStock, "tblStock", "Stock", true},
      {module.tblOrders, "tblOrders", "Orders", false},
      {module.tblNotes, "tblNotes", "Notes", false},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.table->Name(), e.name);
    EXPECT_EQ(e.table->Owner(), &module);
    EXPECT_EQ(e.table->DatabaseName(), "Tamber4db");
    EXPECT_EQ(e.table->TableName(), e.table_name);
    EXPECT_EQ(e.table->TableType(), vcl::ttParadox);
    EXPECT_EQ(e.table->Exclusive(), e.exclusive);
    EXPECT_FALSE(e.table->Active());
  }
  EXPECT_EQ(module.ComponentCount(), 3);
}

// ---- The data level upgrade on demo data ---------------------------------------------------

// The fields the upgrade adds, by table.
const std::map<std::string, FieldDef> kAdded = {
    {"System.DB", {"WebDefRetail", FieldType::Logical, 1}},
    {"Notes.DB", {"Purchase", FieldType::Logical, 1}},
    {"Customer.DB", {"Country", FieldType::Alpha, 40}},
    {"Orders.DB", {"OrderNum", FieldType::Short, 2}},
};

class UpgradeTest : public DataTest {
 protected:
  std::string PathOf(const std::string& name) const { return data_ + "/" + name; }
  std::map<std::string, TableDump> DumpAll() const {
    std::map<std::string, TableDump> dumps;
    for (const auto& e : fs::directory_iterator(data_)) {
      if (platform::EqualsIgnoreCase(e.path().extension().string(), ".db")) {
        dumps[e.path().filename().string()] = DumpTable(e.path().string());
      }
    }
    return dumps;
  }
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(data_)) files[e.path().filename().string()] = ReadFile(e.path().string());
    return files;
  }
  // Changes a table's records through the engine.
  void Change(const std::string& name, const std::function<void(engine::Table&)>& change) {
    engine::OpenOptions options = vexo::engine::testing::Opening();
    options.password = kPassword;
    options.lock_mode = platform::FileLock::Mode::Exclusive;
    auto table = engine::Table::Open(PathOf(name), options);
    change(*table);
    table->Close();
  }
  void SetField(const std::string& name, const std::string& field, const Value& value, bool first_only) {
    Change(name, [&](engine::Table& t) {
      const auto& fields = t.info().fields;
      const size_t at = static_cast<size_t>(
          std::find_if(fields.begin(), fields.end(), [&](const FieldDef& f) { return f.name == field; }) -
          fields.begin());
      ASSERT_LT(at, fields.size()) << field;
      for (uint32_t n = 0; n < (first_only ? 1 : t.RecordCount()); ++n) {
        engine::Record r = t.ReadRecord(n);
        r[at] = value;
        t.Update(n, r);
      }
    });
  }
  void Empty(const std::string& name) {
    Change(name, [](engine::Table& t) {
      while (t.RecordCount() > 0) t.Delete(0);
    });
  }
  static Value ValueOf(const TableDump& dump, size_t record, const std::string& field) {
    for (size_t i = 0; i < dump.fields.size(); ++i) {
      if (dump.fields[i].name == field) return dump.records.at(record).at(i);
    }
    ADD_FAILURE() << "no field " << field;
    return Value::Null();
  }
};

TEST_F(UpgradeTest, AddsTheMissingFieldsWithTheirValuesAndKeepsEverythingElse) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData({"--old-structure", "--with-deleted"}));
  const auto before = DumpAll();
  const auto customer_size = fs::file_size(PathOf("Customer.DB"));
  ASSERT_NO_THROW(UpgradeDataLevel());
  const auto after = DumpAll();
  ASSERT_EQ(after.size(), before.size());

  for (const auto& [name, dump] : after) {
    SCOPED_TRACE(name);
    std::vector<FieldDef> added;
    if (kAdded.count(name)) added.push_back(kAdded.at(name));
    if (name == "System.DB") added.push_back({"OneOff", FieldType::Logical, 1});
    std::vector<std::string> added_names;
    for (const auto& f : added) added_names.push_back(f.name);
    // The new fields come last, in the order they were added.
    ASSERT_EQ(dump.fields.size(), before.at(name).fields.size() + added.size());
    EXPECT_TRUE(std::equal(added.begin(), added.end(), dump.fields.end() - static_cast<long>(added.size())));
    TableDump expected = before.at(name);
    if (name == "Allmakes.DB") {
      for (size_t i = 0; i < expected.fields.size(); ++i) {
        if (expected.fields[i].name == "SwitchSupplier") expected.records[0][i] = Value::Bool(false);
      }
    }
    // Every other field of every record, memos included, as it was.
    EXPECT_EQ(Without(dump, added_names), expected);
    for (size_t r = 0; r < dump.records.size(); ++r) {
      if (name == "System.DB") {
        EXPECT_EQ(ValueOf(dump, r, "WebDefRetail"), r == 0 ? Value::Bool(true) : Value::Null());
        EXPECT_EQ(ValueOf(dump, r, "OneOff"), r == 0 ? Value::Bool(true) : Value::Null());
      }
      if (name == "Notes.DB") { EXPECT_EQ(ValueOf(dump, r, "Purchase"), Value::Bool(false)); }
      if (name == "Customer.DB") { EXPECT_EQ(ValueOf(dump, r, "Country"), Value::Null()); }
      if (name == "Orders.DB") { EXPECT_EQ(ValueOf(dump, r, "OrderNum"), Value::Null()); }
    }
  }
  EXPECT_GT(after.at("Notes.DB").records.size(), 0u);
  // Each addition packs its table.
  EXPECT_LT(fs::file_size(PathOf("Customer.DB")), customer_size);
  ExpectTablesVerify(data_);

  // A second run adds nothing: the tables it would restructure (and pack)
  // keep the room a deleted record left, and only SwitchSupplier is written.
  SetField("Allmakes.DB", "SwitchSupplier", Value::Bool(true), true);
  for (const char* name : {"Customer.DB", "Orders.DB"}) Change(name, [](engine::Table& t) { t.Delete(1); });
  auto expected = DumpAll();
  const auto files = Files();
  ASSERT_NO_THROW(UpgradeDataLevel());
  expected["Allmakes.DB"] = after.at("Allmakes.DB");
  EXPECT_EQ(DumpAll(), expected);
  for (const char* name : {"Customer.DB", "Customer.MB", "Orders.DB"}) {
    EXPECT_EQ(ReadFile(PathOf(name)), files.at(name)) << name;
  }
}

TEST_F(UpgradeTest, WithAllFieldsPresentOnlyAllmakesChanges) {
  // Deleted records would go with any restructure: its pack shows.
  ASSERT_NO_FATAL_FAILURE(MakeDemoData({"--with-deleted"}));
  // The values the upgrade writes, there already.
  SetField("System.DB", "WebDefRetail", Value::Bool(true), true);
  SetField("System.DB", "OneOff", Value::Bool(true), true);
  SetField("Notes.DB", "Purchase", Value::Bool(false), false);
  SetField("Allmakes.DB", "SwitchSupplier", Value::Bool(true), true);
  const auto before = DumpAll();
  const auto files = Files();
  ASSERT_NO_THROW(UpgradeDataLevel());
  const auto after = DumpAll();
  for (const auto& [name, dump] : after) {
    if (name != "Allmakes.DB") { EXPECT_EQ(dump, before.at(name)) << name; }
  }
  EXPECT_EQ(ValueOf(after.at("Allmakes.DB"), 0, "SwitchSupplier"), Value::Bool(false));
  for (const auto& [name, bytes] : Files()) {
    if (name.rfind("Allmakes.", 0) != 0 && name.rfind("System.", 0) != 0 && name.rfind("Notes.", 0) != 0) {
      EXPECT_EQ(bytes, files.at(name)) << name;
    }
  }
}

TEST_F(UpgradeTest, AFieldInOtherLetterCaseCountsAsPresent) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData({"--old-structure"}));
  {
    TRestructure rs(nullptr);
    rs.SetDatabaseName("Tamber4db");
    rs.SetTableName("System.db");
    rs.Field()->SetName("ONEOFF");
    rs.Field()->SetFieldType(pxLogical);
    rs.AddField(false);
    rs.DoRestructure();
  }
  const struct {
    const char* table;
    const char* field;
    bool has;
  } cases[] = {
      {"System.db", "OneOff", true}, {"SYSTEM.DB", "oneoff", true}, {"System.db", "One Off", false},
      {"System.db", "WebDefRetail", false}, {"Customer.db", "customer id", true},
  };
  for (const auto& c : cases) EXPECT_EQ(TableHasField(c.table, c.field), c.has) << c.table << " " << c.field;
  EXPECT_THROW(TableHasField("Missing.db", "X"), vcl::EDBEngineError);

  ASSERT_NO_THROW(UpgradeDataLevel());
  const TableDump system = DumpTable(PathOf("System.DB"));
  std::vector<std::string> last;
  for (size_t i = system.fields.size() - 2; i < system.fields.size(); ++i) last.push_back(system.fields[i].name);
  EXPECT_EQ(last, (std::vector<std::string>{"ONEOFF", "WebDefRetail"}));
  EXPECT_EQ(ValueOf(system, 0, "ONEOFF"), Value::Bool(true));
  EXPECT_EQ(ValueOf(system, 0, "WebDefRetail"), Value::Bool(true));
}

TEST_F(UpgradeTest, EmptyTablesGainTheirFieldsAndOneRecordWhereAValueIsWritten) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData({"--old-structure"}));
  for (const char* name : {"System.DB", "Notes.DB", "Allmakes.DB"}) Empty(name);
  ASSERT_NO_THROW(UpgradeDataLevel());
  const TableDump system = DumpTable(PathOf("System.DB"));
  ASSERT_EQ(system.records.size(), 1u);
  EXPECT_EQ(ValueOf(system, 0, "WebDefRetail"), Value::Bool(true));
  EXPECT_EQ(ValueOf(system, 0, "OneOff"), Value::Bool(true));
  const TableDump notes = DumpTable(PathOf("Notes.DB"));
  EXPECT_EQ(notes.fields.back(), kAdded.at("Notes.DB"));
  EXPECT_TRUE(notes.records.empty());
  const TableDump allmakes = DumpTable(PathOf("Allmakes.DB"));
  ASSERT_EQ(allmakes.records.size(), 1u);
  EXPECT_EQ(ValueOf(allmakes, 0, "SwitchSupplier"), Value::Bool(false));
}

// A table the upgrade cannot change fails alone: its box names it and the
// cause, the other tables are upgraded, and the first error comes out last.
TEST_F(UpgradeTest, AFailedStepIsItsTablesOwnAndTheOtherStepsGoOn) {
  ASSERT_NO_FATAL_FAILURE(MakeDemoData({"--old-structure"}));
  vcl::TRecordingApplication app;
  vcl::SetApplication(&app);
  {
    platform::testing::LockHolder reader(PathOf("Customer.DB"), platform::FileLock::Mode::Shared);
    ASSERT_EQ(reader.Report(), "locked");
    try {
      UpgradeDataLevel();
      FAIL() << "no error";
    } catch (const vcl::EDatabaseError& e) {
      EXPECT_STREQ(e.what(), "Table could not be opened for exclusive access");
    }
  }
  vcl::SetApplication(nullptr);
  ASSERT_EQ(app.boxes.size(), 1u);
  EXPECT_EQ(app.boxes[0].type, vcl::TMsgDlgType::mtError);
  EXPECT_EQ(app.boxes[0].text.rfind("The structure of Customer.db could not be brought up to date: Table could not "
                                    "be opened for exclusive access", 0), 0u) << app.boxes[0].text;
  EXPECT_TRUE(TableHasField("System.db", "OneOff"));
  EXPECT_TRUE(TableHasField("Notes.db", "Purchase"));
  EXPECT_FALSE(TableHasField("Customer.db", "Country"));
  EXPECT_TRUE(TableHasField("Orders.db", "OrderNum"));
  EXPECT_EQ(ValueOf(DumpTable(PathOf("Allmakes.DB")), 0, "SwitchSupplier"), Value::Bool(false));
}

}  // namespace
}  // namespace vexo::units
