// vexo-table restructure's field edits through the restructure component:
// inserting, moving, changing and renaming fields in the order given, what
// it refuses before anything is written, and a dry run on a copy; and the
// primary key after a key field is dropped, the same by either way through.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/index/index.h"
#include "engine/table/table.h"
#include "tests/support/engine_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/engine_options.h"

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
  const char* table = "ITEMS.DB";  // in the data directory
};

class RestructureToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "config");
    fs::create_directories(tmp_ / "scratch");
    fs::create_directories(tmp_ / "data");
    // The tool's dry run makes its copy under TMPDIR.
    command_ = "VEXO_CONFIG_DIR='" + (tmp_ / "config") + "' TMPDIR='" + (tmp_ / "scratch") + "' '" VEXO_TABLE "'";
    engine::TableSpec design;
    design.level = 4;
    design.key_field_count = 1;
    design.fields = {{"Code", FieldType::Alpha, 6}, {"Qty", FieldType::Short, 2}, {"Note", FieldType::Memo, 10},
                   {"Price", FieldType::Money, 8}};
    auto table = engine::Table::Create(path_, design, vexo::engine::testing::Opening());
    table->Append({Value::Bytes("A1"), Value::Int(3), Value::Bytes("first memo"), Value::Double(1.5)});
    table->Append({Value::Bytes("B2"), Value::Null(), Value::Null(), Value::Double(-2)});
    table->Close();
  }
#ifdef _WIN32
  platform::testing::ProgramResult Run(const std::vector<std::string>& args,
                                       const std::string& scratch = "scratch") {
    return platform::testing::RunProgramWith(
        {{"VEXO_CONFIG_DIR", tmp_ / "config"}, {"TMPDIR", tmp_ / scratch}, {"TMP", tmp_ / scratch}, {"TEMP", tmp_ / scratch}},
        VEXO_TABLE, args);
  }
#else
  platform::testing::ProgramResult Run(const std::vector<std::string>& args) {
    return platform::testing::RunProgram("/bin/sh", {"-c", command_ + Quoted(args)});
  }
  static std::string Quoted(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += " " + platform::testing::ShellQuote(a);
    return out;
  }
#endif
  std::vector<Record> Records() {
    auto table = engine::Table::Open(path_, vexo::engine::testing::Opening());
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
      std::vector<std::string> args = {"restructure", tmp_ / ("data/" + std::string(c.table))};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const auto r = Run(args);
      EXPECT_EQ(r.status, c.status) << r.output;
      EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
      // The cause on one line.
      EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output;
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
      {"insert out of range", {"--insert", "X:A:3@6"}, 1,
       "field \"X\" cannot be inserted at position 6: a field goes in at positions 1 to 5; nothing was changed"},
      {"move from out of range", {"--move", "0:9"}, 1,
       "there is no field 0 to move: the fields are numbered 1 to 4; nothing was changed"},
      {"move to out of range", {"--move", "2:9"}, 1,
       "field 2 (\"Qty\") cannot move to position 9: the fields are numbered 1 to 4; nothing was changed"},
      {"move to a place counted after an edit", {"--drop", "Price", "--move", "2:4"}, 1,
       "field 2 (\"Qty\") cannot move to position 4: the fields are numbered 1 to 3"},
      {"an Alpha field of no length", {"--add", "X:A:0"}, 2, "\"X:A:0\": an Alpha field holds 1 to 255 characters, not 0"},
      {"an Alpha field too long", {"--add", "X:A:256"}, 2,
       "\"X:A:256\": an Alpha field holds 1 to 255 characters, not 256"},
      {"an Alpha field without a length", {"--add", "X:A"}, 2, "an Alpha field needs its length (it holds 1 to 255"},
      {"a size that is no number", {"--insert", "X:A:five@2"}, 2,
       "an Alpha field holds 1 to 255 characters; \"five\" is not a number"},
      {"a Bytes field of no bytes", {"--add", "X:Y:0"}, 2, "a Bytes field holds 1 to 255 bytes, not 0"},
      {"a BCD field of too many decimals", {"--modify", "Price:#:33"}, 2, "a BCD field has 0 to 32 decimals, not 33"},
      {"a memo too small", {"--add", "X:M:9"}, 2, "a Memo field takes 10 to 250 bytes in the record, not 9"},
      {"a size for a date", {"--add", "X:D:4"}, 2, "a Date field takes no size"},
      {"modify of no field", {"--modify", "Nope:S"}, 1, "no field \"Nope\""},
      {"a type the level cannot hold", {"--insert", "Done:L@2"}, 1, "cannot be held by a level 4 table"},
      {"a later edit refused", {"--insert", "X:A:3@2", "--drop", "Nope"}, 1, "Nope"},
  };
  ExpectRefused(refused, before);
  EXPECT_TRUE(fs::is_empty(tmp_ / "scratch"));
}

