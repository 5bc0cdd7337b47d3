// The index commands of vexo-table, run as programs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>

#include "engine/index/index.h"
#include "engine/table/table.h"
#include "tests/engine/index/index_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/engine_options.h"

namespace vexo::engine {
namespace {

using namespace testing;

using Result = platform::testing::ProgramResult;

Result RunTool(const std::vector<std::string>& args) { return platform::testing::RunProgram(VEXO_INDEX_TOOL, args); }

TEST(IndexToolTest, VerifyTellsSoundFromDamaged) {
  TempDir dir;
  const std::string path = CopySample("joins/C.DB", dir.path());
  Result r = RunTool({"verify", path});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("sound (3 records, 5 index files)"), std::string::npos) << r.output;

  // A .X entry pointing at the wrong block.
  std::string x = ReadFile(dir / "C.X02");
  x[2048 + 6 + 8] ^= 0x02;
  WriteFile(dir / "C.X02", x);
  r = RunTool({"verify", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("C.X02: "), std::string::npos) << r.output;

  // A missing table is named once, as missing.
  r = RunTool({"verify", dir / "NONE.DB"});
  EXPECT_EQ(r.status, 1);
  const std::string none = dir / "NONE.DB";
  ASSERT_NE(r.output.find(none), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(none, r.output.find(none) + 1), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("does not exist"), std::string::npos) << r.output;
  EXPECT_EQ(VerifyTableFiles(none, vexo::engine::testing::RealOptions()),
            std::vector<std::string>{none + ": the file does not exist"});
}

TEST(IndexToolTest, AddIndexBuildsTheIndexesOfTheCatalogueKinds) {
  TempDir dir;
  const std::string path = CopyTableOnly("db/CUSTOMER.DB", dir.path());
  EXPECT_EQ(RunTool({"add-index", path, "--fields", "CustNo", "--primary"}).status, 0);
  EXPECT_EQ(RunTool({"add-index", path, "--fields", " city ", "--name", "Town", "--case-insensitive"}).status, 0);
  EXPECT_EQ(RunTool({"add-index", path, "--fields", "State/Prov;City", "--name", "Where", "--descending",
                 "--case-insensitive"}).status, 0);
  EXPECT_EQ(RunTool({"add-index", path, "-f", "City"}).status, 0);
  const Result v = RunTool({"verify", path});
  EXPECT_EQ(v.status, 0) << v.output;
  const auto defs = ReadIndexDefs(path, vexo::engine::testing::RealEnv());
  ASSERT_EQ(defs.size(), 4u);
  EXPECT_EQ(defs[1].name, "City");
  EXPECT_EQ(defs[2].name, "Town");
  EXPECT_TRUE(defs[3].descending);

  const Result unknown = RunTool({"add-index", path, "--fields", "City;Planet", "--name", "P"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.output.find("Planet"), std::string::npos) << unknown.output;
}

// What restructure refuses in a field's name, add-index refuses in an
// index's, with every file as it was.
TEST(IndexToolTest, AddIndexRefusesNamesAndFieldsNoIndexCanHave) {
  TempDir dir;
  const std::string path = CopySample("db/CUSTOMER.DB", dir.path());
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"--fields", "City", "--name", "By\tCity", "--case-insensitive"},
       "index name \"By\\tCity\" holds a control character"},
      {{"--fields", "City;LastName", "--name", "Line\nEnd"}, "index name \"Line\\nEnd\" holds a control character"},
      {{"--fields", "City;city", "--name", "Twice"}, "field \"City\" is named twice"},
      {{"--fields", "CustNo;CustNo", "--primary"}, "field \"CustNo\" is named twice"},
      {{"--fields", "LastName", "--name", "../../etc/evil", "--case-insensitive"},
       "index name \"../../etc/evil\" holds \"/\""},
      {{"--fields", "LastName;City", "--name", "C:\\evil"}, "index name \"C:\\evil\" holds \":\""},
      {{"--fields", "LastName", "--name", "City", "--case-insensitive"}, "index name \"City\" is the name of field 6"},
      {{"--fields", "LastName;FirstName", "--name", "lastname"}, "index name \"lastname\" is the name of field 3"},
  };
  const auto before = Snapshot(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"add-index", path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = RunTool(args);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(path + ": " + c.says), std::string::npos) << r.output;
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
  // An index on one field may bear that field's name whatever its kind.
  const Result named = RunTool({"add-index", path, "--fields", "State/Prov", "--name", "state/prov", "--descending"});
  EXPECT_EQ(named.status, 0) << named.output;
  EXPECT_EQ(ReadIndexDefs(path, vexo::engine::testing::RealEnv()).back().name, "state/prov");
}

