// Restructure through the call surface: a pack of a table named in the
// database, links added, changed and dropped, and what a restructure cannot
// do refused as not available.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <tuple>
#include <vector>

#include "tests/support/dbi_test_util.h"
#include "engine/dbi/dbi.h"
#include "engine/index/index.h"
#include "tests/support/engine_options.h"

namespace vexo::dbi {
namespace {

using engine::FieldType;
using engine::Record;
using engine::Value;
using engine::testing::AliasDir;
using engine::testing::Exclusive;
using engine::testing::Fld;
using engine::testing::MakeTable;
using engine::testing::ReadAll;
using engine::testing::ReadFile;

using engine::testing::Snapshot;

class DbiRestructureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<Record> records;
    for (int i = 0; i < 120; ++i) {
      records.push_back({Value::Int(i), i % 2 ? Value::Bytes(std::string(40 + i * 30, 'a' + i % 26)) : Value::Null()});
    }
    MakeTable(path_, {Fld("Id", FieldType::Long, 4), Fld("Notes", FieldType::Memo, 15)}, records, 1, 1252, "pw");
    auto table = engine::Table::Open(path_, Exclusive("pw"));
    for (uint32_t n = table->RecordCount(); n-- > 0;) {
      if (n % 3 != 0) table->Delete(n);
    }
    want_ = ReadAll(*table);
    table->Close();
    ASSERT_EQ(DbiAddPassword("pw"), DBIERR_NONE);
    ASSERT_EQ(DbiOpenDatabase("Tamber4db", &db_), DBIERR_NONE);
  }
  void TearDown() override { DbiCloseDatabase(&db_); }

  static CRTblDesc Pack(const char* name = "PACKED") {
    CRTblDesc d;
    std::memset(&d, 0, sizeof d);
    std::strcpy(d.szTblName, name);
    d.bPack = 1;
    return d;
  }

  AliasDir dir_;
  const std::string path_ = dir_ / "PACKED.DB";
  std::vector<Record> want_;
  hDBIDb db_ = nullptr;
};