// A change of type that would lose values: which field, how many records,
// the first one's value in short, on one line in the terminal's text
// (UTF-8; the table's text is Windows-1252).
TEST_F(RestructureToolTest, ALossySizeOrTypeSaysWhereOnOneLine) {
  engine::TableSpec design;
  design.level = 4;
  design.fields = {{"Id", FieldType::Alpha, 4}, {"Note", FieldType::Memo, 10}, {"Qty", FieldType::Number, 8}};
  auto table = engine::Table::Create(tmp_ / "data/MEMOS.DB", design, vexo::engine::testing::Opening());
  const std::string long_note = "Caf\xE9 cr\xE8me\r\nsecond line of a note that goes on\r\nand on";
  table->Append({Value::Bytes("1"), Value::Bytes(long_note), Value::Double(70000)});
  table->Append({Value::Bytes("2"), Value::Bytes("short"), Value::Double(5)});
  table->Append({Value::Bytes("3"), Value::Bytes(long_note + " and on"), Value::Double(-40000)});
  table->Close();
  const auto before = Snapshot(tmp_ / "data");
  const std::string sample = "\"Caf\xC3\xA9 cr\xC3\xA8me\\r\\nsecond line ...\"";
  const std::string note = "field \"Note\" (Memo) cannot become Alpha 8 without loss in 2 of 3 records; the first, record 1: "
                           "the text " + sample + " is longer than 8 characters";
  const Refusal refused[] = {
      {"a memo cut short", {"--modify", "Note:A:8"}, 1, note.c_str(), "MEMOS.DB"},
      {"the same in a dry run", {"--modify", "Note:A:8", "--dry-run"}, 1, note.c_str(), "MEMOS.DB"},
      {"two fields", {"--modify", "Qty:S", "--modify", "note:A:8"}, 1,
       "field \"Note\" (Memo) cannot become Alpha 8 without loss in 2 of 3 records; the first, record 1: the text "
       "\"Caf\xC3\xA9 cr\xC3\xA8me\\r\\nsecond line ...\" is longer than 8 characters; field \"Qty\" too, in 2 records; "
       "nothing was changed",
       "MEMOS.DB"},
  };
  ExpectRefused(refused, before);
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
  auto table = engine::Table::Open(path_, vexo::engine::testing::Opening());
  ASSERT_EQ(table->info().fields.size(), 5u);
  EXPECT_EQ(table->info().fields[3], (FieldDef{"Qty", FieldType::Number, 8}));
  EXPECT_EQ(table->info().key_field_count, 1);
  const Value qty[] = {Value::Double(3), Value::Null()};
  ASSERT_EQ(table->RecordCount(), 2u);
  for (uint32_t i = 0; i < table->RecordCount(); ++i) {
    EXPECT_EQ(table->ReadRecord(i), (Record{records[i][0], records[i][3], Value::Null(), qty[i], Value::Null()}));
  }
  table.reset();
  EXPECT_EQ(engine::VerifyTableFiles(path_, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
}

TEST_F(RestructureToolTest, AddsAndDropsALinkWithItsMastersFile) {
  engine::TableSpec shape;
  shape.level = 4;
  shape.key_field_count = 1;
  shape.fields = {{"Qty", FieldType::Short, 2}, {"Label", FieldType::Alpha, 10}};
  auto levels = engine::Table::Create(tmp_ / "data/LEVELS.DB", shape, vexo::engine::testing::Opening());
  levels->Append({Value::Int(3), Value::Bytes("three")});
  levels->Close();
  engine::IndexDef by_qty;
  by_qty.fields = {2};
  engine::AddIndexToFile(path_, by_qty, vexo::engine::testing::RealOptions());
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
  EXPECT_EQ(engine::VerifyTableFiles(path_, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
}

}  // namespace
}  // namespace vexo

namespace vexo {
namespace {

TEST_F(RestructureToolTest, RefusesWhatItCannotDoAndSaysWhy) {
  engine::TableSpec one;
  one.level = 4;
  one.fields = {{"Only", FieldType::Alpha, 4}};
  auto table = engine::Table::Create(tmp_ / "data/ONE.DB", one, vexo::engine::testing::Opening());
  table->Append({Value::Bytes("x")});
  table->Close();
  const std::string every = "every field of the table would be dropped";
  const std::string tab = "Bad\tName";
  const auto before = Snapshot(tmp_ / "data");
  const Refusal refused[] = {
      {"drop every field", {"--drop", "Code", "--drop", "qty", "--drop", "Note", "--drop", "Price"}, 1, every.c_str()},
      {"drop every field with a move",
       {"--move", "2:3", "--drop", "Code", "--drop", "qty", "--drop", "Note", "--drop", "Price"}, 1, every.c_str()},
      {"drop every field, add one", {"--drop", "Code", "--drop", "Qty", "--drop", "Note", "--drop", "Price",
                                     "--add", "New:A:3"}, 1, every.c_str()},
      {"add one, drop every old field", {"--add", "New:A:3", "--drop", "Code", "--drop", "Qty", "--drop", "Note",
                                         "--drop", "Price", "--move", "1:1"}, 1, every.c_str()},
      {"drop the last field", {"--drop", "only"}, 1, every.c_str(), "ONE.DB"},
      {"drop the last field, then add", {"--drop", "only", "--insert", "New:A:3@1"}, 1, every.c_str(), "ONE.DB"},
      {"a tab in an added name", {"--add", tab + ":A:3"}, 2, "\"Bad\\tName\" holds a control character"},
      {"a tab in an inserted name", {"--insert", tab + ":A:3@2"}, 2, "holds a control character"},
      {"a tab in a modified name", {"--modify", tab + ":N"}, 2, "holds a control character"},
      {"a tab in a new name", {"--rename", "Qty:" + tab}, 2, "holds a control character"},
      {"a line end in a new name", {"--rename", "Qty:Two\nLines"}, 2, "\"Two\\nLines\" holds a control character"},
      {"an escape in a new name", {"--rename", "Qty:Odd\x1b"}, 2, "\\x1B"},
      {"an empty new name", {"--rename", "Qty:"}, 2, "a field name is empty"},
      {"a rename without a new name", {"--rename", "Qty"}, 2, "OLD:NEW"},
      {"a new name too long", {"--rename", "Qty:" + std::string(26, 'Q')}, 2, "longer than 25 characters"},
      {"a rename to a taken name", {"--rename", "Qty:price"}, 1, "already has a field named \"price\" (field 4)"},
      {"a rename to a name taken before", {"--rename", "Qty:Amount", "--rename", "Price:amount"}, 1,
       "already has a field named \"amount\""},
      {"a rename of no field", {"--rename", "Nope:Other"}, 1, "no field \"Nope\""},
      {"an added name taken", {"--add", "CODE:A:3"}, 1, "already has a field named \"CODE\""},
      {"an inserted name taken", {"--insert", "note:A:3@2"}, 1, "already has a field named \"note\""},
      {"a field put before the key", {"--insert", "First:A:3@1"}, 1, "primary key's fields"},
      {"the key field moved behind another", {"--move", "1:2"}, 1, "primary key's fields"},
      {"a rename with a link", {"--rename", "Qty:Amount", "--drop-link", "Any"}, 2, "--rename"},
  };
  ExpectRefused(refused, before);
  EXPECT_TRUE(fs::is_empty(tmp_ / "scratch"));
}

// Every edit goes one way through: the same checks whatever other edits
// stand beside it, and a dry run that copies nothing.
TEST_F(RestructureToolTest, EveryEditTakesOneWay) {
  const auto before = Snapshot(tmp_ / "data");
  const Refusal refused[] = {
      {"an added type the level cannot hold", {"--add", "Done:L"}, 1, "cannot be held by a level 4 table"},
      {"the same beside a move", {"--add", "Done:L", "--move", "2:3"}, 1, "cannot be held by a level 4 table"},
      {"a move of a field not there to where it is", {"--move", "9:9"}, 1, "there is no field 9 to move"},
  };
  ExpectRefused(refused, before);

  // The dry run has the engine check the whole rewrite where the table is:
  // it needs no room for a copy, not even a temporary directory.
#ifdef _WIN32
  const auto dry = Run({"restructure", path_, "--dry-run", "--insert", "Bin:A:4@2", "--drop", "note"}, "nowhere");
#else
  const std::string line = "VEXO_CONFIG_DIR='" + (tmp_ / "config") + "' TMPDIR='" + (tmp_ / "nowhere") + "' '" VEXO_TABLE
                           "'" + Quoted({"restructure", path_, "--dry-run", "--insert", "Bin:A:4@2", "--drop", "note"});
  const auto dry = platform::testing::RunProgram("/bin/sh", {"-c", line});
#endif
  EXPECT_EQ(dry.status, 0) << dry.output;
  EXPECT_NE(dry.output.find("fields: 4\n  1\tCode\tAlpha\t6 *\n  2\tBin\tAlpha\t4\n  3\tQty\tShort\t2\n"),
            std::string::npos)
      << dry.output;
  EXPECT_EQ(Snapshot(tmp_ / "data"), before);
}

TEST_F(RestructureToolTest, RenamesAFieldKeepingItsDataIndexAndKey) {
  engine::IndexDef by_qty;
  by_qty.fields = {2};
  engine::AddIndexToFile(path_, by_qty, vexo::engine::testing::RealOptions());
  const std::vector<Record> records = Records();
  // A change of letter case is a rename too; the key field can be renamed.
  const auto r = Run({"restructure", path_, "--rename", "qty:Amount", "--rename", "code:CODE"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("  1\tCODE\tAlpha\t6 *\n  2\tAmount\tShort\t2\n"), std::string::npos) << r.output;
  EXPECT_EQ(Records(), records);
  EXPECT_EQ(engine::VerifyTableFiles(path_, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  auto table = engine::Table::Open(path_, vexo::engine::testing::Opening());
  EXPECT_EQ(table->info().key_field_count, 1);
  table.reset();
  const auto defs = engine::ReadIndexDefs(path_, vexo::engine::testing::RealEnv());
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[1].fields, std::vector<int>{2});
}

// A table keyed on its first two fields, each key unique on the second alone
// or not, to drop the first key field from.
class KeyFieldDropTest : public RestructureToolTest {
 protected:
  void MakeKeyed(bool second_unique) {
    engine::TableSpec design;
    design.level = 4;
    design.key_field_count = 2;
    design.fields = {{"Shop", FieldType::Alpha, 4}, {"Line", FieldType::Short, 2}, {"Qty", FieldType::Short, 2}};
    auto table = engine::Table::Create(keyed_, design, vexo::engine::testing::Opening());
    table->Append({Value::Bytes("A"), Value::Int(2), Value::Int(20)});
    table->Append({Value::Bytes("A"), Value::Int(second_unique ? 3 : 1), Value::Int(30)});
    table->Append({Value::Bytes("B"), Value::Int(1), Value::Int(10)});
    table->Close();
  }
  const std::string keyed_ = tmp_ / "data/LINES.DB";
};

TEST_F(KeyFieldDropTest, TheKeyStaysOnItsRemainingFieldsByEitherWay) {
  struct Way {
    const char* name;
    std::vector<std::string> args;
  } ways[] = {
      {"the engine's", {"--drop", "shop"}},
      {"the component's", {"--drop", "shop", "--modify", "Qty:N"}},
      {"the component's, the key field moved last first", {"--move", "1:3", "--drop", "Shop", "--modify", "Qty:N"}},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    fs::remove_all(tmp_ / "data");
    fs::create_directories(tmp_ / "data");
    MakeKeyed(/*second_unique=*/true);
    std::vector<std::string> args = {"restructure", keyed_};
    args.insert(args.end(), way.args.begin(), way.args.end());
    const auto r = Run(args);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("key fields: 1\n"), std::string::npos) << r.output;
    auto table = engine::Table::Open(keyed_, vexo::engine::testing::Opening());
    EXPECT_EQ(table->info().key_field_count, 1);
    ASSERT_EQ(table->info().fields.size(), 2u);
    EXPECT_EQ(table->info().fields[0].name, "Line");
    table.reset();
    EXPECT_EQ(engine::VerifyTableFiles(keyed_, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(tmp_ / "data/LINES.PX"));
    // In the order of what remains of the key.
    const auto dump = Run({"dump", keyed_});
    EXPECT_EQ(dump.status, 0);
    EXPECT_EQ(dump.output, "1\t10\n2\t20\n3\t30\n");
  }
}

TEST_F(KeyFieldDropTest, AKeyThatWouldRepeatIsRefusedByEitherWay) {
  MakeKeyed(/*second_unique=*/false);
  const auto before = Snapshot(tmp_ / "data");
  const char* note = "have the same key (1); the primary key stays on what remains of it (\"Line\"), and that would repeat";
  const Refusal refused[] = {
      {"the engine's", {"--drop", "Shop"}, 1, note, "LINES.DB"},
      {"the component's", {"--drop", "Shop", "--rename", "Qty:Amount"}, 1, note, "LINES.DB"},
      {"the component's dry run", {"--drop", "Shop", "--dry-run", "--rename", "Qty:Amount"}, 1, note, "LINES.DB"},
  };
  ExpectRefused(refused, before);
}

TEST_F(KeyFieldDropTest, DroppingEveryKeyFieldLeavesTheTableUnkeyedByEitherWay) {
  for (const bool component : {false, true}) {
    SCOPED_TRACE(component ? "the component's way" : "the engine's way");
    fs::remove_all(tmp_ / "data");
    fs::create_directories(tmp_ / "data");
    MakeKeyed(/*second_unique=*/false);
    std::vector<std::string> args = {"restructure", keyed_, "--drop", "Shop", "--drop", "Line"};
    if (component) args.insert(args.end(), {"--rename", "Qty:Amount"});
    const auto r = Run(args);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("key fields: 0\n"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(tmp_ / "data/LINES.PX"));
    EXPECT_EQ(Run({"dump", keyed_}).output, "30\n20\n10\n");
    EXPECT_EQ(engine::VerifyTableFiles(keyed_, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vexo
