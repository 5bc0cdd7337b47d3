// Adding indexes to tables we make: key order, the files and their names,
// the errors, finding records by key, and writing all or nothing.
#include <gtest/gtest.h>

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "engine/format/field_codec.h"
#include "engine/index/index.h"
#include "engine/table/indexing.h"
#include "engine/format/status.h"
#include "engine/table/table.h"
#include "platform/coding.h"
#include "platform/error.h"
#include "tests/engine/index/index_test_util.h"
#include "tests/support/faulty_env.h"
#include "tests/support/tables.h"
#include "tests/support/engine_options.h"

namespace vexo::engine {

using platform::EncodeFixed16;
namespace {

using namespace testing;

FieldDef Field(const char* name, FieldType type, uint16_t size) {
  FieldDef f;
  f.name = name;
  f.type = type;
  f.size = size;
  return f;
}

std::unique_ptr<Table> OpenExclusive(const std::string& path, const std::string& password = "") {
  return Table::Open(path, Exclusive(password));
}

std::vector<std::string> Column(const std::string& path, size_t field) {
  auto t = Table::Open(path, vexo::engine::testing::Opening());
  std::vector<std::string> out;
  for (uint32_t i = 0; i < t->RecordCount(); ++i) out.push_back(t->ReadRecord(i)[field].s);
  return out;
}

// The status a call fails with; Ok when it does not fail.
template <class F>
Status StatusOf(F&& f) {
  try {
    f();
  } catch (const EngineError& e) {
    return e.status();
  }
  return Status::Ok;
}

std::string Trimmed(const std::string& s) { return s.substr(0, s.find('\0')); }

// The index field of each record of a .X, in order.
std::vector<std::string> XColumn(const std::string& path, size_t offset, size_t length) {
  std::vector<std::string> out;
  for (const auto& r : RecordsOf(path)) out.push_back(Trimmed(r.substr(offset, length)));
  return out;
}

TEST(AddIndexTest, PrimaryKeyPutsRecordsInKeyOrderAndIndexesEveryBlock) {
  TempDir dir;
  const std::string path = dir / "ITEMS.DB";
  // Enough records for a primary index of several levels.
  std::vector<Record> records;
  std::vector<std::string> codes;
  for (int i = 0; i < 12000; ++i) {
    char code[16];
    std::snprintf(code, sizeof code, "C%07d", (i * 7919) % 12000);
    codes.push_back(code);
    records.push_back(Item(code, "n", i, i % 1000 == 0 ? std::string(300, 'x') + code : ""));
  }
  MakeTable(path, ItemSpec(1), records);
  {
    auto t = OpenExclusive(path);
    AddIndex(*t, Primary({1}), vexo::engine::testing::RealOptions());
  }
  auto t = Table::Open(path, vexo::engine::testing::Opening());
  EXPECT_EQ(t->info().file_type, 0);
  EXPECT_EQ(t->info().key_field_count, 1);
  std::sort(codes.begin(), codes.end());
  ASSERT_EQ(t->RecordCount(), codes.size());
  for (uint32_t i = 0; i < t->RecordCount(); ++i) {
    const Record r = t->ReadRecord(i);
    ASSERT_EQ(r[0].s, codes[i]);
    // Memos travel with their records.
    if (r[2].i % 1000 == 0) {
      EXPECT_EQ(r[3].s, std::string(300, 'x') + codes[i]);
    }
  }
  t.reset();
  const auto set = FindIndexFiles(path, vexo::engine::testing::RealEnv());
  EXPECT_EQ(set.primary, dir / "ITEMS.PX");
  const px::IndexFile ix = px::ParseIndexFile(ReadFile(set.primary), set.primary);
  EXPECT_GE(ix.levels, 2);
  EXPECT_EQ(ix.root, 1);
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});

  EXPECT_EQ(FindByPrimaryKey(path, {Value::Bytes("C0000000")}, vexo::engine::testing::RealEnv()),
            std::vector<uint32_t>{0});
  EXPECT_EQ(FindByPrimaryKey(path, {Value::Bytes("C0011999")}, vexo::engine::testing::RealEnv()),
            std::vector<uint32_t>{11999});
  EXPECT_EQ(FindByPrimaryKey(path, {Value::Bytes("C0005000")}, vexo::engine::testing::RealEnv()),
            std::vector<uint32_t>{5000});
  EXPECT_TRUE(FindByPrimaryKey(path, {Value::Bytes("C0005000x")}, vexo::engine::testing::RealEnv()).empty());
  EXPECT_TRUE(FindByPrimaryKey(path, {Value::Bytes("A")}, vexo::engine::testing::RealEnv()).empty());
  EXPECT_TRUE(FindByPrimaryKey(path, {Value::Bytes("D")}, vexo::engine::testing::RealEnv()).empty());
}

