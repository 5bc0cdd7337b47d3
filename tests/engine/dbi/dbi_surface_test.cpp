// The engine's call surface on real tables: aliases, cursors, descriptions,
// translate mode, language drivers, handles and locks.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "tests/support/dbi_test_util.h"
#include "engine/dbi/alias.h"
#include "engine/format/codepage.h"
#include "engine/dbi/dbi.h"
#include "platform/system.h"

namespace vexo::dbi {
namespace {

using engine::FieldType;
using engine::Record;
using engine::Value;
using engine::testing::AliasDir;
using engine::testing::CopySample;
using engine::testing::Fld;
using engine::testing::MakeTable;
using engine::testing::TableHolder;
using platform::FileLock;

class DbiTest : public ::testing::Test {
 protected:
  hDBIDb OpenDb() {
    hDBIDb db = nullptr;
    EXPECT_EQ(DbiOpenDatabase("Tamber4db", &db), DBIERR_NONE);
    return db;
  }
  hDBICur OpenTable(hDBIDb db, const std::string& name, DBIShareMode mode = dbiOPENSHARED) {
    hDBICur cur = nullptr;
    DbiResult r = DbiOpenTable(db, name.c_str(), nullptr, mode, &cur);
    EXPECT_EQ(r, DBIERR_NONE) << DbiLastErrorMessage(r);
    return cur;
  }
  AliasDir dir_;
};

TEST_F(DbiTest, AliasParametersKeepFileOrderAndUnknownAliasIsNamed) {
  engine::testing::WriteFile(dir_.config() + "/engine.cfg",
                             "[Other]\nPATH=C:\\X\n\n[tamber4DB]\nPATH=/srv/d\nDEFAULT DRIVER=PARADOX\n"
                             "ENABLE BCD=FALSE\nLANGDRIVER=\n");
  engine::Alias a = engine::LookupAlias("Tamber4db");
  ASSERT_EQ(a.params.size(), 4u);
  EXPECT_EQ(a.params[0], std::make_pair(std::string("PATH"), std::string("/srv/d")));
  EXPECT_EQ(a.params[1].first, "DEFAULT DRIVER");
  EXPECT_EQ(a.params[2], std::make_pair(std::string("ENABLE BCD"), std::string("FALSE")));
  EXPECT_EQ(a.params[3].second, "");
  EXPECT_EQ(a.Path(), "/srv/d");

  hDBIDb db = nullptr;
  DbiResult r = DbiOpenDatabase("NoSuchAlias", &db);
  EXPECT_EQ(r, kDbiUnknownDatabase);
  EXPECT_EQ(db, nullptr);
  EXPECT_NE(DbiLastErrorMessage(r).find("NoSuchAlias"), std::string::npos) << DbiLastErrorMessage(r);

  std::filesystem::remove(dir_.config() + "/engine.cfg");
  EXPECT_EQ(DbiOpenDatabase("Tamber4db", &db), kDbiUnknownDatabase);
}

// Each sample opens and reports what its header says.
struct SampleCase {
  const char* file;
  uint16_t fields;
  uint16_t level;
  uint16_t code_page;
  uint16_t indexes;
  bool keyed;
};

TEST_F(DbiTest, CursorPropertiesOfSampleTables) {
  const SampleCase cases[] = {
      {"db/CUSTOMER.DB", 10, 7, 1252, 2, true},   // primary + CUSTOMER.X06
      {"db/AREACODES.DB", 3, 7, 1252, 2, true},   // primary + AREACODES.XG0
      {"joins/C.DB", 3, 5, 1252, 3, true},        // primary + C.X02, C.X03
      {"fields/logical.db", 1, 5, 1252, 0, false},
      {"db/ROMAN8.db", 1, 4, engine::kCodePageRoman8, 0, false},
      {"joins/multiple.db", 4, 5, 850, 3, true},
  };
  hDBIDb db = OpenDb();
  for (const SampleCase& c : cases) {
    SCOPED_TRACE(c.file);
    std::string name = std::filesystem::path(CopySample(c.file, dir_.data())).filename().string();
    hDBICur cur = OpenTable(db, name);
    ASSERT_NE(cur, nullptr);
    CURProps p{};
    ASSERT_EQ(DbiGetCursorProps(cur, &p), DBIERR_NONE);
    EXPECT_STREQ(p.szTableType, "PARADOX");
    EXPECT_STREQ(p.szName, name.c_str());
    EXPECT_EQ(p.iFields, c.fields);
    EXPECT_EQ(p.iTblLevel, c.level);
    EXPECT_EQ(p.iCodePage, c.code_page);
    EXPECT_EQ(p.iIndexes, c.indexes);
    EXPECT_EQ(p.bIndexed != 0, c.keyed);
    EXPECT_EQ(p.bProtected, 0);
    EXPECT_EQ(p.eShareMode, dbiOPENSHARED);
    EXPECT_EQ(p.exltMode, xltFIELD);

    std::vector<IDXDesc> idx(p.iIndexes);
    ASSERT_EQ(DbiGetIndexDescs(cur, idx.data()), DBIERR_NONE);
    IDXDesc current{};
    ASSERT_EQ(DbiGetIndexDesc(cur, 0, &current), DBIERR_NONE);
    if (c.keyed) {
      EXPECT_EQ(+idx[0].bPrimary, kTrue16);
      EXPECT_EQ(+idx[0].iFldsInKey, 1);
      EXPECT_EQ(+ItemOf(idx[0], &IDXDesc::aiKeyFld, 0), 1);
      EXPECT_EQ(+current.bPrimary, kTrue16);  // a keyed table is read in key order
    } else {
      EXPECT_EQ(+current.bPrimary, 0);
      EXPECT_EQ(+current.iFldsInKey, 0);
    }
    for (uint16_t i = 1; i <= p.iIndexes; ++i) {
      IDXDesc one{};
      ASSERT_EQ(DbiGetIndexDesc(cur, i, &one), DBIERR_NONE);
      EXPECT_EQ(std::memcmp(&one, &idx[i - 1], sizeof one), 0);
    }
    IDXDesc beyond{};
    EXPECT_EQ(DbiGetIndexDesc(cur, static_cast<uint16_t>(p.iIndexes + 1), &beyond), kDbiNoIndex);
    EXPECT_EQ(DbiCloseCursor(&cur), DBIERR_NONE);
    EXPECT_EQ(cur, nullptr);
  }
}

TEST_F(DbiTest, SecondaryIndexDescriptions) {
  CopySample("joins/C.DB", dir_.data());
  CopySample("db/AREACODES.DB", dir_.data());
  hDBIDb db = OpenDb();
  hDBICur c = OpenTable(db, "C.DB");
  IDXDesc idx[3];
  ASSERT_EQ(DbiGetIndexDescs(c, idx), DBIERR_NONE);
  // C.X02 and C.X03: single-field indexes that carry their field's name and number.
  EXPECT_STREQ(idx[1].szName, "A");
  EXPECT_EQ(+idx[1].iIndexId, 2);
  EXPECT_EQ(+ItemOf(idx[1], &IDXDesc::aiKeyFld, 0), 2);
  EXPECT_EQ(+idx[1].bMaintained, kTrue16);
  EXPECT_STREQ(idx[2].szName, "B");
  EXPECT_EQ(+ItemOf(idx[2], &IDXDesc::aiKeyFld, 0), 3);

  hDBICur a = OpenTable(db, "AREACODES.DB");
  IDXDesc aidx[2];
  ASSERT_EQ(DbiGetIndexDescs(a, aidx), DBIERR_NONE);
  EXPECT_EQ(+aidx[1].bPrimary, 0);
  EXPECT_GE(+aidx[1].iIndexId, 256);
  EXPECT_GE(+aidx[1].iFldsInKey, 1);
  EXPECT_NE(+aidx[1].szName[0], '\0');
}

TEST_F(DbiTest, FieldDescriptionsFollowTheTranslateMode) {
  CopySample("db/CUSTOMER.DB", dir_.data());
  hDBIDb db = OpenDb();
  hDBICur cur = OpenTable(db, "CUSTOMER.DB");
  FLDDesc f[10];
  ASSERT_EQ(DbiGetFieldDescs(cur, f), DBIERR_NONE);
  // Translated: logical types.
  EXPECT_EQ(+f[0].iFldNum, 1);
  EXPECT_STREQ(f[0].szName, "CustNo");
  EXPECT_EQ(+f[0].iFldType, fldINT32);
  EXPECT_EQ(+f[0].iSubType, fstAUTOINC);
  EXPECT_EQ(+f[1].iFldType, fldZSTRING);
  EXPECT_EQ(+f[1].iUnits1, 51);
  EXPECT_EQ(+f[8].iFldType, fldBLOB);
  EXPECT_EQ(+f[8].iSubType, fstMEMO);
  EXPECT_EQ(+f[9].iFldType, fldDATE);

  ASSERT_EQ(DbiSetProp(cur, curXLTMODE, xltNONE), DBIERR_NONE);
  CURProps p{};
  ASSERT_EQ(DbiGetCursorProps(cur, &p), DBIERR_NONE);
  EXPECT_EQ(p.exltMode, xltNONE);
  EXPECT_EQ(p.iRecSize, 394);
  ASSERT_EQ(DbiGetFieldDescs(cur, f), DBIERR_NONE);
  // Physical: the Paradox type codes, no subtypes, record offsets.
  const uint16_t physical[10] = {fldPDXAUTOINC, fldPDXCHAR, fldPDXCHAR, fldPDXCHAR, fldPDXCHAR,
                                 fldPDXCHAR, fldPDXCHAR, fldPDXCHAR, fldPDXMEMO, fldPDXDATE};
  uint16_t offset = 0;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(+f[i].iFldType, physical[i]) << i;
    EXPECT_EQ(+f[i].iSubType, 0) << i;
    EXPECT_EQ(+f[i].iOffset, offset) << i;
    offset = static_cast<uint16_t>(offset + f[i].iLen);
  }
  EXPECT_EQ(offset, 394);
  EXPECT_EQ(+f[8].iUnits1, 110);  // a memo's units: its size as declared

