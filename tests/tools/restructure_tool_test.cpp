// vexo-table restructure's field edits through the restructure component:
// inserting, moving and changing fields in the order given, what it
// refuses before anything is written, and a dry run on a copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/index/index.h"
#include "engine/table/table.h"
#include "tests/engine/test_util.h"
#include "tests/support/child_process.h"

namespace vexo {
namespace {

using engine::FieldDef;
using engine::FieldType;
using engine::Record;
using engine::Value;
using engine::testing::TempDir;
namespace fs = std::filesystem;

std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    files[e.path().filename().string()] = engine::testing::ReadFile(e.path().string());
  }
  return files;
}

// A command line the tool must refuse: its exit status and what it says.
struct Refusal {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* says;
};

class RestructureToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "config");
    fs::create_directories(tmp_ / "scratch");
    fs::create_directories(tmp_ / "data");
    // The tool's dry run makes its copy under TMPDIR.
    command_ = "VEXO_CONFIG_DIR='" + (tmp_ / "config") + "' TMPDIR='" + (tmp_ / "scratch") + "' '" VEXO_TABLE "'";
    engine::TableSpec spec;
    spec.level = 4;
    spec.key_field_count = 1;
    spec.fields = {{"Code", FieldType::Alpha, 6}, {"Qty", FieldType::Short, 2}, {"Note", FieldType::Memo, 10},
                   {"Price", FieldType::Money, 8}};
    auto table = engine::Table::Create(path_, spec);
    table->Append({Value::Bytes("A1"), Value::Int(3), Value::Bytes("first memo"), Value::Double(1.5)});
    table->Append({Value::Bytes("B2"), Value::Null(), Value::Null(), Value::Double(-2)});
    table->Close();
  }
  platform::testing::ProgramResult Run(const std::vector<std::string>& args) {
    return platform::testing::RunProgram("/bin/sh", {"-c", command_ + Quoted(args)});
  }
  static std::string Quoted(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += " " + platform::testing::ShellQuote(a);
    return out;
  }
  std::vector<Record> Records() {
    auto table = engine::Table::Open(path_);
    std::vector<Record> out;
    for (uint32_t i = 0; i < table->RecordCount(); ++i) out.push_back(table->ReadRecord(i));
    return out;
  }

  // Each refused with its exit status and a message that says why, the
  // data directory as it was.
  template <size_t N>
  void ExpectRefused(const Refusal (&refused)[N], const std::map<std::string, std::string>& before) {
    for (const Refusal& c : refused) {
      SCOPED_TRACE(c.name);
      std::vector<std::string> args = {"restructure", path_};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const auto r = Run(args);
      EXPECT_EQ(r.status, c.status) << r.output;
      EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
      EXPECT_EQ(Snapshot(tmp_ / "data"), before);
    }
  }

  TempDir tmp_;
  const std::string path_ = tmp_ / "data/ITEMS.DB";
  std::string command_;
};

TEST_F(RestructureToolTest, RefusesBadEditsBeforeWritingAnything) {
  const auto before = Snapshot(tmp_ / "data");
  const Refusal refused[] = {
      {"insert without a position", {"--insert", "X:A:3"}, 2, "NAME:TYPE[:SIZE]@POS"},
      {"insert at no number", {"--insert", "X:A:3@two"}, 2, "NAME:TYPE[:SIZE]@POS"},
      {"insert of no type", {"--insert", "X@1"}, 2, "NAME:TYPE"},
      {"move of one position", {"--move", "2"}, 2, "FROM:TO"},
      {"modify without a type", {"--modify", "Qty"}, 2, "NAME:TYPE"},
      {"insert out of range", {"--insert", "X:A:3@6"}, 1, "Field index not in range"},
      {"move from out of range", {"--move", "0:9"}, 1, "Field index not in range: OldPos"},
      {"move to out of range", {"--move", "2:9"}, 1, "Field index not in range: NewPos"},
      {"modify of no field", {"--modify", "Nope:S"}, 1, "no field \"Nope\""},
      {"a type the level cannot hold", {"--insert", "Done:L@2"}, 1, "cannot be held by a level 4 table"},
      {"a later edit refused", {"--insert", "X:A:3@2", "--drop", "Nope"}, 1, "Nope"},
  };
  ExpectRefused(refused, before);
  EXPECT_TRUE(fs::is_empty(tmp_ / "scratch"));
}