TEST(AddIndexTest, DuplicateKeyFailsAndChangesNothing) {
  TempDir dir;
  const std::string path = dir / "DUP.DB";
  MakeTable(path, ItemSpec(), {Item("B", "b", 1), Item("A", "a", 2), Item("B", "c", 3)});
  {
    auto t = OpenExclusive(path);
    AddIndex(*t, Secondary("Name", {2}), vexo::engine::testing::RealOptions());
  }
  const auto before = Snapshot(dir.path());
  auto t = OpenExclusive(path);
  try {
    AddIndex(*t, Primary({1}), vexo::engine::testing::RealOptions());
    FAIL() << "no key violation";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.status(), Status::KeyViolation);
    EXPECT_NE(std::string(e.what()).find("DUP.DB"), std::string::npos);
  }
  // A unique secondary index is held to the same.
  IndexDef unique = Secondary("Codes", {1}, true);
  unique.unique = true;
  EXPECT_EQ(StatusOf([&] { AddIndex(*t, unique, vexo::engine::testing::RealOptions()); }), Status::KeyViolation);
  t.reset();
  EXPECT_EQ(Snapshot(dir.path()), before);
}

TEST(AddIndexTest, BadDefinitionsAreRefused) {
  TempDir dir;
  const std::string path = dir / "BAD.DB";
  MakeTable(path, ItemSpec(), {Item("A", "a", 1)});
  IndexDef seventeen = Secondary("Many", {});
  for (int i = 0; i < 17; ++i) seventeen.fields.push_back(1 + i % 3);
  IndexDef ci_primary = Primary({1});
  ci_primary.case_insensitive = true;
  const struct {
    const char* what;
    IndexDef def;
    Status want;
    const char* says = "";  // the name and the rule broken
  } cases[] = {
      {"no fields", Secondary("None", {}), Status::InvalidParameter},
      {"field 9 of 4", Secondary("Far", {9}), Status::FieldNotFound},
      {"field 0", Secondary("Zero", {0}), Status::FieldNotFound},
      {"primary key not on the first fields", Primary({2}), Status::InvalidParameter},
      {"primary key out of order", Primary({2, 1}), Status::InvalidParameter},
      {"case-insensitive primary key", ci_primary, Status::InvalidParameter},
      {"memo field", Secondary("Note", {4}), Status::InvalidParameter},
      {"17 fields", seventeen, Status::InvalidParameter},
      {"composite without a name", Secondary("", {1, 2}), Status::InvalidParameter},
      {"a field twice", Secondary("Twice", {2, 1, 2}), Status::InvalidParameter, "field \"Name\" is named twice"},
      {"a field twice in a primary key", Primary({1, 1}), Status::InvalidParameter, "field \"Code\" is named twice"},
      {"a tab in the name", Secondary("By\tName", {2}, true), Status::InvalidParameter,
       "\"By\\tName\" holds a control character"},
      {"a line end in the name", Secondary("Two\nLines", {1, 2}), Status::InvalidParameter,
       "\"Two\\nLines\" holds a control character"},
      {"a path for a name", Secondary("../../etc/evil", {2}, true), Status::InvalidParameter,
       "\"../../etc/evil\" holds \"/\""},
      {"a Windows path for a name", Secondary("..\\evil", {1, 2}), Status::InvalidParameter, "holds \"\\\""},
      {"a drive for a name", Secondary("C:evil", {1, 2}), Status::InvalidParameter, "holds \":\""},
      {"a wildcard in the name", Secondary("Any*", {1, 2}), Status::InvalidParameter, "holds \"*\""},
      {"another field's name", Secondary("qty", {2}, true), Status::InvalidParameter,
       "index name \"qty\" is the name of field 3"},
      {"its field's name on more fields", Secondary("Name", {2, 3}), Status::InvalidParameter,
       "index name \"Name\" is the name of field 2"},
  };
  const auto before = Snapshot(dir.path());
  auto t = OpenExclusive(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One at a time and in a run of several, as the rebuild pass adds them.
    for (const bool together : {false, true}) {
      try {
        if (together) {
          AddIndexes(*t, {c.def}, vexo::engine::testing::RealOptions());
        } else {
          AddIndex(*t, c.def, vexo::engine::testing::RealOptions());
        }
        ADD_FAILURE() << "added";
      } catch (const EngineError& e) {
        EXPECT_EQ(e.status(), c.want) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      }
    }
  }
  t.reset();
  EXPECT_EQ(Snapshot(dir.path()), before);
}

