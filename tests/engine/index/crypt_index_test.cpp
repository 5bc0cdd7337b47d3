// An encrypted table's index files keep its key values scrambled: none of
// them shows a key in the clear, the engine still finds records through
// them, and a .X opened as a table wants the password as the .DB does.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/format/crypt.h"
#include "engine/format/db_file.h"
#include "engine/index/index.h"
#include "engine/table/indexing.h"
#include "engine/format/index_file.h"
#include "engine/table/table.h"
#include "platform/coding.h"
#include "tests/support/engine_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/engine_options.h"

namespace vexo::engine {

using platform::DecodeFixed32;
using platform::EncodeFixed32;
namespace {

using namespace testing;

constexpr char kPassword[] = "Kennwort7";
constexpr uint32_t kRecords = 400;  // several blocks in the .DB, the .X and the .Y

// Key values that would stand out in a file: a part number and a customer.
std::string PartOf(uint32_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "QZPART-%04u", i);
  return buf;
}
std::string CustomerOf(uint32_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "Wolfram Quist %03u", i % 150);
  return buf;
}

OpenOptions Exclusive(const std::string& password) {
  OpenOptions o = vexo::engine::testing::Opening();
  o.password = password;
  o.lock_mode = platform::FileLock::Mode::Exclusive;
  return o;
}

// PARTS.DB keyed on Part, with a .X03/.Y03 on Customer and a composite
// case-insensitive index (.XG0/.YG0) on Customer and Part.
std::string MakeParts(const TempDir& dir, const std::string& password) {
  TableSpec design;
  design.fields = {{"Part", FieldType::Alpha, 20}, {"Qty", FieldType::Long, 4}, {"Customer", FieldType::Alpha, 30}};
  design.password = password;
  const std::string path = dir / "PARTS.DB";
  auto table = Table::Create(path, design, Exclusive(password));
  // Not in key order, so that the primary key has to move them.
  for (uint32_t k = 0; k < kRecords; ++k) {
    const uint32_t i = (k * 7919) % kRecords;
    table->Append({Value::Bytes(PartOf(i)), Value::Int(i), Value::Bytes(CustomerOf(i))});
  }
  table->Flush();
  IndexDef primary;
  primary.fields = {1};
  primary.primary = true;
  AddIndex(*table, primary, vexo::engine::testing::RealOptions());
  IndexDef customer;
  customer.name = "Customer";
  customer.fields = {3};
  AddIndex(*table, customer, vexo::engine::testing::RealOptions());
  IndexDef who;
  who.name = "WhoWhat";
  who.fields = {3, 1};
  who.case_insensitive = true;
  AddIndex(*table, who, vexo::engine::testing::RealOptions());
  return path;
}

std::vector<std::string> IndexFilesOf(const std::string& db) {
  const IndexFileSet set = FindIndexFiles(db, vexo::engine::testing::RealEnv());
  std::vector<std::string> out;
  if (!set.primary.empty()) out.push_back(set.primary);
  for (const auto& s : set.secondary) {
    out.push_back(s.x);
    if (!s.y.empty()) out.push_back(s.y);
  }
  return out;
}

using Result = platform::testing::ProgramResult;

Result RunTable(const std::vector<std::string>& args) { return platform::testing::RunProgram(VEXO_TABLE_TOOL, args); }

// The same table plain and encrypted: the plain one shows that the probe
// would see the keys if they were there.
TEST(CryptIndexTest, KeysAreInTheClearOnlyInAPlainTablesIndexFiles) {
  struct Case {
    const char* password;
    bool clear;
  };
  for (const Case c : {Case{"", true}, Case{kPassword, false}}) {
    SCOPED_TRACE(std::string("password \"") + c.password + "\"");
    TempDir dir;
    const std::string db = MakeParts(dir, c.password);
    const auto files = IndexFilesOf(db);
    ASSERT_EQ(files.size(), 5u);
    for (const auto& f : files) {
      const std::string bytes = ReadFile(f);
      const bool part = bytes.find("QZPART-") != std::string::npos;
      const bool customer = bytes.find("Wolfram Quist") != std::string::npos;
      // The .PX holds parts only, the .Ynn customers only.
      EXPECT_EQ(part || customer, c.clear) << f;
    }
    EXPECT_TRUE(VerifyTableFiles(db, vexo::engine::testing::RealOptions()).empty());
  }
}

