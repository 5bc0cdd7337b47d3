// Bad input at the call surface: made-up handles, null pointers, every byte
// through the language drivers, a damaged engine.cfg. Nothing may crash and
// every failure must come back as a status with a message.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tests/support/dbi_test_util.h"
#include "engine/dbi/dbi.h"

namespace vexo::dbi {
namespace {

using engine::FieldType;
using engine::testing::AliasDir;
using engine::testing::Fld;
using engine::testing::MakeTable;

TEST(DbiRobust, MadeUpHandlesAreRefused) {
  AliasDir dir;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    auto h = reinterpret_cast<hDBIObj>(static_cast<uintptr_t>(rng()));
    CURProps p{};
    FLDDesc f[4];
    IDXDesc x{};
    void* ld = nullptr;
    hDBIObj out = nullptr;
    hDBICur cur = h;
    EXPECT_EQ(DbiGetCursorProps(h, &p), kDbiInvalidHandle);
    EXPECT_EQ(DbiGetFieldDescs(h, f), kDbiInvalidHandle);
    EXPECT_EQ(DbiGetIndexDesc(h, 0, &x), kDbiInvalidHandle);
    EXPECT_EQ(DbiGetLdObj(h, &ld), kDbiInvalidHandle);
    EXPECT_EQ(DbiGetObjFromObj(h, objDATABASE, &out), kDbiInvalidHandle);
    EXPECT_EQ(DbiSetToBegin(h), kDbiInvalidHandle);
    EXPECT_EQ(DbiGetNextRecord(h, dbiNOLOCK, nullptr, nullptr), kDbiInvalidHandle);
    EXPECT_EQ(DbiCloseCursor(&cur), kDbiInvalidHandle);
    EXPECT_EQ(DbiOpenTable(h, "x.db", nullptr, dbiOPENSHARED, &cur), kDbiInvalidHandle);
    char buf[4];
    EXPECT_EQ(DbiNativeToAnsi(h, buf, "abc", 3, nullptr), kDbiInvalidHandle);
  }
  EXPECT_EQ(DbiGetCursorProps(nullptr, nullptr), kDbiInvalidParameter);
  EXPECT_EQ(DbiOpenDatabase(nullptr, nullptr), kDbiInvalidParameter);
  EXPECT_EQ(DbiCloseCursor(nullptr), kDbiInvalidParameter);
  EXPECT_FALSE(DbiLastErrorMessage(kDbiInvalidParameter).empty());
}

// Every byte, in both directions, on tables of several code pages: the
// length never changes and text that comes back unchanged is not lost.
TEST(DbiRobust, EveryByteThroughTheLanguageDrivers) {
  AliasDir dir;
  hDBIDb db = nullptr;
  ASSERT_EQ(DbiOpenDatabase("Tamber4db", &db), DBIERR_NONE);
  for (uint16_t cp : {437, 850, 852, 865, 1250, 1252}) {
    SCOPED_TRACE(cp);
    std::string name = "T" + std::to_string(cp) + ".db";
    MakeTable(dir / name, {Fld("N", FieldType::Long, 4)}, {}, 0, cp);
    hDBICur cur = nullptr;
    ASSERT_EQ(DbiOpenTable(db, name.c_str(), nullptr, dbiOPENSHARED, &cur), DBIERR_NONE);
    void* ld = nullptr;
    ASSERT_EQ(DbiGetLdObj(cur, &ld), DBIERR_NONE);
    std::string all(256, '\0');
    for (int b = 0; b < 256; ++b) all[b] = static_cast<char>(b);
    std::string ansi(256, 'x'), native(256, 'x');
    BOOL16 loss = 0;
    ASSERT_EQ(DbiNativeToAnsi(ld, ansi.data(), all.data(), 256, &loss), DBIERR_NONE);
    ASSERT_EQ(DbiAnsiToNative(ld, native.data(), ansi.data(), 256, nullptr), DBIERR_NONE);
    EXPECT_EQ(ansi[0], '\0');
    for (int b = 0; b < 128; ++b) EXPECT_EQ(ansi[b], all[b]) << b;  // ASCII is the same everywhere
    if (cp == 1252) {
      EXPECT_EQ(ansi, all);
      EXPECT_EQ(loss, kFalse16);
    }
    // A byte reported without loss comes back as it went.
    for (int b = 0; b < 256; ++b) {
      char one = static_cast<char>(b), a = 0, n = 0;
      BOOL16 l = 0;
      ASSERT_EQ(DbiNativeToAnsi(ld, &a, &one, 1, &l), DBIERR_NONE);
      ASSERT_EQ(DbiAnsiToNative(ld, &n, &a, 1, nullptr), DBIERR_NONE);
      if (l == kFalse16) {
        EXPECT_EQ(n, one) << b;
      }
    }
    DbiCloseCursor(&cur);
  }
}

TEST(DbiRobust, DamagedAliasFile) {
  AliasDir dir;
  std::string junk;
  std::mt19937 rng(3);
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>(rng());
  const std::string texts[] = {
      junk,
      "[Tamber4db\nPATH=/x\n",       // no closing bracket
      "PATH=/x\n[Tamber4db]",        // a line before any section, an empty section
      std::string("[Tamber4db]\nPATH=/x\0y\n", 21),
      "[Tamber4db]\n=nameless\nPATH\n",
  };
  for (const std::string& text : texts) {
    engine::testing::WriteFile(dir.config() + "/engine.cfg", text);
    hDBIDb db = nullptr;
    DbiResult r = DbiOpenDatabase("Tamber4db", &db);
    EXPECT_TRUE(r == DBIERR_NONE || r == kDbiUnknownDatabase) << r;
    EXPECT_FALSE(DbiLastErrorMessage(r).empty());
    if (db != nullptr) {
      hDBICur cur = nullptr;
      EXPECT_NE(DbiOpenTable(db, "System.db", nullptr, dbiOPENSHARED, &cur), DBIERR_NONE);
      DbiCloseDatabase(&db);
    }
  }
}

TEST(DbiRobust, OverlongNamesAndValues) {
  AliasDir dir;
  hDBIDb db = nullptr;
  ASSERT_EQ(DbiOpenDatabase("Tamber4db", &db), DBIERR_NONE);
  std::string long_name(400, 'a');
  hDBICur cur = nullptr;
  EXPECT_EQ(DbiOpenTable(db, long_name.c_str(), nullptr, dbiOPENSHARED, &cur), kDbiInvalidParameter);
  EXPECT_EQ(DbiOpenSecurityList(db, long_name.c_str(), nullptr, &cur), kDbiInvalidParameter);
  double huge = 1e300;
  FMTBcd bcd{};
  EXPECT_EQ(DbiBcdFromFloat(&huge, 32, 0, &bcd), kDbiOutOfRange);
  FMTBcd bad{};
  bad.iPrecision = 200;
  double v = 0;
  EXPECT_EQ(DbiBcdToFloat(&bad, &v), kDbiInvalidParameter);
  bad.iPrecision = 2;
  bad.iFraction[0] = 0xFF;
  EXPECT_EQ(DbiBcdToFloat(&bad, &v), kDbiInvalidParameter);
  DBIDATE d = 0;
  EXPECT_EQ(DbiDateDecode(-5, nullptr, nullptr, nullptr), kDbiInvalidParameter);
  uint16_t m, day;
  int16_t y;
  EXPECT_EQ(DbiDateDecode(0x7FFFFFFF, &m, &day, &y), kDbiInvalidDate);
  EXPECT_EQ(DbiDateEncode(65535, 65535, 32767, &d), kDbiInvalidDate);
  TIME t = 0;
  EXPECT_EQ(DbiTimeEncode(65535, 65535, 65535, &t), kDbiInvalidTime);
  TIMESTAMP ts = 0;
  DBIDATE d2;
  EXPECT_EQ(DbiTimeStampDecode(1e300, &d2, &t), kDbiInvalidParameter);
  EXPECT_EQ(DbiTimeStampEncode(-1, 0, &ts), kDbiInvalidDate);
}

}  // namespace
}  // namespace vexo::dbi