// Every .XGn name the engine gives out is one that a later rewrite of the
// table finds and carries along; past the last one, a clear refusal.
TEST(AddIndexTest, EveryCompositeIndexSurvivesARewriteAndOneMoreIsRefused) {
  TempDir dir;
  const std::string path = dir / "Many.db";
  MakeTable(path, ItemSpec(), {Item("B", "beta", 2), Item("A", "alpha", 1), Item("C", "gamma", 3)});
  auto table = OpenExclusive(path);
  for (int n = 0; n < kMaxCompositeIndexes; ++n)
    AddIndex(*table, Secondary("Ix" + std::to_string(n), {2}, true), vexo::engine::testing::RealOptions());
  try {
    AddIndex(*table, Secondary("OneTooMany", {2}, true), vexo::engine::testing::RealOptions());
    ADD_FAILURE() << "a composite index past the last name was added";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.status(), Status::InvalidParameter);
    EXPECT_NE(std::string(e.what()).find(std::to_string(kMaxCompositeIndexes)), std::string::npos) << e.what();
  }
  // Keyed now: the .DB is rewritten in key order, every index with it; and
  // again when a record changes.
  AddIndex(*table, Primary({1}), vexo::engine::testing::RealOptions());
  table->Append(Item("D", "delta", 4));
  table->Close();
  const IndexFileSet set = FindIndexFiles(path, vexo::engine::testing::RealEnv());
  ASSERT_EQ(set.secondary.size(), static_cast<size_t>(kMaxCompositeIndexes));
  for (const auto& s : set.secondary) EXPECT_FALSE(s.y.empty()) << s.x;
  EXPECT_EQ(FindCompanionFiles(path, vexo::engine::testing::RealEnv()).size(), 2u * kMaxCompositeIndexes + 1);
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  EXPECT_EQ(Column(path, 0), (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(ReadIndexDefs(path, vexo::engine::testing::RealEnv()).size(),
            static_cast<size_t>(kMaxCompositeIndexes) + 1);
}

TEST(AddIndexTest, SecondaryIndexesSortAsAsked) {
  TempDir dir;
  const std::string path = dir / "people.db";
  MakeTable(path, ItemSpec(2, "DBWINUS0"),
            {Item("1", "smith", 5), Item("2", "Brown", -3), Item("3", "SMITH", 0), Item("4", "adams", 12),
             Item("5", "Smith", 7), Item("6", "", 1), Item("7", "brown", -40)});
  auto t = OpenExclusive(path);
  AddIndex(*t, Primary({1}), vexo::engine::testing::RealOptions());
  AddIndex(*t, Secondary("name", {2}),
           vexo::engine::testing::RealOptions());  // named after its field (letter case aside)
  AddIndex(*t, Secondary("ByName", {2}, true), vexo::engine::testing::RealOptions());  // without regard to case
  AddIndex(*t, Secondary("NameDown", {2}, true, true), vexo::engine::testing::RealOptions());        // descending
  AddIndex(*t, Secondary("Qty", {3}, false, true), vexo::engine::testing::RealOptions());  // descending numbers
  AddIndex(*t, Secondary("NameQty", {2, 3}), vexo::engine::testing::RealOptions());                  // two fields
  t.reset();

  // Letter case of the table's extension; hex field numbers; XGn in turn.
  for (const char* f : {"people.px", "people.x02", "people.y02", "people.xg0", "people.yg0", "people.xg1",
                        "people.yg1", "people.xg2", "people.xg3"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / f)) << f;
  }
  // Dictionary order (DBWINUS0): small letters first when only case differs.
  EXPECT_EQ(XColumn(dir / "people.x02", 0, 20),
            (std::vector<std::string>{"", "adams", "brown", "Brown", "smith", "Smith", "SMITH"}));
  // Case not counted, the text stored upper-cased: ties go by the primary
  // key behind it, which keeps its case.
  EXPECT_EQ(XColumn(dir / "people.xg0", 0, 20),
            (std::vector<std::string>{"", "ADAMS", "BROWN", "BROWN", "SMITH", "SMITH", "SMITH"}));
  EXPECT_EQ(XColumn(dir / "people.xg0", 20, 10), (std::vector<std::string>{"6", "4", "2", "7", "1", "3", "5"}));
  EXPECT_EQ(XColumn(dir / "people.xg1", 0, 20),
            (std::vector<std::string>{"SMITH", "SMITH", "SMITH", "BROWN", "BROWN", "ADAMS", ""}));
  EXPECT_EQ(XColumn(dir / "people.xg1", 20, 10), (std::vector<std::string>{"1", "3", "5", "2", "7", "4", "6"}));
  std::vector<int64_t> qty;
  for (const auto& r : RecordsOf(dir / "people.xg2")) qty.push_back(DecodeField(Field("Qty", FieldType::Long, 4), r.data()).i);
  EXPECT_EQ(qty, (std::vector<int64_t>{12, 7, 5, 1, 0, -3, -40}));

  const auto defs = ReadIndexDefs(path, vexo::engine::testing::RealEnv());
  ASSERT_EQ(defs.size(), 6u);
  EXPECT_TRUE(defs[0].primary);
  EXPECT_EQ(defs[1].name, "Name");  // a .Xnn index bears its field's name
  EXPECT_FALSE(defs[1].case_insensitive);
  EXPECT_EQ(defs[2].name, "ByName");
  EXPECT_TRUE(defs[2].case_insensitive);
  EXPECT_TRUE(defs[3].descending && defs[3].case_insensitive);
  EXPECT_EQ(defs[5].fields, (std::vector<int>{2, 3}));

  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  // Finding through the indexes: record numbers in storage (key) order.
  EXPECT_EQ(FindByIndex(path, "byname", {Value::Bytes("smith")}, vexo::engine::testing::RealEnv()),
            (std::vector<uint32_t>{0, 2, 4}));
  EXPECT_EQ(FindByIndex(path, "Name", {Value::Bytes("Smith")}, vexo::engine::testing::RealEnv()),
            (std::vector<uint32_t>{4}));
  EXPECT_EQ(FindByIndex(path, "NameQty", {Value::Bytes("brown"), Value::Int(-40)}, vexo::engine::testing::RealEnv()),
            (std::vector<uint32_t>{6}));
  EXPECT_TRUE(FindByIndex(path, "ByName", {Value::Bytes("jones")}, vexo::engine::testing::RealEnv()).empty());
  EXPECT_THROW(FindByIndex(path, "Nothing", {Value::Bytes("x")}, vexo::engine::testing::RealEnv()), EngineError);

  // A name or a field's plain index already there; a .XGn index named as
  // the .X02 is (after its field), and a .Xnn index on the field whose
  // name a .XGn index bears.
  auto again = OpenExclusive(path);
  for (const IndexDef& d : {Secondary("Name", {2}), Secondary("BYNAME", {3}, true), Secondary("name", {2}, true),
                            Secondary("", {3})}) {
    EXPECT_EQ(StatusOf([&] { AddIndex(*again, d, vexo::engine::testing::RealOptions()); }), Status::InvalidParameter)
        << d.name;
  }
}