TEST_F(RestructureToolTest, AppliesTheEditsInTheOrderGivenOrOnlyShowsThem) {
  const std::vector<Record> records = Records();
  const auto before = Snapshot(tmp_ / "data");
  // Price to second place, Qty to a number, a new Alpha field third,
  // the memo dropped, a date at the end.
  const std::vector<std::string> edits = {"--move", "4:2", "--modify", "qty:N", "--insert", "Bin:A:4@3",
                                          "--drop", "Note", "--add", "Due:D"};
  std::vector<std::string> args = {"restructure", path_, "--dry-run"};
  args.insert(args.end(), edits.begin(), edits.end());
  const auto dry = Run(args);
  EXPECT_EQ(dry.status, 0) << dry.output;
  EXPECT_NE(dry.output.find("would be restructured (nothing written)"), std::string::npos) << dry.output;
  const std::string fields =
      "fields: 5\n  1\tCode\tAlpha\t6 *\n  2\tPrice\tMoney\t8\n  3\tBin\tAlpha\t4\n  4\tQty\tNumber\t8\n  5\tDue\tDate\t4\n";
  EXPECT_NE(dry.output.find(fields), std::string::npos) << dry.output;
  EXPECT_EQ(Snapshot(tmp_ / "data"), before);
  EXPECT_TRUE(fs::is_empty(tmp_ / "scratch"));

  args.erase(args.begin() + 2);
  const auto done = Run(args);
  EXPECT_EQ(done.status, 0) << done.output;
  EXPECT_NE(done.output.find(fields), std::string::npos) << done.output;
  auto table = engine::Table::Open(path_);
  ASSERT_EQ(table->info().fields.size(), 5u);
  EXPECT_EQ(table->info().fields[3], (FieldDef{"Qty", FieldType::Number, 8}));
  EXPECT_EQ(table->info().key_field_count, 1);
  const Value qty[] = {Value::Double(3), Value::Null()};
  ASSERT_EQ(table->RecordCount(), 2u);
  for (uint32_t i = 0; i < table->RecordCount(); ++i) {
    EXPECT_EQ(table->ReadRecord(i), (Record{records[i][0], records[i][3], Value::Null(), qty[i], Value::Null()}));
  }
  table.reset();
  EXPECT_EQ(engine::VerifyTableFiles(path_), std::vector<std::string>{});
}

TEST_F(RestructureToolTest, AddsAndDropsALinkWithItsMastersFile) {
  engine::TableSpec shape;
  shape.level = 4;
  shape.key_field_count = 1;
  shape.fields = {{"Qty", FieldType::Short, 2}, {"Label", FieldType::Alpha, 10}};
  auto levels = engine::Table::Create(tmp_ / "data/LEVELS.DB", shape);
  levels->Append({Value::Int(3), Value::Bytes("three")});
  levels->Close();
  engine::IndexDef by_qty;
  by_qty.fields = {2};
  engine::AddIndexToFile(path_, by_qty);
  const auto before = Snapshot(tmp_ / "data");
  const Refusal refused[] = {
      {"no fields", {"--add-link", "ToLevels:levels"}, 2, "NAME:MASTER:FIELD"},
      {"an unknown rule", {"--add-link", "ToLevels:levels:qty:sometimes"}, 2, "cascade or restrict"},
      {"with a move", {"--add-link", "ToLevels:levels:qty", "--move", "2:3"}, 2, "--add-link"},
      {"no such field", {"--add-link", "ToLevels:levels:Nope"}, 1, "no field \"Nope\""},
      {"no such master", {"--add-link", "ToLevels:nowhere:qty"}, 1, "nowhere"},
      {"no such link", {"--drop-link", "ToLevels"}, 1, "ToLevels"},
  };
  ExpectRefused(refused, before);

  const auto added = Run({"restructure", path_, "--add-link", "ToLevels:levels:QTY:cascade"});
  EXPECT_EQ(added.status, 0) << added.output;
  EXPECT_NE(added.output.find("link ToLevels: added"), std::string::npos) << added.output;
  EXPECT_TRUE(fs::exists(tmp_ / "data/ITEMS.VAL"));
  EXPECT_TRUE(fs::exists(tmp_ / "data/LEVELS.VAL"));
  for (const std::string& table : {path_, tmp_ / "data/LEVELS.DB"}) {
    const auto info = Run({"info", table});
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("ToLevels"), std::string::npos) << info.output;
  }

  const auto dropped = Run({"restructure", path_, "--drop-link", "tolevels"});
  EXPECT_EQ(dropped.status, 0) << dropped.output;
  EXPECT_FALSE(fs::exists(tmp_ / "data/ITEMS.VAL"));
  EXPECT_FALSE(fs::exists(tmp_ / "data/LEVELS.VAL"));
  EXPECT_EQ(engine::VerifyTableFiles(path_), std::vector<std::string>{});
}

}  // namespace
}  // namespace vexo
