// TTable over real tables in temporary directories: opening shared and
// exclusive, against other opens and another process, editing, fields and
// the errors of the data-access layer.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "tests/support/dbi_test_util.h"
#include "vcl/db.h"

namespace vexo::vcl {
namespace {

using engine::FieldType;
using engine::Value;
using engine::testing::AliasDir;
using engine::testing::Fld;
using engine::testing::MakeTable;
using engine::testing::TableHolder;
using platform::FileLock;

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override { Session->Close(); }
  void TearDown() override { Session->Close(); }

  std::unique_ptr<TTable> NewTable(const std::string& name, bool exclusive = false) {
    auto t = std::make_unique<TTable>(nullptr);
    t->SetDatabaseName("Tamber4db");
    t->SetTableName(name);
    t->SetExclusive(exclusive);
    return t;
  }

  // The shape of "System.db": the two fields the run stamps.
  void MakeSystem(const std::vector<engine::Record>& records = {}) {
    MakeTable(dir_ / "System.db",
              {Fld("Name", FieldType::Alpha, 20), Fld("In Use", FieldType::Short, 2), Fld("ReIndex", FieldType::Date, 4),
               Fld("WebDefRetail", FieldType::Logical, 1)},
              records);
  }

  AliasDir dir_;
};

// Two table objects on one table, and a second process holding it.
TEST_F(TableTest, SharedAndExclusiveOpens) {
  MakeSystem();
  struct Case {
    bool first_exclusive;
    bool second_exclusive;
    bool second_fails;
  } cases[] = {{false, false, false}, {false, true, true}, {true, false, true}, {true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first_exclusive << c.second_exclusive);
    auto first = NewTable("System.db", c.first_exclusive);
    first->Open();
    auto second = NewTable("System.db", c.second_exclusive);
    if (c.second_fails) {
      try {
        second->Open();
        ADD_FAILURE() << "second open succeeded";
      } catch (const EDBEngineError& e) {
        EXPECT_EQ(e.Status(), engine::Status::Busy);
        EXPECT_NE(e.Message().find("System.db"), std::string::npos) << e.Message();
      }
      EXPECT_FALSE(second->Active());
    } else {
      second->Open();
      EXPECT_TRUE(second->Active());
    }
    second.reset();
    first.reset();  // freeing an open table closes it

    TableHolder holder(dir_ / "System.db", c.first_exclusive ? FileLock::Mode::Exclusive : FileLock::Mode::Shared);
    ASSERT_TRUE(holder.holding());
    auto mine = NewTable("System.db", c.second_exclusive);
    if (c.second_fails) {
      EXPECT_THROW(mine->Open(), EDBEngineError);
    } else {
      EXPECT_NO_THROW(mine->Open());
    }
  }
}

TEST_F(TableTest, EditOnAnEmptyTableAppendsOneRecord) {
  MakeSystem();
  auto t = NewTable("System.db");
  t->Open();
  EXPECT_TRUE(t->Eof());
  t->Edit();
  EXPECT_EQ(t->State(), dsInsert);
  t->FieldByName("In Use")->SetAsInteger(0);
  t->FieldByName("ReIndex")->SetAsDateTime(45000.0);  // 15 March 2023
  t->FieldByName("webdefretail")->SetAsBoolean(true);
  t->Post();
  EXPECT_EQ(t->State(), dsBrowse);
  t->Close();

  auto table = engine::Table::Open(dir_ / "System.db", vexo::engine::testing::Opening());
  ASSERT_EQ(table->RecordCount(), 1u);
  engine::Record r = table->ReadRecord(0);
  EXPECT_EQ(r[1], Value::Int(0));
  EXPECT_EQ(r[2], Value::DateDays(engine::DaysFromCivil(2023, 3, 15)));
  EXPECT_EQ(r[3], Value::Bool(true));
  table.reset();

  t->Open();
  EXPECT_EQ(t->RecordCount(), 1);
  EXPECT_EQ(t->FieldByName("ReIndex")->AsDateTime(), 45000.0);
  EXPECT_TRUE(t->FieldByName("WebDefRetail")->AsBoolean());
  EXPECT_TRUE(t->FieldByName("Name")->IsNull());
}

// Editing every record and moving on stores each; Edit on a non-empty
// table changes the current record instead of adding one.
TEST_F(TableTest, EditEveryRecordWhileWalking) {
  MakeSystem({{Value::Bytes("a"), Value::Int(1), Value::Null(), Value::Bool(true)},
              {Value::Bytes("b"), Value::Int(2), Value::Null(), Value::Bool(true)},
              {Value::Bytes("c"), Value::Int(3), Value::Null(), Value::Null()}});
  auto t = NewTable("System.db");
  t->Open();
  int seen = 0;
  t->First();
  while (!t->Eof()) {
    t->Edit();
    t->FieldByName("WebDefRetail")->SetAsBoolean(false);
    t->Next();  // moving on posts
    ++seen;
  }
  if (t->State() == dsEdit) t->Post();
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(t->RecordCount(), 3);
  t->Close();

  t->Open();
  for (t->First(); !t->Eof(); t->Next()) EXPECT_FALSE(t->FieldByName("WebDefRetail")->AsBoolean());
  t->First();
  EXPECT_EQ(t->FieldByName("Name")->AsString(), "a");
  t->Edit();
  EXPECT_EQ(t->State(), dsEdit);
  t->FieldByName("In Use")->SetAsInteger(0);
  t->Post();
  t->Close();
  auto table = engine::Table::Open(dir_ / "System.db", vexo::engine::testing::Opening());
  EXPECT_EQ(table->RecordCount(), 3u);
  EXPECT_EQ(table->ReadRecord(0)[1], Value::Int(0));
}

TEST_F(TableTest, FieldsByNameAndDefinitions) {
  MakeSystem({{Value::Bytes("x"), Value::Int(5), Value::Null(), Value::Null()}});
  auto t = NewTable("System.db");
  t->Open();
  struct Case {
    const char* asked;
    const char* found;
  } cases[] = {{"In Use", "In Use"}, {"IN USE", "In Use"}, {"in use", "In Use"}, {"reindex", "ReIndex"}};
  for (const Case& c : cases) {
    TField* f = t->FieldByName(c.asked);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->FieldName(), c.found);
  }
  EXPECT_EQ(t->FieldByName("in use")->AsInteger(), 5);