// Text of a case-insensitive index, as the records hold it and as Paradox
// stores it (upper-cased by the table's sort order, Windows-1252 here: ß
// has no capital, ÿ's is Ÿ).
struct CaseText {
  const char* code;  // the primary key, which keeps its case
  const char* record;
  const char* stored;
  int qty;
};
const CaseText kCaseTexts[] = {
    {"a1", "50,0l-7,2x1575/229", "50,0L-7,2X1575/229", 1},
    {"b2", "a\xe7\xe3o", "A\xc7\xc3O", 2},
    {"c3", "\xe9lan", "\xc9LAN", 3},
    {"d4", "stra\xdf" "e", "STRA\xdf" "E", 4},
    {"e5", "m\xff", "M\x9f", 5},
    {"f6", "Caf\xe9", "CAF\xc9", 6},
};

// A table of kCaseTexts with a case-insensitive index on Qty and Name (as
// the application's composite indexes mix numbers and text) and one on Name.
void MakeCaseTable(const std::string& path, const std::string& sort_order, bool keyed) {
  std::vector<Record> items;
  for (const CaseText& c : kCaseTexts) items.push_back(Item(c.code, c.record, c.qty));
  MakeTable(path, ItemSpec(2, sort_order), items);
  auto t = OpenExclusive(path);
  if (keyed) AddIndex(*t, Primary({1}), vexo::engine::testing::RealOptions());
  AddIndex(*t, Secondary("QtyName", {3, 2}, true), vexo::engine::testing::RealOptions());
  AddIndex(*t, Secondary("ByName", {2}, true), vexo::engine::testing::RealOptions());
}

TEST(AddIndexTest, CaseInsensitiveIndexesStoreTheirTextUpperCased) {
  for (const char* order : {"DBWINUS0", "ascii"}) {
    for (const bool keyed : {true, false}) {
      SCOPED_TRACE(std::string(order) + (keyed ? ", keyed" : ", unkeyed"));
      TempDir dir;
      const std::string path = dir / "CASES.DB";
      MakeCaseTable(path, order, keyed);
      std::vector<std::string> stored, codes;
      for (const CaseText& c : kCaseTexts) {
        stored.push_back(c.stored);
        codes.push_back(c.code);
      }
      // QtyName: a Long (4 bytes), then the text; by Qty, so in kCaseTexts' order.
      EXPECT_EQ(XColumn(dir / "CASES.XG0", 4, 20), stored);
      if (keyed) {
        EXPECT_EQ(XColumn(dir / "CASES.XG0", 24, 10), codes);
      }
      std::vector<std::string> by_name = XColumn(dir / "CASES.XG1", 0, 20);
      std::sort(by_name.begin(), by_name.end());
      std::sort(stored.begin(), stored.end());
      EXPECT_EQ(by_name, stored);
      // The .YG's keys are the first keys of the .XG's blocks, text and all.
      for (const auto& [x, y] : {std::pair{"CASES.XG0", "CASES.YG0"}, std::pair{"CASES.XG1", "CASES.YG1"}}) {
        const auto leaves = LeafEntries(px::ParseIndexFile(ReadFile(dir / y), y));
        ASSERT_EQ(leaves.size(), 1u) << y;
        EXPECT_EQ(leaves[0].key, RecordsOf(dir / x).front().substr(0, leaves[0].key.size())) << y;
      }
      EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
      // Found in any letter case; "m\xff" is the fifth record, keyed or not.
      for (const char* key : {"m\xff", "M\x9f", "m\x9f"}) {
        EXPECT_EQ(FindByIndex(path, "ByName", {Value::Bytes(key)}, vexo::engine::testing::RealEnv()),
                  (std::vector<uint32_t>{4}))
            << key;
        EXPECT_EQ(FindByIndex(path, "QtyName", {Value::Int(5), Value::Bytes(key)}, vexo::engine::testing::RealEnv()),
                  (std::vector<uint32_t>{4}))
            << key;
      }
      EXPECT_EQ(FindByIndex(path, "ByName", {Value::Bytes("50,0L-7,2x1575/229")}, vexo::engine::testing::RealEnv()),
                (std::vector<uint32_t>{0}));
    }
  }
}