// A keyed table whose .PX is gone stays keyed when an index is added: the
// .PX comes back, or a repeated key stops the tool with nothing written.
TEST(IndexToolTest, AddIndexToAKeyedTableWithoutItsPrimaryIndexKeepsTheKey) {
  for (const bool repeated : {false, true}) {
    SCOPED_TRACE(repeated ? "a key repeated" : "unique keys");
    TempDir dir;
    const std::string path = CopyTableOnly("db/ORDERS.DB", dir.path());
    if (repeated) {
      // The second record takes the first one's Order No.
      std::string bytes = ReadFile(path);
      const size_t first = 2048 + kBlockHeader;
      bytes.replace(first + 71, 8, bytes.substr(first, 8));
      WriteFile(path, bytes);
    }
    const auto before = Snapshot(dir.path());
    const Result r = RunTool({"add-index", path, "--fields", "Ship VIA", "--name", "VIA", "--case-insensitive"});
    if (repeated) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.output.find(path), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("same key"), std::string::npos) << r.output;
      EXPECT_EQ(Snapshot(dir.path()), before);
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Table::Open(path, vexo::engine::testing::Opening())->info().file_type, 0);
    const auto defs = ReadIndexDefs(path, vexo::engine::testing::RealEnv());
    ASSERT_EQ(defs.size(), 2u);
    EXPECT_TRUE(defs[0].primary);
    EXPECT_EQ(defs[1].name, "VIA");
    const Result v = RunTool({"verify", path});
    EXPECT_EQ(v.status, 0) << v.output;
    EXPECT_NE(v.output.find("sound (224 records, 3 index files)"), std::string::npos) << v.output;
  }
}

TEST(IndexToolTest, AddIndexWaitsForNobody) {
  TempDir dir;
  const std::string path = CopyTableOnly("joins/C.DB", dir.path());
  auto held = Table::Open(path, vexo::engine::testing::Opening());  // a shared lock held by this process
  const Result r = RunTool({"add-index", path, "--fields", "C", "--primary"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("C.DB"), std::string::npos) << r.output;
  EXPECT_TRUE(FindIndexFiles(path, vexo::engine::testing::RealEnv()).primary.empty());
}

// verify reads the files with the key in their headers, so it must not start
// for someone without the password. The cases run in order: the index added
// with the password is the one the last checks find.
TEST(IndexToolTest, EncryptedTablesWantTheirPassword) {
  TempDir dir;
  const std::string path = dir / "SECRET.DB";
  TableSpec design = ItemSpec();
  design.password = "Tamber9";
  MakeTable(path, design, {Item("B2", "Bolt", 5), Item("A1", "Anchor", 2, "kept dry")});
  const std::string right = dir / "right.pw", shared = dir / "shared.pw";
  WriteFile(right, "Tamber9\n");
  chmod(right.c_str(), 0600);
  WriteFile(shared, "Tamber9\n");
  chmod(shared.c_str(), 0644);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {{"verify", path}, 1, path + ": the table is encrypted and no password was given"},
      {{"verify", "-p", "Tamber", path}, 1, path + ": the table is encrypted and the password given is wrong"},
      {{"verify", "--password-file", shared, path}, 1, shared + ": others than its owner"},
      {{"verify", "-p", "Tamber9", "--password-file", right, path}, 2, "not both"},
      {{"add-index", path, "--fields", "Code", "--primary", "--ignore-password"}, 2, "ignore-password"},
      {{"add-index", path, "--fields", "Code", "--primary"}, 1, "no password"},
      {{"add-index", path, "--fields", "Code", "--primary", "--password-file", shared}, 1, shared},
      {{"add-index", path, "--fields", "Code", "--primary", "--password-file", right}, 0, ""},
      {{"verify", "-p", "Tamber9", path}, 0, path + ": sound (2 records, 1 index file)"},
      {{"verify", "--password-file", right, path}, 0, path + ": sound (2 records, 1 index file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Result r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Tamber9"), std::string::npos) << r.output;  // never shown
    if (c.status != 0) { EXPECT_EQ(r.output.find("sound"), std::string::npos) << r.output; }
  }
}

TEST(IndexToolTest, UsageErrors) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"verify"}, {"verify", "a.db", "b.db"}, {"verify", "--bogus", "a.db"},
           {"add-index", "a.db"}, {"add-index", "--fields", "X"}, {"add-index", "a.db", "--fields", ""},
           {"add-index", "a.db", "--fields", "X", "--sideways"}}) {
    EXPECT_EQ(RunTool(args).status, 2) << args.back();
  }
}

}  // namespace
}  // namespace vexo::engine
