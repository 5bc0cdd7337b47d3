// The default session: alias parameters, its databases and their open
// datasets as tables open and close, and database handles that outlive the
// tables opened through them.
#include <gtest/gtest.h>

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

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : dir_("[Other]\nPATH=" + other_.path() + "\n") {}
  void SetUp() override {
    Session->Close();
    for (const char* name : {"System.db", "Notes.db"}) MakeTable(dir_ / name, {Fld("N", FieldType::Long, 4)});
    MakeTable(other_.path() + "/Orders.db", {Fld("N", FieldType::Long, 4)}, {{Value::Int(1)}});
  }
  void TearDown() override { Session->Close(); }

  std::unique_ptr<TTable> NewTable(const std::string& db, const std::string& name) {
    auto t = std::make_unique<TTable>(nullptr);
    t->SetDatabaseName(db);
    t->SetTableName(name);
    return t;
  }

  engine::testing::TempDir other_;
  AliasDir dir_;
};

TEST_F(SessionTest, AliasParametersInOrder) {
  TStringList list;
  list.Add("stale");
  Session->GetAliasParams("tamber4db", &list);
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list[0], "PATH=" + dir_.data());
  EXPECT_EQ(list[1], "DEFAULT DRIVER=PARADOX");
  EXPECT_EQ(list[2], "ENABLE BCD=FALSE");
  EXPECT_EQ(list.Values("PATH"), dir_.data());

  TStringList names;
  Session->GetAliasNames(&names);
  EXPECT_EQ(names.Count(), 2);

  try {
    Session->GetAliasParams("Nowhere", &list);
    ADD_FAILURE() << "no error";
  } catch (const EDBEngineError& e) {
    EXPECT_NE(e.Message().find("Nowhere"), std::string::npos) << e.Message();
  }
  auto t = NewTable("Nowhere", "System.db");
  EXPECT_THROW(t->Open(), EDBEngineError);
  EXPECT_EQ(Session->DatabaseCount(), 0);
}

TEST_F(SessionTest, DatabasesAndOpenDatasetsFollowOpensAndCloses) {
  EXPECT_EQ(Session->DatabaseCount(), 0);
  auto system = NewTable("Tamber4db", "System.db");
  auto notes = NewTable("Tamber4db", "Notes.db");
  auto orders = NewTable("Other", "Orders.db");

  system->Open();
  ASSERT_EQ(Session->DatabaseCount(), 1);
  TDatabase* tamber = Session->Databases(0);
  EXPECT_EQ(tamber->DatabaseName(), "Tamber4db");
  EXPECT_TRUE(tamber->Temporary());
  EXPECT_EQ(tamber->Directory(), dir_.data());
  notes->Open();
  orders->Open();
  ASSERT_EQ(Session->DatabaseCount(), 2);
  ASSERT_EQ(tamber->DataSetCount(), 2);
  EXPECT_EQ(tamber->DataSets(0), system.get());  // in the order they opened
  EXPECT_EQ(tamber->DataSets(1), notes.get());
  EXPECT_EQ(Session->Databases(1)->DataSets(0), orders.get());
  EXPECT_EQ(system->DBHandle(), tamber->Handle());

  system->Close();
  ASSERT_EQ(tamber->DataSetCount(), 1);
  EXPECT_EQ(tamber->DataSets(0), notes.get());
  system->Open();
  EXPECT_EQ(tamber->DataSets(1), system.get());

  // Closing every open dataset the way the run does: databases from the
  // last, each dataset as long as the database has one.
  std::vector<TDataSet*> closed;
  for (int i = Session->DatabaseCount() - 1; i >= 0; --i) {
    TDatabase* db = Session->Databases(i);
    while (db->DataSetCount() > 0) {
      closed.push_back(db->DataSets(0));
      db->DataSets(0)->Close();
    }
  }
  EXPECT_EQ(closed, (std::vector<TDataSet*>{orders.get(), notes.get(), system.get()}));
  // The databases stay connected.
  EXPECT_EQ(Session->DatabaseCount(), 2);
  EXPECT_TRUE(tamber->Connected());

  // A freed table leaves its database's list.
  notes->Open();
  EXPECT_EQ(tamber->DataSetCount(), 1);
  notes.reset();
  EXPECT_EQ(tamber->DataSetCount(), 0);
}