// Replaces every `from` in the table's index files (.X and .Y) with `to`.
void RewriteIndexText(const TempDir& dir, const std::string& from, const std::string& to) {
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string ext = Upper(e.path().extension().string());
    if (ext.rfind(".X", 0) != 0 && ext.rfind(".Y", 0) != 0) continue;
    std::string bytes = ReadFile(e.path().string());
    for (size_t at = 0; (at = bytes.find(from, at)) != std::string::npos; at += to.size()) bytes.replace(at, from.size(), to);
    WriteFile(e.path().string(), bytes);
  }
}

TEST(AddIndexTest, ACaseInsensitiveIndexInEitherLetterCaseIsSoundAndAPackStoresItUpperCased) {
  // The text the index files hold for each of kCaseTexts: the records' own
  // or Paradox's, but for those of `except`.
  auto holding = [](bool own, const std::map<size_t, std::string>& except = {}) {
    std::vector<std::string> out;
    for (size_t i = 0; i < std::size(kCaseTexts); ++i) {
      const auto it = except.find(i);
      out.push_back(it != except.end() ? it->second : own ? kCaseTexts[i].record : kCaseTexts[i].stored);
    }
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::string> held;
    bool sound;
  };
  const Case cases[] = {
      {"upper-cased, as Paradox writes it", holding(false), true},
      {"the records' own text, as our earlier versions wrote it", holding(true), true},
      {"some of each, Paradox's entries added to ours",
       holding(true, {{0, kCaseTexts[0].stored}, {3, kCaseTexts[3].stored}}), true},
      {"in neither case of the record", holding(false, {{2, "\xe9Lan"}}), true},
      {"text that differs beyond letter case", holding(false, {{2, "ELAN"}}), false},
  };
  std::vector<std::string> stored = holding(false);
  for (const Case& c : cases) {
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (streamed ? ", packed as read" : ", packed held"));
      TempDir dir;
      const std::string path = dir / "CASES.DB";
      MakeCaseTable(path, "DBWINUS0", true);
      for (size_t i = 0; i < std::size(kCaseTexts); ++i) {
        for (const std::string from : {kCaseTexts[i].record, kCaseTexts[i].stored}) {
          if (from != c.held[i]) RewriteIndexText(dir, from, c.held[i]);
        }
      }
      ASSERT_EQ(XColumn(dir / "CASES.XG0", 4, 20), c.held);
      EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()).empty(), c.sound);
      OpenOptions options = Exclusive();
      if (streamed) options.resident_limit = 0;
      auto t = Table::Open(path, options);
      t->Pack();
      t.reset();
      EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
      EXPECT_EQ(XColumn(dir / "CASES.XG0", 4, 20), stored);
    }
  }
}

// Long keys, so that a few thousand records make trees of three levels.
TEST(AddIndexTest, IndexTreeBlocksKeepOneEntrysRoomFreeAtEveryLevel) {
  TempDir dir;
  const std::string path = dir / "LONG.DB";
  TableSpec design;
  design.fields = {Field("Code", FieldType::Alpha, 255), Field("Name", FieldType::Alpha, 20)};
  std::vector<Record> items;
  for (int i = 0; i < 1500; ++i) {
    char code[8];
    std::snprintf(code, sizeof code, "K%04d", i);
    items.push_back({Value::Bytes(code), Value::Bytes("n" + std::to_string(i % 97))});
  }
  MakeTable(path, design, items);
  {
    auto t = OpenExclusive(path);
    AddIndex(*t, Primary({1}), vexo::engine::testing::RealOptions());
    AddIndex(*t, Secondary("Name", {2}), vexo::engine::testing::RealOptions());
  }
  for (const char* f : {"LONG.PX", "LONG.Y02"}) {
    SCOPED_TRACE(f);
    const px::IndexFile ix = px::ParseIndexFile(ReadFile(dir / f), f);
    const size_t fits = (ix.block_size - 6) / ix.record_size;
    const auto fill = TreeFill(ix);
    ASSERT_GE(fill.size(), 3u);
    for (const auto& level : fill) {
      for (size_t b = 0; b + 1 < level.size(); ++b) EXPECT_EQ(level[b], fits - 1);
      EXPECT_LE(level.back(), fits - 1);
    }
  }
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  EXPECT_EQ(FindByPrimaryKey(path, {Value::Bytes("K1234")}, vexo::engine::testing::RealEnv()),
            (std::vector<uint32_t>{1234}));
  EXPECT_EQ(FindByIndex(path, "Name", {Value::Bytes("n5")}, vexo::engine::testing::RealEnv()).size(), 16u);
}