  EXPECT_EQ(DbiSetProp(cur, 0x12345, 0), kDbiUnknownProperty);
  EXPECT_EQ(DbiSetProp(cur, curXLTMODE, 7), kDbiInvalidParameter);
  EXPECT_EQ(DbiSetProp(db, curXLTMODE, xltNONE), kDbiUnknownProperty);
}

// A table in code page 437 whose field name holds "ç" (0x87 there, 0xE7 in
// Windows-1252): names are native with xltNONE, ANSI otherwise, and the
// language driver converts both ways.
TEST_F(DbiTest, NativeAndAnsiNamesOnANonAnsiTable) {
  const std::string native = "Pre\x87o";
  const std::string ansi = "Pre\xE7o";
  MakeTable(dir_ / "Prices.db", {Fld(native, FieldType::Alpha, 10), Fld("Box\xB3", FieldType::Short, 2)}, {}, 0, 437);
  hDBIDb db = OpenDb();
  hDBICur cur = OpenTable(db, "Prices.db");
  FLDDesc f[2];
  ASSERT_EQ(DbiGetFieldDescs(cur, f), DBIERR_NONE);
  EXPECT_EQ(std::string(f[0].szName), ansi);
  ASSERT_EQ(DbiSetProp(cur, curXLTMODE, xltNONE), DBIERR_NONE);
  ASSERT_EQ(DbiGetFieldDescs(cur, f), DBIERR_NONE);
  EXPECT_EQ(std::string(f[0].szName), native);

  void* ld = nullptr;
  ASSERT_EQ(DbiGetLdObj(cur, &ld), DBIERR_NONE);
  ASSERT_NE(ld, nullptr);
  char out[32] = {};
  BOOL16 loss = 0xAAAA;
  ASSERT_EQ(DbiNativeToAnsi(ld, out, f[0].szName, static_cast<uint32_t>(native.size()), &loss), DBIERR_NONE);
  EXPECT_EQ(std::string(out, native.size()), ansi);
  EXPECT_EQ(loss, kFalse16);
  char back[32] = {};
  ASSERT_EQ(DbiAnsiToNative(ld, back, out, 0, &loss), DBIERR_NONE);  // 0: up to the zero
  EXPECT_EQ(std::string(back), native);

  // The box-drawing line of code page 437 has no Windows-1252 equal.
  ASSERT_EQ(DbiNativeToAnsi(ld, out, f[1].szName, 4, &loss), DBIERR_NONE);
  EXPECT_EQ(std::string(out, 3), "Box");
  EXPECT_EQ(loss, kTrue16);

  // The same object comes back for the same code page; a made-up one is refused.
  void* again = nullptr;
  ASSERT_EQ(DbiGetLdObj(cur, &again), DBIERR_NONE);
  EXPECT_EQ(again, ld);
  int bogus = 0;
  EXPECT_EQ(DbiNativeToAnsi(&bogus, out, "x", 1, nullptr), kDbiInvalidHandle);
}

TEST_F(DbiTest, Roman8TableTextComesOutInAnsi) {
  CopySample("db/ROMAN8.db", dir_.data());
  hDBIDb db = OpenDb();
  hDBICur cur = OpenTable(db, "ROMAN8.db");
  engine::TableCursor* table = static_cast<engine::TableCursor*>(engine::Session::Default().FindCursor(engine::IdOf(cur)));
  ASSERT_TRUE(table->Next());
  std::string native = table->Field(1).s;
  ASSERT_FALSE(native.empty());
  void* ld = nullptr;
  ASSERT_EQ(DbiGetLdObj(cur, &ld), DBIERR_NONE);
  std::string ansi(native.size(), '\0');
  ASSERT_EQ(DbiNativeToAnsi(ld, ansi.data(), native.data(), static_cast<uint32_t>(native.size()), nullptr), DBIERR_NONE);
  EXPECT_EQ(ansi, engine::NativeToAnsi(native, engine::kCodePageRoman8));
  EXPECT_NE(ansi, native);  // Roman-8 and Windows-1252 place these letters apart
}

TEST_F(DbiTest, ValidityChecksAndConstraintsOutOfRange) {
  CopySample("fields/logical.db", dir_.data());
  hDBIDb db = OpenDb();
  hDBICur cur = OpenTable(db, "logical.db");
  CURProps p{};
  ASSERT_EQ(DbiGetCursorProps(cur, &p), DBIERR_NONE);
  VCHKDesc v{};
  EXPECT_EQ(DbiGetVchkDesc(cur, 0, &v), kDbiOutOfRange);
  EXPECT_EQ(DbiGetVchkDesc(cur, static_cast<uint16_t>(p.iValChecks + 1), &v), kDbiOutOfRange);
  RINTDesc r{};
  EXPECT_EQ(DbiGetRintDesc(cur, static_cast<uint16_t>(p.iRefIntChecks + 1), &r), kDbiOutOfRange);
  EXPECT_EQ(DbiGetVchkDesc(cur, 1, nullptr), kDbiInvalidParameter);
}

TEST_F(DbiTest, SecurityListEndsWithANonZeroStatus) {
  CopySample("db/CUSTOMER.DB", dir_.data());
  hDBIDb db = OpenDb();
  hDBICur table = OpenTable(db, "CUSTOMER.DB", dbiOPENEXCL);  // the list reads through the open cursor
  hDBICur list = nullptr;
  ASSERT_EQ(DbiOpenSecurityList(db, "CUSTOMER.DB", nullptr, &list), DBIERR_NONE);
  CURProps p{};
  ASSERT_EQ(DbiGetCursorProps(list, &p), DBIERR_NONE);
  EXPECT_EQ(p.iRecSize, sizeof(SECDesc));
  ASSERT_EQ(DbiSetToBegin(list), DBIERR_NONE);
  SECDesc sec{};
  EXPECT_EQ(DbiGetNextRecord(list, dbiNOLOCK, &sec, nullptr), kDbiEof);
  EXPECT_EQ(DbiCloseCursor(&list), DBIERR_NONE);
  EXPECT_EQ(DbiCloseCursor(&table), DBIERR_NONE);

  // Without a cursor of our own on it, the list opens the table itself.
  ASSERT_EQ(DbiOpenSecurityList(db, "CUSTOMER", nullptr, &list), DBIERR_NONE);
  EXPECT_EQ(DbiCloseCursor(&list), DBIERR_NONE);
  EXPECT_EQ(DbiOpenSecurityList(db, "Missing.db", nullptr, &list), static_cast<DbiResult>(engine::Status::NotFound));
}

TEST_F(DbiTest, TableCursorWalksTheRecords) {
  MakeTable(dir_ / "Three.db", {Fld("N", FieldType::Long, 4)},
            {{Value::Int(1)}, {Value::Int(2)}, {Value::Int(3)}});
  hDBIDb db = OpenDb();
  hDBICur cur = OpenTable(db, "Three");  // no extension: ".DB"
  ASSERT_EQ(DbiSetToBegin(cur), DBIERR_NONE);
  RECProps rp{};
  int n = 0;
  while (DbiGetNextRecord(cur, dbiNOLOCK, nullptr, &rp) == DBIERR_NONE) {
    ++n;
    EXPECT_EQ(rp.iSeqNum, static_cast<uint32_t>(n));
  }
  EXPECT_EQ(n, 3);
  char buf[8];
  EXPECT_EQ(DbiGetNextRecord(cur, dbiNOLOCK, buf, nullptr), kDbiNotImplemented);
}

TEST_F(DbiTest, DatabaseHandleOutlivesItsTablesAndStaleHandlesAreRefused) {
  CopySample("fields/logical.db", dir_.data());
  hDBIDb db = OpenDb();
  hDBICur cur = OpenTable(db, "logical.db");
  hDBIObj owner = nullptr;
  ASSERT_EQ(DbiGetObjFromObj(cur, objDATABASE, &owner), DBIERR_NONE);
  EXPECT_EQ(owner, db);
  hDBIObj self = nullptr;
  ASSERT_EQ(DbiGetObjFromObj(db, objDATABASE, &self), DBIERR_NONE);
  EXPECT_EQ(self, db);
  hDBIObj session = nullptr;
  ASSERT_EQ(DbiGetObjFromObj(cur, objSESSION, &session), DBIERR_NONE);
  EXPECT_NE(session, nullptr);

  hDBICur stale = cur;
  ASSERT_EQ(DbiCloseCursor(&cur), DBIERR_NONE);
  CURProps p{};
  EXPECT_EQ(DbiGetCursorProps(stale, &p), kDbiInvalidHandle);
  EXPECT_EQ(DbiCloseCursor(&stale), kDbiInvalidHandle);
  hDBIObj none = db;
  EXPECT_EQ(DbiGetObjFromObj(stale, objDATABASE, &none), kDbiInvalidHandle);
  EXPECT_EQ(none, nullptr);

  // The database is still there for the next table.
  hDBICur again = OpenTable(owner, "logical.db");
  EXPECT_NE(again, nullptr);
  hDBIDb closing = db;
  ASSERT_EQ(DbiCloseDatabase(&closing), DBIERR_NONE);
  EXPECT_EQ(DbiGetCursorProps(again, &p), kDbiInvalidHandle);  // closed with its database
  EXPECT_EQ(DbiOpenTable(db, "logical.db", nullptr, dbiOPENSHARED, &again), kDbiInvalidHandle);
  EXPECT_EQ(DbiGetCursorProps(reinterpret_cast<hDBICur>(uintptr_t{0xDEADBEEF}), &p), kDbiInvalidHandle);
}

// Conflicting opens, in this process and from another one, fail at once
// with the busy status, naming the table.
TEST_F(DbiTest, ConflictingOpensAreBusy) {
  MakeTable(dir_ / "Stock.db", {Fld("N", FieldType::Long, 4)});
  struct Case {
    DBIShareMode first;
    DBIShareMode second;
    bool busy;
  } cases[] = {
      {dbiOPENSHARED, dbiOPENSHARED, false},
      {dbiOPENSHARED, dbiOPENEXCL, true},
      {dbiOPENEXCL, dbiOPENSHARED, true},
      {dbiOPENEXCL, dbiOPENEXCL, true},
  };
  const DbiResult busy = static_cast<DbiResult>(engine::Status::Busy);
  hDBIDb db = OpenDb();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
    // Here.
    hDBICur a = OpenTable(db, "Stock.db", c.first);
    hDBICur b = nullptr;
    DbiResult r = DbiOpenTable(db, "Stock.db", nullptr, c.second, &b);
    EXPECT_EQ(r, c.busy ? busy : DBIERR_NONE);
    if (c.busy) {
      EXPECT_NE(DbiLastErrorMessage(r).find("Stock.db"), std::string::npos) << DbiLastErrorMessage(r);
    }
    if (b != nullptr) DbiCloseCursor(&b);
    DbiCloseCursor(&a);
    // Another process.
    TableHolder holder(dir_ / "Stock.db",
                       c.first == dbiOPENEXCL ? FileLock::Mode::Exclusive : FileLock::Mode::Shared);
    ASSERT_TRUE(holder.holding());
    r = DbiOpenTable(db, "Stock.db", nullptr, c.second, &b);
    EXPECT_EQ(r, c.busy ? busy : DBIERR_NONE);
    if (b != nullptr) DbiCloseCursor(&b);
  }
}

