// Restructure through the call surface: a pack of a table named in the
// database, and what a restructure cannot do refused as not available.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "dbi_test_util.h"
#include "engine/dbi/dbi.h"
#include "engine/index/index.h"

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

std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out[e.path().filename().string()] = ReadFile(e.path());
  return out;
}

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
  EXPECT_EQ(engine::VerifyTableFiles(path_), std::vector<std::string>{});
  // The table is closed again: a cursor opens it exclusively.
  hDBICur cur = nullptr;
  ASSERT_EQ(DbiOpenTable(db_, "PACKED", nullptr, dbiOPENEXCL, &cur), DBIERR_NONE);
  DbiCloseCursor(&cur);
}

TEST_F(DbiRestructureTest, WhatCannotBeDoneIsNotAvailable) {
  const auto before = Snapshot(dir_.data());
  CROpType op = crADD;
  SECDesc sec{};
  RINTDesc rint{};
  struct Case {
    const char* name;
    std::function<void(CRTblDesc*)> change;
    const char* save_as;
    const char* keyviol;
    BOOL16 analyze;
  } cases[] = {
      {"an auxiliary password", [&](CRTblDesc* d) { d->iSecRecCount = 1, d->pecrSecOp = &op, d->psecDesc = &sec; },
       nullptr, nullptr, 0},
      {"a new link", [&](CRTblDesc* d) { d->iRintCount = 1, d->pecrRintOp = &op, d->printDesc = &rint; }, nullptr,
       nullptr, 0},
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

}  // namespace
}  // namespace vexo::dbi