TEST_F(SessionTest, DatabaseHandleStaysValidAfterItsTableCloses) {
  auto t = std::make_unique<TTable>(nullptr);
  t->SetDatabaseName("Tamber4db");
  t->SetTableName("System.db");
  t->SetExclusive(true);
  t->Open();
  dbi::hDBICur cur = t->Handle();
  dbi::hDBIObj db = nullptr;
  Check(dbi::DbiGetObjFromObj(cur, dbi::objDATABASE, &db));
  EXPECT_EQ(db, t->DBHandle());
  dbi::CURProps props{};
  Check(dbi::DbiGetCursorProps(cur, &props));
  EXPECT_EQ(props.eShareMode, dbi::dbiOPENEXCL);
  t->Close();
  EXPECT_EQ(t->Handle(), nullptr);
  EXPECT_EQ(t->DBHandle(), nullptr);

  // The cursor is gone, its database is not: the table is free to open
  // exclusively through the old database handle.
  try {
    Check(dbi::DbiGetCursorProps(cur, &props));
    ADD_FAILURE() << "stale cursor accepted";
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), dbi::kDbiInvalidHandle);
  }
  dbi::hDBICur again = nullptr;
  Check(dbi::DbiOpenTable(db, "System.db", nullptr, dbi::dbiOPENEXCL, &again));
  Check(dbi::DbiCloseCursor(&again));
}

TEST_F(SessionTest, CheckCarriesTheEnginesMessage) {
  EXPECT_NO_THROW(Check(dbi::DBIERR_NONE));
  dbi::hDBIDb db = nullptr;
  dbi::DbiResult r = dbi::DbiOpenDatabase("Ghost", &db);
  try {
    Check(r);
    ADD_FAILURE() << "no error";
  } catch (const EDatabaseError& e) {  // an engine error is a database error
    const auto* engine_error = dynamic_cast<const EDBEngineError*>(&e);
    ASSERT_NE(engine_error, nullptr);
    EXPECT_EQ(engine_error->ErrorCode(), dbi::kDbiUnknownDatabase);
    EXPECT_NE(e.Message().find("Ghost"), std::string::npos);
  }
  try {
    Check(dbi::kDbiEof);  // a status without a failed call behind it: its fixed message
    ADD_FAILURE() << "no error";
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.Message(), "At end of table");
  }
}

TEST_F(SessionTest, OpenDatabaseFindsOrMakesOne) {
  TDatabase* a = Session->OpenDatabase("Tamber4db");
  TDatabase* b = Session->OpenDatabase("TAMBER4DB");
  EXPECT_EQ(a, b);
  EXPECT_EQ(Session->DatabaseCount(), 1);
  EXPECT_EQ(b->Directory(), dir_.data());
  Session->CloseDatabase(b);  // connections are kept
  EXPECT_EQ(Session->FindDatabase("tamber4db"), a);
  EXPECT_THROW(Session->OpenDatabase("Ghost"), EDBEngineError);
  EXPECT_EQ(Session->DatabaseCount(), 1);
}

TEST_F(SessionTest, AddIndexChecksItsFieldsBeforeTheEngine) {
  auto t = NewTable("Tamber4db", "System.db");
  t->SetExclusive(true);
  t->Open();
  try {
    t->AddIndex("ByX", "N;X", TIndexOptions{ixCaseInsensitive});
    ADD_FAILURE() << "no error";
  } catch (const EDBEngineError&) {
    ADD_FAILURE() << "the missing field went to the engine";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(e.Message().find("Field 'X' not found"), std::string::npos) << e.Message();
  }
}

}  // namespace
}  // namespace vexo::vcl