  try {
    t->FieldByName("Missing");
    ADD_FAILURE() << "no error";
  } catch (const EDBEngineError&) {
    ADD_FAILURE() << "a missing field is not an engine error";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Field 'Missing' not found");
  }

  TFieldDefs* defs = t->FieldDefs();
  ASSERT_EQ(defs->Count(), 4);
  EXPECT_EQ(defs->Items(0)->Name, "Name");
  EXPECT_EQ(defs->Items(0)->DataType, ftString);
  EXPECT_EQ(defs->Items(0)->Size, 20);
  EXPECT_EQ(defs->Items(1)->DataType, ftSmallint);
  EXPECT_EQ(defs->Items(2)->DataType, ftDate);
  EXPECT_EQ(defs->Items(3)->DataType, ftBoolean);
  EXPECT_EQ(defs->Items(3)->FieldNo, 4);

  // Closed tables read their definitions for the moment.
  t->Close();
  auto other = NewTable("System.db");
  other->FieldDefs()->Update();
  EXPECT_EQ(other->FieldDefs()->Count(), 4);
  EXPECT_FALSE(other->Active());
}

// Every Paradox field type comes out as its own TFieldType with the size
// the class library keeps, whether the cursor translates or not; a name in
// the table's own code page (437 here) comes out in Windows-1252.
TEST_F(TableTest, FieldDefinitionsOfEveryType) {
  struct Case {
    engine::FieldDef field;
    TFieldType type;
    int size;
  } cases[] = {
      {Fld("Gar\x87on", FieldType::Alpha, 10), ftString, 10},  // "Garçon"
      {Fld("Number", FieldType::Number, 8), ftFloat, 0},
      {Fld("Money", FieldType::Money, 8), ftCurrency, 0},
      {Fld("Date", FieldType::Date, 4), ftDate, 0},
      {Fld("Short", FieldType::Short, 2), ftSmallint, 0},
      {Fld("Memo", FieldType::Memo, 20), ftMemo, 20},
      {Fld("Binary", FieldType::Binary, 30), ftBlob, 30},
      {Fld("FmtMemo", FieldType::FmtMemo, 40), ftFmtMemo, 40},
      {Fld("Ole", FieldType::Ole, 50), ftParadoxOle, 50},
      {Fld("Graphic", FieldType::Graphic, 60), ftGraphic, 60},
      {Fld("Long", FieldType::Long, 4), ftInteger, 0},
      {Fld("Time", FieldType::Time, 4), ftTime, 0},
      {Fld("Stamp", FieldType::Timestamp, 8), ftDateTime, 0},
      {Fld("Logical", FieldType::Logical, 1), ftBoolean, 0},
      {Fld("AutoInc", FieldType::AutoInc, 4), ftAutoInc, 0},
      {Fld("Bytes", FieldType::Bytes, 12), ftBytes, 12},
      {Fld("Bcd", FieldType::Bcd, 3), ftBCD, 3},
  };
  std::vector<engine::FieldDef> fields;
  for (const Case& c : cases) fields.push_back(c.field);
  MakeTable(dir_ / "Every.db", fields, {}, 0, 437);
  auto t = NewTable("Every.db");
  t->Open();
  for (dbi::XLTMode mode : {dbi::xltFIELD, dbi::xltNONE}) {
    SCOPED_TRACE(mode);
    Check(dbi::DbiSetProp(t->Handle(), dbi::curXLTMODE, mode));
    t->FieldDefs()->Update();
    TFieldDefs* defs = t->FieldDefs();
    ASSERT_EQ(defs->Count(), static_cast<int>(std::size(cases)));
    for (int i = 0; i < defs->Count(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.field.name);
      EXPECT_EQ(defs->Items(i)->Name, i == 0 ? std::string("Gar\xE7on") : c.field.name);
      EXPECT_EQ(defs->Items(i)->DataType, c.type);
      EXPECT_EQ(defs->Items(i)->Size, c.size);
      EXPECT_EQ(defs->Items(i)->FieldNo, i + 1);
    }
  }
}