TEST(AddIndexTest, TableWithoutItsIndexFilesKeepsItsKeyAndGetsItsPrimaryIndexBack) {
  TempDir dir;
  const std::string path = dir / "STOCK.DB";
  MakeTable(path, ItemSpec(), {Item("B", "x", 1), Item("A", "y", 2), Item("C", "x", 3)});
  {
    auto t = OpenExclusive(path);
    AddIndex(*t, Primary({1}), vexo::engine::testing::RealOptions());
    AddIndex(*t, Secondary("ByName", {2}, true), vexo::engine::testing::RealOptions());
  }
  for (const char* f : {"STOCK.PX", "STOCK.XG0", "STOCK.YG0"}) std::filesystem::remove(dir / f);
  ASSERT_NO_THROW(Table::Open(path, vexo::engine::testing::Opening()));
  // The key is the header's; the missing .PX is still a fault to report.
  {
    const std::vector<IndexDef> defs = ReadIndexDefs(path, vexo::engine::testing::RealEnv());
    ASSERT_EQ(defs.size(), 1u);
    EXPECT_TRUE(defs[0].primary);
    EXPECT_EQ(defs[0].fields, std::vector<int>{1});
  }
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()),
            std::vector<std::string>{path + ": the table is keyed on 1 field(s) but its .PX file is missing"});

  // A secondary index first: the table stays keyed, its .PX comes back, and
  // the index points at records by key.
  {
    auto t = OpenExclusive(path);
    AddIndex(*t, Secondary("ByName", {2}, true), vexo::engine::testing::RealOptions());
  }
  EXPECT_EQ(Table::Open(path, vexo::engine::testing::Opening())->info().file_type, 0);
  EXPECT_EQ(FindIndexFiles(path, vexo::engine::testing::RealEnv()).primary, dir / "STOCK.PX");
  {
    const auto x = px::ParseSecondaryHeader(ReadFile(dir / "STOCK.XG0"), "x");
    EXPECT_EQ(x.field_numbers.size(), 3u);  // Name, Code, Blk Num
  }
  EXPECT_EQ(Column(path, 0), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(ReadIndexDefs(path, vexo::engine::testing::RealEnv()).size(), 2u);
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  EXPECT_EQ(FindByIndex(path, "ByName", {Value::Bytes("x")}, vexo::engine::testing::RealEnv()),
            (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(FindByPrimaryKey(path, {Value::Bytes("C")}, vexo::engine::testing::RealEnv()), (std::vector<uint32_t>{2}));
}

// Makes a table keyed on its first `key_fields` fields in its header alone,
// as a table looks whose .PX went missing.
void MarkKeyed(const std::string& path, int key_fields) {
  std::string bytes = ReadFile(path);
  bytes[dbh::kFileType] = 0;
  EncodeFixed16(bytes.data() + dbh::kKeyFields, static_cast<uint16_t>(key_fields));
  WriteFile(path, bytes);
}

// Whatever writes a keyed table without its .PX makes the .PX again from
// the key its header records, the records in key order; two records with
// one key stop the write with nothing written, naming the table.
TEST(AddIndexTest, EveryWriteOfAKeyedTableWithoutItsPrimaryIndexKeepsTheKey) {
  struct Write {
    const char* what;
    std::function<void(Table&)> run;
  };
  const Write writes[] = {
      {"adding a secondary index",
       [](Table& t) { AddIndex(t, Secondary("ByName", {2}, true), vexo::engine::testing::RealOptions()); }},
      {"rebuilding the indexes", [](Table& t) { RebuildIndexes(t, vexo::engine::testing::RealOptions()); }},
      {"a change of its own",
       [](Table& t) {
         t.Update(0, Item("B", "x", 10));
         t.Flush();
       }},
  };
  for (const Write& w : writes) {
    for (const bool repeated : {false, true}) {
      SCOPED_TRACE(std::string(w.what) + (repeated ? ", a key repeated" : ""));
      TempDir dir;
      const std::string path = dir / "STOCK.DB";
      MakeTable(path, ItemSpec(), {Item("B", "x", 1), Item("A", "y", 2), Item(repeated ? "B" : "C", "x", 3)});
      MarkKeyed(path, 1);
      const auto before = Snapshot(dir.path());
      auto t = OpenExclusive(path);
      if (!repeated) {
        ASSERT_NO_THROW(w.run(*t));
        t->Close();
        EXPECT_EQ(Table::Open(path, vexo::engine::testing::Opening())->info().file_type, 0);
        EXPECT_EQ(Table::Open(path, vexo::engine::testing::Opening())->info().key_field_count, 1);
        EXPECT_EQ(Column(path, 0), (std::vector<std::string>{"A", "B", "C"}));
        EXPECT_EQ(FindIndexFiles(path, vexo::engine::testing::RealEnv()).primary, dir / "STOCK.PX");
        EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
        continue;
      }
      try {
        w.run(*t);
        ADD_FAILURE() << "written";
      } catch (const EngineError& e) {
        EXPECT_EQ(e.status(), Status::KeyViolation) << e.what();
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
      }
      t.reset();  // its change is not written
      EXPECT_EQ(Snapshot(dir.path()), before);
      EXPECT_EQ(ReadIndexDefs(path, vexo::engine::testing::RealEnv()).size(), 1u);
    }
  }
}

// A sample keyed table without its .PX: the missing file is the one fault,
// and a rebuild makes it again beside the secondary index.
TEST(AddIndexTest, MissingPrimaryIndexIsTheOneFaultFoundAndARebuildMakesItAgain) {
  TempDir dir;
  const std::string path = CopySample("db/CUSTOMER.DB", dir.path());
  const std::string px = ReadFile(dir / "CUSTOMER.PX");
  const std::string db = ReadFile(path);
  std::filesystem::remove(dir / "CUSTOMER.PX");
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()),
            std::vector<std::string>{path + ": the table is keyed on 1 field(s) but its .PX file is missing"});
  EXPECT_EQ(ReadIndexDefs(path, vexo::engine::testing::RealEnv()).size(), 2u);
  RebuildIndexFiles(path, vexo::engine::testing::RealOptions());
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(dir / "CUSTOMER.PX").size(), px.size());
  // Its records were in key order already: the table's file stands as
  // Paradox wrote it.
  EXPECT_EQ(ReadFile(path), db);
}