TEST_F(DbiRestructureTest, PacksTheTable) {
  const size_t db_before = ReadFile(path_).size();
  const size_t mb_before = ReadFile(dir_ / "PACKED.MB").size();
  CRTblDesc d = Pack();
  const DbiResult r = DbiDoRestructure(db_, 1, &d, nullptr, nullptr, nullptr, 0);
  ASSERT_EQ(r, DBIERR_NONE) << DbiLastErrorMessage(r);
  EXPECT_LT(ReadFile(path_).size(), db_before);
  EXPECT_LT(ReadFile(dir_ / "PACKED.MB").size(), mb_before);
  auto table = engine::Table::Open(path_, Exclusive("pw"));
  EXPECT_TRUE(table->info().encrypted);
  EXPECT_EQ(ReadAll(*table), want_);
  table->Close();
  EXPECT_EQ(engine::VerifyTableFiles(path_, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  // The table is closed again: a cursor opens it exclusively.
  hDBICur cur = nullptr;
  ASSERT_EQ(DbiOpenTable(db_, "PACKED", nullptr, dbiOPENEXCL, &cur), DBIERR_NONE);
  DbiCloseCursor(&cur);
}

TEST_F(DbiRestructureTest, WhatCannotBeDoneIsNotAvailable) {
  const auto before = Snapshot(dir_.data());
  CROpType op = crADD;
  SECDesc sec{};
  struct Case {
    const char* name;
    std::function<void(CRTblDesc*)> change;
    const char* save_as;
    const char* keyviol;
    BOOL16 analyze;
  } cases[] = {
      {"an auxiliary password", [&](CRTblDesc* d) { d->iSecRecCount = 1, d->pecrSecOp = &op, d->psecDesc = &sec; },
       nullptr, nullptr, 0},
      {"optional parameters", [](CRTblDesc* d) { d->iOptParams = 1; }, nullptr, nullptr, 0},
      {"saved as another table", [](CRTblDesc*) {}, "OTHER", nullptr, 0},
      {"a key violation table", [](CRTblDesc*) {}, nullptr, "KEYVIOL", 0},
      {"analysed only", [](CRTblDesc*) {}, nullptr, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CRTblDesc d = Pack();
    c.change(&d);
    const DbiResult r = DbiDoRestructure(db_, 1, &d, c.save_as, c.keyviol, nullptr, c.analyze);
    EXPECT_EQ(r, kDbiNotImplemented);
    EXPECT_NE(DbiLastErrorMessage(r).find("PACKED"), std::string::npos) << DbiLastErrorMessage(r);
    EXPECT_EQ(Snapshot(dir_.data()), before);
  }
  CRTblDesc two[2] = {Pack(), Pack()};
  EXPECT_EQ(DbiDoRestructure(db_, 2, two, nullptr, nullptr, nullptr, 0), kDbiInvalidParameter);
  EXPECT_EQ(DbiDoRestructure(db_, 1, nullptr, nullptr, nullptr, nullptr, 0), kDbiInvalidParameter);
  EXPECT_EQ(Snapshot(dir_.data()), before);
}

TEST_F(DbiRestructureTest, ALinkIsAddedWithItsIndexChangedAndDroppedByName) {
  auto make = [&](const std::string& name, std::vector<engine::FieldDef> fields, std::vector<Record> records) {
    engine::TableSpec shape;
    shape.level = 5;
    shape.fields = std::move(fields);
    shape.key_field_count = 1;
    auto t = engine::Table::Create(dir_ / name, shape, vexo::engine::testing::Opening());
    for (const auto& r : records) t->Append(r);
    t->Close();
  };
  make("MASTER.DB", {Fld("Code", FieldType::Long, 4)}, {{Value::Int(1)}, {Value::Int(2)}});
  make("DETAIL.DB", {Fld("Id", FieldType::Long, 4), Fld("Code", FieldType::Long, 4)},
       {{Value::Int(1), Value::Int(2)}, {Value::Int(2), Value::Null()}});

  // The index on the link's field comes in the same description.
  IDXDesc index{};
  index.iFldsInKey = 1;
  SetItem(index, &IDXDesc::aiKeyFld, 0, 2);
  index.bMaintained = 1;
  RINTDesc link{};
  std::strcpy(link.szRintName, "ToMaster");
  link.eType = rintDEPENDENT;
  std::strcpy(link.szTblName, "master");
  link.eModOp = rintCASCADE;
  link.iFldCount = 1;
  SetItem(link, &RINTDesc::aiThisTabFld, 0, 2);
  CROpType add = crADD;
  CRTblDesc d{};
  std::strcpy(d.szTblName, "DETAIL");
  d.iRintCount = 1;
  d.pecrRintOp = &add;
  d.printDesc = &link;

  // Refused, naming the cause, nothing written: no index, a master side,
  // a delete rule, no master.
  const auto before = Snapshot(dir_.data());
  const struct {
    const char* name;
    std::function<void(RINTDesc*)> change;
    DbiResult status;
    const char* says;
  } refused[] = {
      {"no index", [](RINTDesc*) {}, kDbiInvalidParameter, "no secondary index"},
      {"added from the master", [](RINTDesc* r) { r->eType = rintMASTER; }, kDbiInvalidParameter, "detail table"},
      {"a delete rule", [](RINTDesc* r) { r->eDelOp = rintCASCADE; }, kDbiInvalidParameter, "restricted"},
      {"no master", [](RINTDesc* r) { std::strcpy(r->szTblName, "NOWHERE"); }, StatusCode(engine::Status::NotFound),
       "NOWHERE"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    RINTDesc r = link;
    c.change(&r);
    d.printDesc = &r;
    const DbiResult result = DbiDoRestructure(db_, 1, &d, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(result, c.status) << DbiLastErrorMessage(result);
    EXPECT_NE(DbiLastErrorMessage(result).find(c.says), std::string::npos) << DbiLastErrorMessage(result);
    EXPECT_EQ(Snapshot(dir_.data()), before);
  }

  CROpType index_add = crADD;
  d.printDesc = &link;
  d.iIdxCount = 1;
  d.pecrIdxOp = &index_add;
  d.pidxDesc = &index;
  ASSERT_EQ(DbiDoRestructure(db_, 1, &d, nullptr, nullptr, nullptr, 0), DBIERR_NONE);
  for (const char* table : {"DETAIL", "MASTER"}) {
    hDBICur cur = nullptr;
    ASSERT_EQ(DbiOpenTable(db_, table, nullptr, dbiOPENSHARED, &cur), DBIERR_NONE);
    RINTDesc seen{};
    ASSERT_EQ(DbiGetRintDesc(cur, 1, &seen), DBIERR_NONE);
    EXPECT_STREQ(seen.szRintName, "ToMaster");
    EXPECT_EQ(+seen.eType, std::string(table) == "DETAIL" ? rintDEPENDENT : rintMASTER);
    EXPECT_EQ(+seen.eModOp, rintCASCADE);
    DbiCloseCursor(&cur);
  }

  // Changed: written anew on both sides with the restrict rule.
  CROpType change = crMODIFY;
  link.eModOp = rintRESTRICT;
  std::strcpy(link.szRintName, "TOMASTER");
  d.iIdxCount = 0;
  d.pecrRintOp = &change;
  ASSERT_EQ(DbiDoRestructure(db_, 1, &d, nullptr, nullptr, nullptr, 0), DBIERR_NONE);
  for (const char* table : {"DETAIL", "MASTER"}) {
    hDBICur cur = nullptr;
    ASSERT_EQ(DbiOpenTable(db_, table, nullptr, dbiOPENSHARED, &cur), DBIERR_NONE);
    CURProps props{};
    ASSERT_EQ(DbiGetCursorProps(cur, &props), DBIERR_NONE);
    EXPECT_EQ(props.iRefIntChecks, 1);
    RINTDesc seen{};
    ASSERT_EQ(DbiGetRintDesc(cur, 1, &seen), DBIERR_NONE);
    EXPECT_STREQ(seen.szRintName, "TOMASTER");
    EXPECT_EQ(+seen.eModOp, rintRESTRICT);
    DbiCloseCursor(&cur);
  }

  RINTDesc gone{};
  std::strcpy(gone.szRintName, "toMaster");
  gone.eType = rintDEPENDENT;
  CROpType drop = crDROP;
  CRTblDesc d2{};
  std::strcpy(d2.szTblName, "DETAIL");
  d2.iRintCount = 1;
  d2.pecrRintOp = &drop;
  d2.printDesc = &gone;
  ASSERT_EQ(DbiDoRestructure(db_, 1, &d2, nullptr, nullptr, nullptr, 0), DBIERR_NONE);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "DETAIL.VAL"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "MASTER.VAL"));
}

TEST_F(DbiRestructureTest, ATableHeldElsewhereIsBusy) {
  const auto before = Snapshot(dir_.data());
  engine::testing::TableHolder holder(path_, platform::FileLock::Mode::Shared, "pw");
  ASSERT_TRUE(holder.holding());
  CRTblDesc d = Pack();
  const DbiResult r = DbiDoRestructure(db_, 1, &d, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(r, StatusCode(engine::Status::Busy)) << DbiLastErrorMessage(r);
  holder.Release();
  EXPECT_EQ(Snapshot(dir_.data()), before);
}

TEST_F(DbiRestructureTest, AMissingTableIsNotFound) {
  CRTblDesc d = Pack("NOSUCH");
  EXPECT_EQ(DbiDoRestructure(db_, 1, &d, nullptr, nullptr, nullptr, 0), StatusCode(engine::Status::NotFound));
}


// ---- A whole table description, as a restructure component hands it over --

// What a component loads of a table: the physical field descriptors, the
// indexes and the validity checks, every entry with crNOOP.
struct Description {
  CURProps props{};
  std::vector<FLDDesc> fields;
  std::vector<CROpType> field_ops;
  std::vector<IDXDesc> indexes;
  std::vector<CROpType> index_ops;
  std::vector<VCHKDesc> checks;
  std::vector<CROpType> check_ops;
  std::vector<RINTDesc> links;
  std::vector<CROpType> link_ops;
};

Description Load(hDBIDb db, const char* name) {
  Description d;
  hDBICur cur = nullptr;
  EXPECT_EQ(DbiOpenTable(db, name, nullptr, dbiOPENSHARED, &cur), DBIERR_NONE);
  EXPECT_EQ(DbiSetProp(cur, curXLTMODE, xltNONE), DBIERR_NONE);
  EXPECT_EQ(DbiGetCursorProps(cur, &d.props), DBIERR_NONE);
  d.fields.resize(d.props.iFields);
  EXPECT_EQ(DbiGetFieldDescs(cur, d.fields.data()), DBIERR_NONE);
  d.indexes.resize(d.props.iIndexes);
  if (!d.indexes.empty()) { EXPECT_EQ(DbiGetIndexDescs(cur, d.indexes.data()), DBIERR_NONE); }
  d.checks.resize(d.props.iValChecks);
  for (uint16_t i = 0; i < d.props.iValChecks; ++i) EXPECT_EQ(DbiGetVchkDesc(cur, i + 1, &d.checks[i]), DBIERR_NONE);
  d.links.resize(d.props.iRefIntChecks);
  for (uint16_t i = 0; i < d.props.iRefIntChecks; ++i) EXPECT_EQ(DbiGetRintDesc(cur, i + 1, &d.links[i]), DBIERR_NONE);
  DbiCloseCursor(&cur);
  d.field_ops.assign(d.fields.size(), crNOOP);
  d.index_ops.assign(d.indexes.size(), crNOOP);
  d.check_ops.assign(d.checks.size(), crNOOP);
  d.link_ops.assign(d.links.size(), crNOOP);
  return d;
}

FLDDesc NewField(const char* name, uint16_t type, int16_t units1 = 0, int16_t units2 = 0) {
  FLDDesc f{};
  std::strcpy(f.szName, name);
  f.iFldType = type;
  f.iUnits1 = units1;
  f.iUnits2 = units2;
  return f;
}

DbiResult Apply(hDBIDb db, const char* name, Description& d) {
  CRTblDesc t;
  std::memset(&t, 0, sizeof t);
  std::strcpy(t.szTblName, name);
  t.bProtected = d.props.bProtected;
  t.bPack = kTrue16;
  t.iFldCount = static_cast<uint16_t>(d.fields.size());
  t.pecrFldOp = d.field_ops.data();
  t.pfldDesc = d.fields.data();
  t.iIdxCount = static_cast<uint16_t>(d.indexes.size());
  t.pecrIdxOp = d.index_ops.data();
  t.pidxDesc = d.indexes.data();
  t.iValChkCount = static_cast<uint16_t>(d.checks.size());
  t.pecrValChkOp = d.check_ops.data();
  t.pvchkDesc = d.checks.data();
  t.iRintCount = static_cast<uint16_t>(d.links.size());
  t.pecrRintOp = d.link_ops.data();
  t.printDesc = d.links.data();
  return DbiDoRestructure(db, 1, &t, nullptr, nullptr, nullptr, kFalse16);
}

class DbiFullRestructureTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(DbiOpenDatabase("Tamber4db", &db_), DBIERR_NONE); }
  void TearDown() override { DbiCloseDatabase(&db_); }
  std::string Copy(const std::string& sample) { return engine::testing::CopySample(sample, dir_.data()); }

  AliasDir dir_;
  hDBIDb db_ = nullptr;
};

TEST_F(DbiFullRestructureTest, AnAddedFieldKeepsTheKeyChecksLinksAndRecords) {
  const std::string path = Copy("joins/C.DB");
  const std::vector<Record> before = ReadAll(*engine::Table::Open(path, vexo::engine::testing::Opening()));
  Description d = Load(db_, "C.DB");
  ASSERT_EQ(d.checks.size(), 2u);
  ASSERT_EQ(d.links.size(), 2u);
  // The road of a data level upgrade: a new last field, the primary key
  // declared again on the same first field.
  d.fields.push_back(NewField("Done", fldPDXBOOL));
  d.field_ops.push_back(crADD);
  for (size_t i = 0; i < d.indexes.size(); ++i) {
    if (d.indexes[i].bPrimary) d.index_ops[i] = crMODIFY;
  }
  const DbiResult r = Apply(db_, "C.DB", d);
  ASSERT_EQ(r, DBIERR_NONE) << DbiLastErrorMessage(r);

  Description after = Load(db_, "C.DB");
  ASSERT_EQ(after.fields.size(), 4u);
  EXPECT_EQ(+after.fields[3].iFldType, fldPDXBOOL);
  EXPECT_STREQ(after.fields[3].szName, "Done");
  ASSERT_EQ(after.indexes.size(), d.indexes.size());
  for (size_t i = 0; i < d.indexes.size(); ++i) {
    EXPECT_EQ(std::memcmp(&after.indexes[i], &d.indexes[i], sizeof(IDXDesc)), 0) << "index " << i;
  }
  ASSERT_EQ(after.checks.size(), d.checks.size());
  for (size_t i = 0; i < d.checks.size(); ++i) {
    EXPECT_EQ(std::memcmp(&after.checks[i], &d.checks[i], sizeof(VCHKDesc)), 0) << "check " << i;
  }
  ASSERT_EQ(after.links.size(), d.links.size());
  for (size_t i = 0; i < d.links.size(); ++i) {
    EXPECT_EQ(std::memcmp(&after.links[i], &d.links[i], sizeof(RINTDesc)), 0) << "link " << i;
  }
  auto table = engine::Table::Open(path, vexo::engine::testing::Opening());
  for (uint32_t i = 0; i < table->RecordCount(); ++i) {
    Record want = before[i];
    want.push_back(Value::Null());
    EXPECT_EQ(table->ReadRecord(i), want);
  }
  EXPECT_EQ(engine::VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
}

TEST_F(DbiFullRestructureTest, AFieldTheLevelCannotHoldIsRefused) {
  Copy("db/AREACODE.DB");
  const auto before = Snapshot(dir_.data());
  Description d = Load(db_, "AREACODE.DB");
  ASSERT_EQ(d.props.iTblLevel, 4);
  d.fields.push_back(NewField("Done", fldPDXBOOL));
  d.field_ops.push_back(crADD);
  const DbiResult r = Apply(db_, "AREACODE.DB", d);
  EXPECT_EQ(r, kDbiInvalidParameter);
  EXPECT_NE(DbiLastErrorMessage(r).find("level"), std::string::npos) << DbiLastErrorMessage(r);
  EXPECT_EQ(Snapshot(dir_.data()), before);
}

TEST_F(DbiFullRestructureTest, ChecksAddedChangedAndDropped) {
  engine::TableSpec design;
  design.level = 5;
  design.fields = {Fld("Id", FieldType::Long, 4), Fld("Qty", FieldType::Long, 4)};
  design.key_field_count = 1;
  {
    auto table = engine::Table::Create(dir_ / "ITEMS.DB", design, vexo::engine::testing::Opening());
    table->Append({Value::Int(1), Value::Int(5)});
    table->Append({Value::Int(2), Value::Int(7)});
    table->Close();
  }
  MakeTable(dir_ / "LEVEL7.DB", {Fld("Id", FieldType::Long, 4), Fld("Qty", FieldType::Long, 4)});
  Description d = Load(db_, "ITEMS.DB");
  ASSERT_TRUE(d.checks.empty());
  VCHKDesc qty{};
  qty.iFldNum = 2;
  qty.bRequired = kTrue16;
  qty.bHasMinVal = 1;
  const int32_t min = -3, max = 900;
  std::memcpy(qty.aMinVal, &min, 4);
  qty.bHasMaxVal = 1;
  std::memcpy(qty.aMaxVal, &max, 4);
  std::strcpy(qty.szPict, "###");
  d.checks.push_back(qty);
  d.check_ops.push_back(crADD);
  DbiResult r = Apply(db_, "ITEMS.DB", d);
  ASSERT_EQ(r, DBIERR_NONE) << DbiLastErrorMessage(r);
  d = Load(db_, "ITEMS.DB");
  ASSERT_EQ(d.checks.size(), 1u);
  EXPECT_EQ(std::memcmp(&d.checks[0], &qty, sizeof qty), 0);
  EXPECT_EQ(+d.fields[1].efldvVchk, fldvHASCHECKS);

  // Emptied, as a component's DeleteValCheck leaves it: the check goes.
  const uint16_t field = d.checks[0].iFldNum;
  std::memset(&d.checks[0], 0, sizeof(VCHKDesc));
  d.checks[0].iFldNum = field;
  d.check_ops[0] = crMODIFY;
  r = Apply(db_, "ITEMS.DB", d);
  ASSERT_EQ(r, DBIERR_NONE) << DbiLastErrorMessage(r);
  EXPECT_TRUE(Load(db_, "ITEMS.DB").checks.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ITEMS.VAL"));

  // Today's date as a default: how a .VAL keeps it is not known.
  d = Load(db_, "ITEMS.DB");
  VCHKDesc today{};
  today.iFldNum = 2;
  today.bHasDefVal = 2;
  d.checks.push_back(today);
  d.check_ops.push_back(crADD);
  EXPECT_EQ(Apply(db_, "ITEMS.DB", d), kDbiNotImplemented);

  // A level 7 table's .VAL is of a layout not known here: no check is written.
  Description seven = Load(db_, "LEVEL7.DB");
  seven.checks.push_back(qty);
  seven.check_ops.push_back(crADD);
  const DbiResult level7 = Apply(db_, "LEVEL7.DB", seven);
  EXPECT_EQ(level7, kDbiUnsupported);
  EXPECT_NE(DbiLastErrorMessage(level7).find("level 7"), std::string::npos) << DbiLastErrorMessage(level7);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "LEVEL7.VAL"));
}

TEST_F(DbiFullRestructureTest, PrimaryKeyAddedOnThreeFieldsAndDropped) {
  std::vector<Record> records;
  for (int i = 0; i < 30; ++i) {
    records.push_back({Value::Int(i % 2), Value::Int(i % 5), Value::Int(100 - i), Value::Bytes("r")});
  }
  MakeTable(dir_ / "UNKEYED.DB",
            {Fld("A", FieldType::Short, 2), Fld("B", FieldType::Short, 2), Fld("C", FieldType::Long, 4),
             Fld("D", FieldType::Alpha, 3)},
            records);
  Description d = Load(db_, "UNKEYED.DB");
  ASSERT_TRUE(d.indexes.empty());
  IDXDesc primary{};
  primary.bPrimary = primary.bUnique = primary.bMaintained = kTrue16;
  primary.iFldsInKey = 3;
  for (uint16_t k = 0; k < 3; ++k) SetItem(primary, &IDXDesc::aiKeyFld, k, k + 1);
  d.indexes.push_back(primary);
  d.index_ops.push_back(crADD);
  DbiResult r = Apply(db_, "UNKEYED.DB", d);
  ASSERT_EQ(r, DBIERR_NONE) << DbiLastErrorMessage(r);
  d = Load(db_, "UNKEYED.DB");
  ASSERT_EQ(d.indexes.size(), 1u);
  EXPECT_EQ(+d.indexes[0].iFldsInKey, 3);
  EXPECT_EQ(d.props.bIndexed, kTrue16);
  const std::vector<Record> keyed =
      ReadAll(*engine::Table::Open(dir_ / "UNKEYED.DB", vexo::engine::testing::Opening()));
  for (size_t i = 1; i < keyed.size(); ++i) {
    EXPECT_LT(std::tie(keyed[i - 1][0].i, keyed[i - 1][1].i, keyed[i - 1][2].i),
              std::tie(keyed[i][0].i, keyed[i][1].i, keyed[i][2].i));
  }

  d.index_ops[0] = crDROP;
  r = Apply(db_, "UNKEYED.DB", d);
  ASSERT_EQ(r, DBIERR_NONE) << DbiLastErrorMessage(r);
  EXPECT_TRUE(Load(db_, "UNKEYED.DB").indexes.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "UNKEYED.PX"));
}

TEST_F(DbiFullRestructureTest, MasterPasswordChanged) {
  MakeTable(dir_ / "LOCKED.DB", {Fld("Id", FieldType::Long, 4)}, {{Value::Int(1)}}, 0, 1252, "old");
  ASSERT_EQ(DbiAddPassword("old"), DBIERR_NONE);
  Description d = Load(db_, "LOCKED.DB");
  ASSERT_EQ(d.props.bProtected, kTrue16);
  CRTblDesc t;
  std::memset(&t, 0, sizeof t);
  std::strcpy(t.szTblName, "LOCKED.DB");
  t.bProtected = kTrue16;
  std::strcpy(t.szPassword, "new");
  t.iFldCount = static_cast<uint16_t>(d.fields.size());
  t.pecrFldOp = d.field_ops.data();
  t.pfldDesc = d.fields.data();
  const DbiResult r = DbiDoRestructure(db_, 1, &t, nullptr, nullptr, nullptr, kFalse16);
  ASSERT_EQ(r, DBIERR_NONE) << DbiLastErrorMessage(r);
  EXPECT_THROW(engine::Table::Open(dir_ / "LOCKED.DB", Exclusive("old")), engine::EngineError);
  EXPECT_EQ(ReadAll(*engine::Table::Open(dir_ / "LOCKED.DB", Exclusive("new"))),
            (std::vector<Record>{{Value::Int(1)}}));
}

TEST_F(DbiFullRestructureTest, AddIndexTakesEachKeyFieldsOrderWhereTheLevelAllows) {
  struct Case {
    int level;
    BOOL16 flags[2];
    DbiResult want;
    std::vector<bool> per_field;  // as read back
    bool descending;
  } cases[] = {
      {7, {kTrue16, kFalse16}, DBIERR_NONE, {true, false}, true},
      {7, {kFalse16, kTrue16}, DBIERR_NONE, {false, true}, true},
      {7, {kTrue16, kTrue16}, DBIERR_NONE, {}, true},
      {5, {kTrue16, kTrue16}, DBIERR_NONE, {}, true},
      {5, {kTrue16, kFalse16}, kDbiInvalidParameter, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level) + " flags " + std::to_string(c.flags[0] != 0) +
                 std::to_string(c.flags[1] != 0));
    engine::TableSpec design;
    design.level = c.level;
    design.fields = {Fld("A", FieldType::Short, 2), Fld("B", FieldType::Alpha, 4)};
    {
      auto table = engine::Table::Create(dir_ / "ORDERED.DB", design, vexo::engine::testing::Opening());
      for (int i = 0; i < 12; ++i) table->Append({Value::Int(i % 3), Value::Bytes(std::string(1, 'a' + i % 4))});
      table->Close();
    }
    hDBICur cur = nullptr;
    ASSERT_EQ(DbiOpenTable(db_, "ORDERED.DB", nullptr, dbiOPENEXCL, &cur), DBIERR_NONE);
    IDXDesc idx{};
    std::strcpy(idx.szName, "Mixed");
    idx.iFldsInKey = 2;
    SetItem(idx, &IDXDesc::aiKeyFld, 0, 1);
    SetItem(idx, &IDXDesc::aiKeyFld, 1, 2);
    idx.bMaintained = kTrue16;
    SetItem(idx, &IDXDesc::abDescending, 0, c.flags[0]);
    SetItem(idx, &IDXDesc::abDescending, 1, c.flags[1]);
    const DbiResult r = DbiAddIndex(db_, cur, nullptr, nullptr, &idx, nullptr);
    EXPECT_EQ(r, c.want) << DbiLastErrorMessage(r);
    DbiCloseCursor(&cur);
    if (c.want == DBIERR_NONE) {
      const auto defs = engine::ReadIndexDefs(dir_ / "ORDERED.DB", vexo::engine::testing::RealEnv());
      ASSERT_EQ(defs.size(), 1u);
      EXPECT_EQ(defs[0].descending, c.descending);
      EXPECT_EQ(defs[0].descending_fields, c.per_field);
      EXPECT_EQ(engine::VerifyTableFiles(dir_ / "ORDERED.DB", vexo::engine::testing::RealOptions()),
                std::vector<std::string>{});
    }
    for (const auto& e : std::filesystem::directory_iterator(dir_.data())) std::filesystem::remove(e.path());
  }
}

}  // namespace
}  // namespace vexo::dbi