TEST(CryptIndexTest, HeadersCarryTheTablesKey) {
  TempDir dir;
  const std::string db = MakeParts(dir, kPassword);
  const uint32_t key = PasswordKey(kPassword);
  const IndexFileSet set = FindIndexFiles(db, vexo::engine::testing::RealEnv());
  // Index-form files have no data header: the key sits at 0x25.
  for (const std::string& f : {set.primary, set.secondary[0].y, set.secondary[1].y}) {
    const std::string bytes = ReadFile(f);
    EXPECT_EQ(DecodeFixed32(bytes.data() + dbh::kEncryption1), key) << f;
    EXPECT_EQ(px::ParseIndexFile(bytes, f).key, key) << f;
  }
  // A .X is a table: 0x25 points on to 0x5C, as in the .DB.
  for (const auto& s : set.secondary) {
    const std::string bytes = ReadFile(s.x);
    EXPECT_EQ(DecodeFixed32(bytes.data() + dbh::kEncryption1), dbh::kKeyElsewhere) << s.x;
    EXPECT_EQ(DecodeFixed32(bytes.data() + dbh::kEncryption2), key) << s.x;
  }
}

TEST(CryptIndexTest, RecordsAreFoundThroughTheEncryptedIndexes) {
  TempDir dir;
  const std::string db = MakeParts(dir, kPassword);
  auto table = Table::Open(db, [] {
    OpenOptions o = vexo::engine::testing::Opening();
    o.password = kPassword;
    return o;
  }());
  auto part_at = [&](uint32_t n) { return table->ReadRecord(n)[0].s; };

  for (uint32_t i : {0u, 137u, kRecords - 1}) {
    const auto hits = FindByPrimaryKey(db, {Value::Bytes(PartOf(i))}, vexo::engine::testing::RealEnv());
    ASSERT_EQ(hits.size(), 1u) << PartOf(i);
    EXPECT_EQ(part_at(hits[0]), PartOf(i));
  }
  EXPECT_TRUE(FindByPrimaryKey(db, {Value::Bytes("QZPART-9999")}, vexo::engine::testing::RealEnv()).empty());

  // Customer 5 owns parts 5, 155, 305, in key order.
  const auto hits = FindByIndex(db, "Customer", {Value::Bytes(CustomerOf(5))}, vexo::engine::testing::RealEnv());
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(part_at(hits[0]), PartOf(5));
  EXPECT_EQ(part_at(hits[2]), PartOf(305));
  const auto folded = FindByIndex(db, "whowhat", {Value::Bytes("WOLFRAM QUIST 005"), Value::Bytes(PartOf(155))},
                                  vexo::engine::testing::RealEnv());
  ASSERT_EQ(folded.size(), 1u);
  EXPECT_EQ(part_at(folded[0]), PartOf(155));
}

TEST(CryptIndexTest, ChangesKeepTheIndexFilesEncryptedAndSound) {
  TempDir dir;
  const std::string db = MakeParts(dir, kPassword);
  {
    auto table = Table::Open(db, Exclusive(kPassword));
    table->Append({Value::Bytes("QZPART-0400"), Value::Int(1), Value::Bytes("Zacharias Nebelkrahe")});
    table->Delete(3);
    table->Flush();
  }
  EXPECT_TRUE(VerifyTableFiles(db, vexo::engine::testing::RealOptions()).empty());
  for (const auto& f : IndexFilesOf(db)) {
    const std::string bytes = ReadFile(f);
    EXPECT_EQ(bytes.find("Nebelkrahe"), std::string::npos) << f;
    EXPECT_EQ(bytes.find("QZPART-"), std::string::npos) << f;
  }
  EXPECT_EQ(
      FindByIndex(db, "Customer", {Value::Bytes("Zacharias Nebelkrahe")}, vexo::engine::testing::RealEnv()).size(), 1u);

  // Rebuilt from their definitions after loss, they come back encrypted.
  const IndexFileSet set = FindIndexFiles(db, vexo::engine::testing::RealEnv());
  std::filesystem::remove(set.secondary[0].y);
  std::filesystem::remove(set.secondary[1].y);
  RebuildIndexFiles(db, vexo::engine::testing::RealOptions());
  EXPECT_TRUE(VerifyTableFiles(db, vexo::engine::testing::RealOptions()).empty());
  for (const auto& f : IndexFilesOf(db)) {
    const std::string bytes = ReadFile(f);
    EXPECT_EQ(bytes.find("Quist"), std::string::npos) << f;
    EXPECT_EQ(bytes.find("QZPART-"), std::string::npos) << f;
  }
  EXPECT_EQ(FindByIndex(db, "WhoWhat", {Value::Bytes("Zacharias Nebelkrahe")}, vexo::engine::testing::RealEnv()).size(),
            1u);
}