TEST_F(DbiTest, EncryptedTableOpensWithTheSessionsPassword) {
  MakeTable(dir_ / "Secret.db", {Fld("N", FieldType::Long, 4)}, {{Value::Int(7)}}, 0, 1252, "9573");
  hDBIDb db = OpenDb();
  hDBICur cur = nullptr;
  const DbiResult bad = static_cast<DbiResult>(engine::Status::BadPassword);
  EXPECT_EQ(DbiOpenTable(db, "Secret.db", nullptr, dbiOPENSHARED, &cur), bad);
  ASSERT_EQ(DbiAddPassword("1111"), DBIERR_NONE);
  EXPECT_EQ(DbiOpenTable(db, "Secret.db", nullptr, dbiOPENSHARED, &cur), bad);
  ASSERT_EQ(DbiAddPassword("9573"), DBIERR_NONE);
  ASSERT_EQ(DbiOpenTable(db, "Secret.db", nullptr, dbiOPENSHARED, &cur), DBIERR_NONE);
  CURProps p{};
  ASSERT_EQ(DbiGetCursorProps(cur, &p), DBIERR_NONE);
  EXPECT_EQ(p.bProtected, kTrue16);
  DbiCloseCursor(&cur);
  ASSERT_EQ(DbiDropPassword("9573"), DBIERR_NONE);
  EXPECT_EQ(DbiOpenTable(db, "Secret.db", nullptr, dbiOPENSHARED, &cur), bad);
}