TEST_F(TableTest, SettingsOfAnOpenTableAreRefused) {
  MakeSystem();
  auto t = NewTable("System.db");
  t->SetName("tblSystem");
  t->Open();
  const std::string open_msg = "tblSystem: Cannot perform this operation on an open dataset";
  struct Case {
    const char* what;
    std::function<void()> set;
  } cases[] = {
      {"TableName", [&] { t->SetTableName("Other.db"); }},
      {"same TableName", [&] { t->SetTableName("System.db"); }},
      {"Exclusive", [&] { t->SetExclusive(true); }},
      {"DatabaseName", [&] { t->SetDatabaseName("Elsewhere"); }},
      {"TableType", [&] { t->SetTableType(ttParadox); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.set();
      ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(e.Message(), open_msg);
    }
  }
  EXPECT_EQ(t->TableName(), "System.db");
  EXPECT_FALSE(t->Exclusive());
  EXPECT_TRUE(t->Active());

  // Values need an edit; a closed table has no fields.
  TField* f = t->FieldByName("In Use");
  EXPECT_THROW(f->SetAsInteger(1), EDatabaseError);
  EXPECT_THROW(t->Post(), EDatabaseError);
  t->Close();
  EXPECT_THROW(t->FieldByName("In Use"), EDatabaseError);
  EXPECT_THROW(t->Next(), EDatabaseError);
  t->SetTableName("Other.db");  // closed: allowed
  EXPECT_THROW(t->Open(), EDBEngineError);
  EXPECT_FALSE(t->Active());
}

TEST_F(TableTest, TypedSettersConvertOrRefuse) {
  MakeTable(dir_ / "Types.db",
            {Fld("S", FieldType::Short, 2), Fld("L", FieldType::Long, 4), Fld("N", FieldType::Number, 8),
             Fld("A", FieldType::Alpha, 5), Fld("B", FieldType::Logical, 1), Fld("D", FieldType::Date, 4),
             Fld("T", FieldType::Timestamp, 8), Fld("C", FieldType::Bcd, 2)});
  auto t = NewTable("Types.db");
  t->Open();
  t->Append();
  t->FieldByName("S")->SetAsInteger(-32767);
  EXPECT_THROW(t->FieldByName("S")->SetAsInteger(-32768), EDatabaseError);  // Paradox's "no value"
  EXPECT_THROW(t->FieldByName("S")->SetAsInteger(40000), EDatabaseError);
  t->FieldByName("L")->SetAsString(" 123456 ");
  EXPECT_THROW(t->FieldByName("L")->SetAsString("12x"), EConvertError);
  t->FieldByName("N")->SetAsInteger(7);
  t->FieldByName("A")->SetAsString("abcdefgh");  // cut to the field's length
  t->FieldByName("B")->SetAsString("false");
  EXPECT_THROW(t->FieldByName("B")->SetAsInteger(1), EDatabaseError);
  EXPECT_THROW(t->FieldByName("D")->SetAsBoolean(true), EDatabaseError);
  t->FieldByName("D")->SetAsDateTime(2.75);  // 1 January 1900: the time of day is dropped
  t->FieldByName("T")->SetAsDateTime(2.75);
  t->FieldByName("C")->SetAsFloat(1.239);
  t->Post();
  EXPECT_EQ(t->FieldByName("S")->AsInteger(), -32767);
  EXPECT_EQ(t->FieldByName("L")->AsInteger(), 123456);
  EXPECT_EQ(t->FieldByName("N")->AsFloat(), 7.0);
  EXPECT_EQ(t->FieldByName("A")->AsString(), "abcde");
  EXPECT_FALSE(t->FieldByName("B")->AsBoolean());
  EXPECT_FALSE(t->FieldByName("B")->IsNull());
  EXPECT_EQ(t->FieldByName("D")->AsDateTime(), 2.0);
  EXPECT_EQ(t->FieldByName("D")->AsString(), "1900-01-01");
  EXPECT_EQ(t->FieldByName("T")->AsDateTime(), 2.75);
  EXPECT_EQ(t->FieldByName("T")->AsString(), "1900-01-01 18:00:00");
  EXPECT_EQ(t->FieldByName("C")->AsString(), "1.24");
}

// A shared open takes the table for itself at its first change, so the
// change fails while another process has the table open.
TEST_F(TableTest, ChangesNeedTheTableToThemselves) {
  MakeSystem({{Value::Bytes("a"), Value::Int(1), Value::Null(), Value::Null()}});
  {
    TableHolder reader(dir_ / "System.db", FileLock::Mode::Shared);
    ASSERT_TRUE(reader.holding());
    auto t = NewTable("System.db");
    t->Open();  // shared with the other reader
    t->Edit();
    t->FieldByName("In Use")->SetAsInteger(9);
    EXPECT_THROW(t->Post(), EDBEngineError);
    EXPECT_TRUE(t->Active());
    t->Cancel();
    EXPECT_EQ(t->FieldByName("In Use")->AsInteger(), 1);
  }
  auto t = NewTable("System.db");
  t->Open();
  t->Edit();
  t->FieldByName("In Use")->SetAsInteger(9);
  t->Post();
  // Until it is closed, no one else opens the table.
  auto other = NewTable("System.db");
  EXPECT_THROW(other->Open(), EDBEngineError);
  t->Close();
  other->Open();
  EXPECT_EQ(other->FieldByName("In Use")->AsInteger(), 9);
}

TEST_F(TableTest, DeleteAndNavigation) {
  MakeTable(dir_ / "N.db", {Fld("N", FieldType::Long, 4)}, {{Value::Int(1)}, {Value::Int(2)}, {Value::Int(3)}});
  auto t = NewTable("N.db");
  t->Open();
  EXPECT_TRUE(t->Bof());
  t->Last();
  EXPECT_TRUE(t->Eof());
  EXPECT_EQ(t->FieldByName("N")->AsInteger(), 3);
  t->Next();  // at the end it stays on the last record
  EXPECT_EQ(t->FieldByName("N")->AsInteger(), 3);
  t->Delete();  // the last record: the one before becomes current
  EXPECT_EQ(t->FieldByName("N")->AsInteger(), 2);
  t->First();
  t->Delete();
  EXPECT_EQ(t->FieldByName("N")->AsInteger(), 2);
  t->Delete();
  EXPECT_TRUE(t->IsEmpty());
  EXPECT_TRUE(t->Eof());
  EXPECT_THROW(t->Delete(), EDatabaseError);
  t->Refresh();
  t->Close();
  EXPECT_EQ(engine::Table::Open(dir_ / "N.db", vexo::engine::testing::Opening())->RecordCount(), 0u);
}

TEST_F(TableTest, TableTypesAndNames) {
  MakeTable(dir_ / "Stock.DB", {Fld("N", FieldType::Long, 4)});
  struct Case {
    const char* name;
    TTableType type;
    bool opens;
  } cases[] = {
      {"Stock", ttParadox, true}, {"Stock", ttDefault, true}, {"stock.db", ttDefault, true},
      {"Stock.DB", ttParadox, true}, {"Stock", ttDBase, false}, {"Stock.txt", ttDefault, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = NewTable(c.name);
    t->SetTableType(c.type);
    if (c.opens) {
      EXPECT_NO_THROW(t->Open());
    } else {
      EXPECT_THROW(t->Open(), EDBEngineError);
    }
  }
  auto none = NewTable("");
  EXPECT_THROW(none->Open(), EDatabaseError);
}

TEST_F(TableTest, EncryptedTablesNeedTheSessionsPassword) {
  MakeTable(dir_ / "Secret.db", {Fld("N", FieldType::Long, 4)}, {{Value::Int(42)}}, 0, 1252, "9573");
  auto t = NewTable("Secret.db");
  EXPECT_THROW(t->Open(), EDBEngineError);
  Session->AddPassword("9573");
  t->Open();
  EXPECT_EQ(t->FieldByName("N")->AsInteger(), 42);
  t->Edit();
  t->FieldByName("N")->SetAsInteger(43);
  t->Post();
  t->Close();
  Session->RemovePassword("9573");
  try {
    t->Open();
    ADD_FAILURE() << "opened without the password";
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.Status(), engine::Status::BadPassword);
  }
  Session->AddPassword("9573");
  t->Open();
  EXPECT_EQ(t->FieldByName("N")->AsInteger(), 43);  // still encrypted, and changed
  t->Close();
  Session->RemovePassword("9573");
}

}  // namespace
}  // namespace vexo::vcl