TEST(CryptIndexTest, AnIndexTableWantsThePassword) {
  TempDir dir;
  const std::string db = MakeParts(dir, kPassword);
  const std::string x = FindIndexFiles(db, vexo::engine::testing::RealEnv()).secondary[0].x;

  struct Case {
    const char* name;
    std::string password;
    bool ignore;
    bool opens;
  };
  for (const Case& c : {Case{"no password", "", false, false}, Case{"wrong password", "Falsch", false, false},
                        Case{"password", kPassword, false, true}, Case{"key in the header", "", true, true}}) {
    SCOPED_TRACE(c.name);
    OpenOptions o = vexo::engine::testing::Opening();
    o.password = c.password;
    o.ignore_password = c.ignore;
    if (!c.opens) {
      try {
        Table::Open(x, o);
        ADD_FAILURE() << "opened";
      } catch (const EngineError& e) {
        EXPECT_EQ(e.status(), Status::BadPassword);
        EXPECT_EQ(e.file(), x);
      }
      continue;
    }
    auto t = Table::Open(x, o);
    ASSERT_EQ(t->RecordCount(), kRecords);
    // Sorted on Customer: the first entry is customer 0's first part.
    const Record first = t->ReadRecord(0);
    EXPECT_EQ(first[0].s, CustomerOf(0));
    EXPECT_EQ(first[1].s, PartOf(0));
  }
}

TEST(CryptIndexTest, TheToolReadsEncryptedIndexFiles) {
  TempDir dir;
  const std::string db = MakeParts(dir, kPassword);
  const std::string x = FindIndexFiles(db, vexo::engine::testing::RealEnv()).secondary[0].x;

  Result r = RunTable({"verify", db});  // not without the password
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find(db + ": the table is encrypted and no password was given"), std::string::npos) << r.output;
  r = RunTable({"verify", "-p", kPassword, db});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("sound (400 records, 5 index files)"), std::string::npos) << r.output;

  r = RunTable({"info", x});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find(x), std::string::npos) << r.output;

  r = RunTable({"-p", kPassword, "info", x});
  EXPECT_EQ(r.status, 0) << r.output;
  r = RunTable({"-p", kPassword, "dump", x});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(CustomerOf(149) + "\t" + PartOf(299)), std::string::npos) << r.output;
}

#ifdef VEXO_PXINDEX
// pxlib, an outside reader, finds the same entries in the encrypted .PX
// through the key at its 0x25; with that field cleared it cannot.
TEST(CryptIndexTest, PxlibReadsTheEncryptedPrimaryIndex) {
  TempDir dir;
  const std::string db = MakeParts(dir, kPassword);
  const std::string pxf = FindIndexFiles(db, vexo::engine::testing::RealEnv()).primary;
  const px::IndexFile ix = px::ParseIndexFile(ReadFile(pxf), pxf);
  std::string expected;
  ASSERT_EQ(ix.levels, 1);
  for (const auto& e : ix.blocks.at(ix.root - 1).entries) {
    expected += "1 " + std::to_string(e.block) + " " + std::to_string(e.count) + " " +
                e.key.substr(0, e.key.find('\0')) + "\n";
  }
  ASSERT_NE(expected.find(" QZPART-0000\n"), std::string::npos) << expected;

  auto run = [](const std::string& px_path, const std::string& db_path) {
    return platform::testing::RunProgram(VEXO_PXINDEX, {db_path, px_path}, /*with_stderr=*/false);
  };
  const Result r = run(pxf, db);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, expected);

  std::string cleared = ReadFile(pxf);
  EncodeFixed32(cleared.data() + dbh::kEncryption1, 0);
  WriteFile(pxf, cleared);
  EXPECT_NE(run(pxf, db).output, expected);
}
#endif

}  // namespace
}  // namespace vexo::engine