TEST_F(DbiTest, TableNamesAndTypes) {
  MakeTable(dir_ / "brand.DB", {Fld("N", FieldType::Long, 4)});
  hDBIDb db = OpenDb();
  struct Case {
    const char* name;
    const char* type;
    DbiResult status;
  } cases[] = {
      {"brand.DB", nullptr, DBIERR_NONE},
      {"BRAND.db", nullptr, DBIERR_NONE},  // names are matched as Windows does
      {"brand", "PARADOX", DBIERR_NONE},
      {"brand.txt", nullptr, kDbiUnknownTableType},
      {"brand", "DBASE", kDbiUnknownTableType},
      {"nothere.db", nullptr, static_cast<DbiResult>(engine::Status::NotFound)},
      {"", nullptr, kDbiInvalidParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hDBICur cur = nullptr;
    DbiResult r = DbiOpenTable(db, c.name, c.type, dbiOPENSHARED, &cur);
    EXPECT_EQ(r, c.status) << DbiLastErrorMessage(r);
    EXPECT_EQ(cur != nullptr, c.status == DBIERR_NONE);
    if (cur != nullptr) DbiCloseCursor(&cur);
  }
  // A database named by its directory.
  hDBIDb bydir = nullptr;
  ASSERT_EQ(DbiOpenDatabase((dir_.data() + "/").c_str(), &bydir), DBIERR_NONE);
  hDBICur cur = OpenTable(bydir, "brand.DB");
  EXPECT_NE(cur, nullptr);
}

TEST(DbiUserName, IsThePlatformsUserNameInSixteenBytes) {
  char buf[DBIMAXUSERNAMELEN + 1];
  std::memset(buf, 'x', sizeof buf);
  ASSERT_EQ(DbiGetNetUserName(buf), DBIERR_NONE);
  EXPECT_EQ(std::string(buf), platform::UserName().substr(0, DBIMAXUSERNAMELEN));
  EXPECT_EQ(DbiGetNetUserName(nullptr), kDbiInvalidParameter);
}

TEST(DbiStatus, EveryStatusHasItsOwnMessage) {
  const DbiResult codes[] = {kDbiInvalidHandle, kDbiUnknownDatabase, kDbiEof, kDbiBof, kDbiNoCurrentRecord,
                             kDbiOutOfRange, kDbiInvalidDate, kDbiInvalidTime, kDbiNotEditing, kDbiNoIndex,
                             kDbiUnknownProperty, kDbiNotImplemented, kDbiUnknownTableType, kDbiInternal,
                             0x2101, 0x2102, 0x2103, 0x2104, 0x2105, 0x2106, 0x2107, 0x2108, 0x2109, 0x210A,
                             0x210B};
  std::set<std::string> seen;
  for (DbiResult c : codes) {
    std::string m = DbiStatusMessage(c);
    EXPECT_FALSE(m.empty()) << c;
    EXPECT_NE(m, "Unknown engine error") << c;
    EXPECT_TRUE(seen.insert(m).second) << "shared message: " << m;
  }
}

}  // namespace
}  // namespace vexo::dbi