TEST(AddIndexTest, AKeyedTableInKeyOrderKeepsItsFileAndGetsTheSameIndexes) {
  TempDir dir;
  const std::string path = dir / "STOCK.DB";
  std::vector<Record> items;
  for (int i = 299; i >= 0; --i) {
    char code[8];
    std::snprintf(code, sizeof code, "K%04d", i);
    items.push_back(Item(code, i % 2 ? "odd" : "even", i));
  }
  MakeTable(path, ItemSpec(), items);
  {
    // Keyed for the first time: the records go into key order.
    auto t = OpenExclusive(path);
    AddIndex(*t, Primary({1}), vexo::engine::testing::RealOptions());
    AddIndex(*t, Secondary("ByName", {2}, true), vexo::engine::testing::RealOptions());
    t->Close();
  }
  const std::string db = ReadFile(path), px = ReadFile(dir / "STOCK.PX"), xg = ReadFile(dir / "STOCK.XG0");
  ASSERT_EQ(Column(path, 0).front(), "K0000");
  for (const char* f : {"STOCK.PX", "STOCK.XG0", "STOCK.YG0"}) std::filesystem::remove(dir / f);
  {
    auto t = OpenExclusive(path);
    AddIndex(*t, Primary({1}), vexo::engine::testing::RealOptions());
    AddIndex(*t, Secondary("ByName", {2}, true), vexo::engine::testing::RealOptions());
    t->Close();
  }
  EXPECT_EQ(ReadFile(path), db);
  EXPECT_EQ(ReadFile(dir / "STOCK.PX"), px);
  EXPECT_EQ(ReadFile(dir / "STOCK.XG0"), xg);
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  EXPECT_EQ(FindByPrimaryKey(path, {Value::Bytes("K0123")}, vexo::engine::testing::RealEnv()),
            (std::vector<uint32_t>{123}));
}

TEST(AddIndexTest, RebuildRepairsIndexFilesLeftBehindByTheRecords) {
  TempDir dir;
  const std::string path = dir / "LOG.DB";
  MakeTable(path, ItemSpec(), {Item("M", "m", 1), Item("D", "d", 2)});
  {
    auto t = OpenExclusive(path);
    AddIndex(*t, Primary({1}), vexo::engine::testing::RealOptions());
    AddIndex(*t, Secondary("Qty", {3}), vexo::engine::testing::RealOptions());
  }
  // Another program changes the records and leaves the index files stale.
  const auto stale = Snapshot(dir.path());
  {
    auto t = OpenExclusive(path);
    t->Append(Item("A", "a", 3));
    t->Update(0, Item("B", "d", 20));
    t->Flush();
  }
  for (const char* f : {"LOG.PX", "LOG.X03", "LOG.Y03"}) WriteFile(dir / f, stale.at(f));
  EXPECT_FALSE(VerifyTableFiles(path, vexo::engine::testing::RealOptions()).empty());
  auto t = OpenExclusive(path);
  RebuildIndexes(*t, vexo::engine::testing::RealOptions());
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  // The open table holds the rebuilt file and writes on from there.
  ASSERT_EQ(t->RecordCount(), 3u);
  EXPECT_EQ(t->ReadRecord(1)[0].s, "B");
  t->Delete(0);
  t->Flush();
  t.reset();
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  EXPECT_EQ(Column(path, 0), (std::vector<std::string>{"B", "M"}));
}

TEST(AddIndexTest, EncryptedTablesStayEncrypted) {
  TempDir dir;
  const std::string path = dir / "SECRET.DB";
  TableSpec design = ItemSpec();
  design.password = "9573";
  {
    auto t = Table::Create(path, design, vexo::engine::testing::Opening());
    for (const char* c : {"K", "B", "X", "A"}) t->Append(Item(c, std::string("n") + c, 1, std::string(100, *c)));
    t->Flush();
    AddIndex(*t, Primary({1}), vexo::engine::testing::RealOptions());
  }
  {
    auto t = OpenExclusive(path, "9573");
    AddIndex(*t, Secondary("ByName", {2}, true), vexo::engine::testing::RealOptions());
  }
  EXPECT_THROW(Table::Open(path, vexo::engine::testing::Opening()), EngineError);  // still needs its password
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  auto t = Table::Open(path, [] {
    OpenOptions o = vexo::engine::testing::Opening();
    o.password = "9573";
    return o;
  }());
  ASSERT_EQ(t->RecordCount(), 4u);
  EXPECT_EQ(t->ReadRecord(0)[0].s, "A");
  EXPECT_EQ(t->ReadRecord(3)[3].s, std::string(100, 'X'));
}

// Fails the n-th creation, sync or rename of a file.
using FailingEnv = platform::testing::FaultyEnv;

// A process stopped anywhere in the write of a new primary key (four
// files) leaves a table that the next open finds as it was before or as it
// is after, with nothing left behind.
TEST(AddIndexTest, AStopPartWayIsPutRightByTheNextOpen) {
  auto fresh = [](const TempDir& dir) {
    const std::string path = dir / "ATOM.DB";
    MakeTable(path, ItemSpec(), {Item("C", "c", 1), Item("A", "a", 2), Item("B", "b", 3)});
    auto t = OpenExclusive(path);
    AddIndex(*t, Secondary("ByName", {2}, true), vexo::engine::testing::RealOptions());
    return path;
  };
  std::map<std::string, std::string> before, after;
  {
    TempDir dir;
    const std::string path = fresh(dir);
    before = Snapshot(dir.path());
    AddIndexToFile(path, Primary({1}), vexo::engine::testing::RealOptions());
    after = Snapshot(dir.path());
  }
  int stops = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("stopped at call " + std::to_string(n));
    TempDir dir;
    const std::string path = fresh(dir);
    FailingEnv env(n, FailingEnv::kStop);
    try {
      AddIndexToFile(path, Primary({1}), vexo::engine::testing::OptionsWith(&env));
    } catch (const EngineError&) {
    }
    if (!env.failed()) break;
    ++stops;
    OpenExclusive(path)->Close();
    const auto now = Snapshot(dir.path());
    if (now != after) { EXPECT_EQ(now, before); }
    EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  }
  EXPECT_GE(stops, 16);
}

TEST(AddIndexTest, AFailurePartWayLeavesEveryFileAsItWas) {
  TempDir dir;
  const std::string path = dir / "ATOM.DB";
  MakeTable(path, ItemSpec(), {Item("C", "c", 1), Item("A", "a", 2), Item("B", "b", 3)});
  {
    auto t = OpenExclusive(path);
    AddIndex(*t, Secondary("ByName", {2}, true), vexo::engine::testing::RealOptions());
  }
  const auto before = Snapshot(dir.path());
  // The primary key writes four files (.DB, .PX, .XG0, .YG0): fail each
  // step in turn until none is left to fail.
  int failures = 0;
  for (int n = 1;; ++n) {
    FailingEnv env(n);
    try {
      AddIndexToFile(path, Primary({1}), vexo::engine::testing::OptionsWith(&env));
    } catch (const EngineError& e) {
      ++failures;
      EXPECT_EQ(e.status(), Status::Io) << e.what();
      ASSERT_EQ(Snapshot(dir.path()), before) << "after failing step " << n;
      continue;
    }
    break;
  }
  EXPECT_GE(failures, 8);  // four files written, synced and moved in
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  EXPECT_EQ(Column(path, 0), (std::vector<std::string>{"A", "B", "C"}));
}

}  // namespace
}  // namespace vexo::engine
