// Referential-integrity links added and dropped by a restructure: both
// tables' .VALs written together, refusals that change no file, and the
// samples' links rebuilt from tables without them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/files/table_checks.h"
#include "engine/files/table_files.h"
#include "engine/format/val_file.h"
#include "engine/index/index.h"
#include "engine/table/restructure.h"
#include "engine/table/indexing.h"
#include "engine/table/table.h"
#include "platform/coding.h"
#include "platform/path.h"
#include "tests/support/engine_test_util.h"
#include "tests/support/tables.h"
#include "tests/support/engine_options.h"

namespace vexo::engine {

using platform::DecodeFixed32;
namespace {

namespace fs = std::filesystem;
using testing::Exclusive;
using testing::ReadAll;
using testing::ReadFile;
using testing::Snapshot;
using testing::TempDir;
using testing::WriteFile;

void MakeTable(const std::string& path, const TableSpec& shape, const std::vector<Record>& records) {
  auto table = Table::Create(path, shape, vexo::engine::testing::Opening());
  for (const auto& r : records) table->Append(r);
  table->Close();
}

void Restructure(const std::string& path, const RestructurePlan& plan) {
  auto table = Table::Open(path, Exclusive());
  RestructureTable(*table, plan, vexo::engine::testing::RealOptions());
  table->Close();
}

IndexDef IndexOn(std::vector<int> fields, const std::string& name = "") {
  IndexDef d;
  d.fields = std::move(fields);
  d.name = name;
  return d;
}

// PARENT (Id key, Name), ORDERS (No key, Parent, Region, Sub) whose Parent
// values 1..3 are all in PARENT, with an index on Parent; REGIONS keyed on
// two fields; LOOSE without a key.
struct Tables {
  TempDir dir;
  std::string parent = dir / "PARENT.DB", orders = dir / "ORDERS.DB", regions = dir / "REGIONS.DB",
              loose = dir / "LOOSE.DB";
  Tables() {
    TableSpec p;
    p.level = 5;
    p.fields = {{"Id", FieldType::Long, 4}, {"Name", FieldType::Alpha, 20}};
    p.key_field_count = 1;
    MakeTable(parent, p, {{Value::Int(1), Value::Bytes("one")}, {Value::Int(2), Value::Bytes("two")},
                          {Value::Int(3), Value::Bytes("three")}, {Value::Int(4), Value::Bytes("four")}});
    TableSpec o;
    o.level = 5;
    o.fields = {{"No", FieldType::Long, 4}, {"Parent", FieldType::Long, 4}, {"Region", FieldType::Alpha, 8},
                {"Sub", FieldType::Short, 2}};
    o.key_field_count = 1;
    std::vector<Record> rows;
    for (int i = 0; i < 12; ++i) {
      rows.push_back({Value::Int(i), i == 5 ? Value::Null() : Value::Int(1 + i % 3), Value::Bytes(i % 2 ? "north" : "south"),
                      Value::Int(i % 2)});
    }
    MakeTable(orders, o, rows);
    auto t = Table::Open(orders, Exclusive());
    AddIndex(*t, IndexOn({2}), vexo::engine::testing::RealOptions());
    t->Close();
    TableSpec r;
    r.level = 5;
    r.fields = {{"Region", FieldType::Alpha, 8}, {"Sub", FieldType::Short, 2}};
    r.key_field_count = 2;
    MakeTable(regions, r, {{Value::Bytes("north"), Value::Int(1)}, {Value::Bytes("south"), Value::Int(0)}});
    TableSpec l;
    l.level = 5;
    l.fields = {{"Id", FieldType::Long, 4}};
    MakeTable(loose, l, {{Value::Int(1)}});
  }
};

// The names of the files that differ between two snapshots of a directory.
std::vector<std::string> Changed(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : before) {
    auto it = after.find(name);
    if (it == after.end() || it->second != bytes) out.push_back(name);
  }
  for (const auto& [name, bytes] : after) {
    if (!before.count(name)) out.push_back(name);
  }
  return out;
}

LinkAdd Link(const std::string& name, const std::string& master, std::vector<uint16_t> fields,
             uint16_t rule = val::kUpdateRestrict) {
  LinkAdd a;
  a.name = name;
  a.master = master;
  a.fields = std::move(fields);
  a.update_rule = rule;
  return a;
}

TEST(Links, AddedToBothTablesThenDroppedFromBoth) {
  Tables t;
  const auto records = ReadAll(*Table::Open(t.orders, vexo::engine::testing::Opening()));
  RestructurePlan add;
  add.add_links = {Link("ToParent", "parent", {2}, val::kUpdateCascade)};
  Restructure(t.orders, add);

  auto detail = ReadTableChecks(t.orders, vexo::engine::testing::RealEnv());
  ASSERT_TRUE(detail.has_value());
  ASSERT_EQ(detail->file.detail_links.size(), 1u);
  const val::DetailLink& d = detail->file.detail_links[0];
  EXPECT_EQ(d.name, "ToParent");
  EXPECT_EQ(d.master_table, "PARENT.DB");
  EXPECT_EQ(d.index, "Parent");  // a single-field index, named by its field
  EXPECT_EQ(d.index_field, 2);
  EXPECT_EQ(d.update_rule, val::kUpdateCascade);
  EXPECT_EQ(d.fields, (std::vector<uint16_t>{2}));
  EXPECT_EQ(d.master_fields, (std::vector<uint16_t>{1}));
  EXPECT_FALSE(detail->file.master.has_value());

  auto master = ReadTableChecks(t.parent, vexo::engine::testing::RealEnv());
  ASSERT_TRUE(master.has_value());
  ASSERT_TRUE(master->file.master.has_value());
  EXPECT_EQ(master->file.master->key_fields, (std::vector<uint16_t>{1}));
  ASSERT_EQ(master->file.master->links.size(), 1u);
  const val::MasterLink& m = master->file.master->links[0];
  EXPECT_EQ(m.name, "ToParent");
  EXPECT_EQ(m.detail_table, "ORDERS.DB");
  EXPECT_EQ(m.detail_index, "Parent");
  EXPECT_EQ(m.detail_index_field, 2);
  EXPECT_EQ(m.update_rule, val::kUpdateCascade);
  EXPECT_EQ(m.detail_fields, (std::vector<uint16_t>{2}));
  // The master's new .VAL describes the master as it is.
  EXPECT_EQ(master->file.fields.size(), 2u);
  EXPECT_EQ(master->file.key_field_count, 1);
  EXPECT_EQ(ReadAll(*Table::Open(t.orders, vexo::engine::testing::Opening())), records);
  EXPECT_EQ(VerifyTableFiles(t.orders, vexo::engine::testing::RealOptions()), std::vector<std::string>{});

  // A composite link beside it, its index added in the same restructure.
  RestructurePlan second;
  IndexDef by_region = IndexOn({3, 4}, "ByRegion");
  second.add_indexes = {by_region};
  second.add_links = {Link("InRegion", "regions.db", {3, 4})};
  Restructure(t.orders, second);
  detail = ReadTableChecks(t.orders, vexo::engine::testing::RealEnv());
  ASSERT_EQ(detail->file.detail_links.size(), 2u);
  EXPECT_EQ(detail->file.detail_links[0].name, "InRegion");  // in order of their names
  EXPECT_EQ(detail->file.detail_links[0].index, "ByRegion");
  EXPECT_EQ(detail->file.detail_links[0].index_field, 0);
  EXPECT_EQ(detail->file.detail_links[0].master_fields, (std::vector<uint16_t>{1, 2}));
  ASSERT_TRUE(ReadTableChecks(t.regions, vexo::engine::testing::RealEnv()).has_value());

  // Fields move: the links follow them, and the index a link uses cannot go.
  const std::map<std::string, std::string> before_drop = Snapshot(t.dir.path());
  RestructurePlan no_index;
  no_index.drop_indexes = {"ByRegion"};
  EXPECT_THROW(Restructure(t.orders, no_index), EngineError);
  EXPECT_EQ(Changed(before_drop, Snapshot(t.dir.path())), std::vector<std::string>{});

  // Dropped in other letter case, from the detail and from the master side:
  // .VALs left with nothing go.
  RestructurePlan drop;
  drop.drop_links = {{"toparent", "", false}};
  Restructure(t.orders, drop);
  EXPECT_FALSE(ReadTableChecks(t.parent, vexo::engine::testing::RealEnv()).has_value());
  detail = ReadTableChecks(t.orders, vexo::engine::testing::RealEnv());
  ASSERT_EQ(detail->file.detail_links.size(), 1u);
  RestructurePlan drop_master;
  drop_master.drop_links = {{"INREGION", "orders", true}};
  Restructure(t.regions, drop_master);
  EXPECT_FALSE(ReadTableChecks(t.regions, vexo::engine::testing::RealEnv()).has_value());
  EXPECT_FALSE(ReadTableChecks(t.orders, vexo::engine::testing::RealEnv()).has_value());
  EXPECT_EQ(ReadAll(*Table::Open(t.orders, vexo::engine::testing::Opening())), records);
}

TEST(Links, AMasterWithChecksKeepsThemAndItsHeader) {
  Tables t;
  // The master has a check: its .VAL gains a master section, keeps the
  // rest, and loses only the section when the link goes.
  RestructurePlan check;
  val::FieldCheck c;
  c.required = true;
  check.check_edits = {{CheckEdit::Op::Set, 2, c}};
  Restructure(t.parent, check);
  const std::string val_path = FindChecksFile(t.parent, vexo::engine::testing::RealEnv());
  const std::string before = ReadFile(val_path);

  RestructurePlan add;
  add.add_links = {Link("ToParent", "PARENT", {2})};
  Restructure(t.orders, add);
  const std::string with_link = ReadFile(val_path);
  EXPECT_EQ(with_link.substr(0, 0x0D), before.substr(0, 0x0D).replace(0x09, 4, with_link.substr(0x09, 4)));
  auto master = ReadTableChecks(t.parent, vexo::engine::testing::RealEnv());
  ASSERT_EQ(master->file.checks.size(), 1u);
  ASSERT_TRUE(master->file.master.has_value());

  RestructurePlan drop;
  drop.drop_links = {{"ToParent", "", false}};
  Restructure(t.orders, drop);
  EXPECT_EQ(ReadFile(val_path), before);
}

TEST(Links, TheMastersSideFollowsTheDetailsFields) {
  Tables t;
  RestructurePlan add;
  add.add_links = {Link("ToParent", "PARENT", {2})};
  Restructure(t.orders, add);
  // A field in front of the others: the link's field becomes the third, on
  // both sides.
  RestructurePlan insert;
  insert.fields.push_back({{"First", FieldType::Short, 2}, 0});
  for (int i = 1; i <= 4; ++i)
    insert.fields.push_back({Table::Open(t.orders, vexo::engine::testing::Opening())->info().fields[i - 1], i});
  insert.key_field_count = 0;
  Restructure(t.orders, insert);
  const auto detail = ReadTableChecks(t.orders, vexo::engine::testing::RealEnv());
  ASSERT_EQ(detail->file.detail_links.size(), 1u);
  EXPECT_EQ(detail->file.detail_links[0].fields, (std::vector<uint16_t>{3}));
  EXPECT_EQ(detail->file.detail_links[0].index_field, 3);
  const auto master = ReadTableChecks(t.parent, vexo::engine::testing::RealEnv());
  ASSERT_EQ(master->file.master->links.size(), 1u);
  EXPECT_EQ(master->file.master->links[0].detail_fields, (std::vector<uint16_t>{3}));
  EXPECT_EQ(master->file.master->links[0].detail_index_field, 3);
  EXPECT_EQ(master->file.master->links[0].detail_index, "Parent");
}

struct Refusal {
  const char* what;
  LinkAdd link;
  Status status;
  std::vector<std::string> words;
};

TEST(Links, RefusalsNameTheCauseAndChangeNoFile) {
  const std::vector<Refusal> cases = {
      {"master missing", Link("L", "NOWHERE", {2}), Status::NotFound, {"NOWHERE"}},
      {"master in another directory", Link("L", "../PARENT.DB", {2}), Status::InvalidParameter, {"directory"}},
      {"master without a primary key", Link("L", "LOOSE", {2}), Status::InvalidParameter, {"LOOSE.DB", "no primary key"}},
      {"too many fields", Link("L", "PARENT", {2, 4}), Status::InvalidParameter, {"2 fields", "has 1"}},
      {"type not the key's", Link("L", "REGIONS", {4, 3}), Status::InvalidParameter, {"Sub", "Region"}},
      {"no index on the fields", Link("L", "PARENT", {1}), Status::InvalidParameter, {"no secondary index"}},
      {"name too long", Link(std::string(64, 'n'), "PARENT", {2}), Status::InvalidParameter, {"63 characters"}},
      {"own master", Link("L", "orders", {2}), Status::InvalidParameter, {"its own master"}},
      {"records without a master", Link("L", "REGIONS", {3, 4}), Status::KeyViolation, {"record 1", "REGIONS.DB"}},
      {"master fields not the key", [] {
         LinkAdd a = Link("L", "PARENT", {2});
         a.master_fields = {2};
         return a;
       }(), Status::InvalidParameter, {"primary key"}},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    Tables t;
    if (std::string(c.what) == "records without a master") {
      // Region "south" with Sub 0 is there; "north" with 1 too; not "north" with 0.
      auto regions = Table::Open(t.regions, Exclusive());
      regions->Delete(1);
      regions->Close();
    }
    // The composite index the REGIONS link needs.
    RestructurePlan index;
    index.add_indexes = {IndexOn({3, 4}, "ByRegion"), IndexOn({4, 3}, "BySub")};
    Restructure(t.orders, index);
    const auto before = Snapshot(t.dir.path());
    RestructurePlan plan;
    plan.add_links = {c.link};
    try {
      Restructure(t.orders, plan);
      ADD_FAILURE() << "the link was added";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.status(), c.status) << e.what();
      for (const auto& w : c.words) EXPECT_NE(std::string(e.what()).find(w), std::string::npos) << e.what();
    }
    EXPECT_EQ(Changed(before, Snapshot(t.dir.path())), std::vector<std::string>{});
  }
}

TEST(Links, AnOtherTableInUseElsewhereIsBusy) {
  Tables t;
  RestructurePlan add;
  add.add_links = {Link("ToParent", "PARENT", {2})};
  const auto before = Snapshot(t.dir.path());
  {
    // Another program reading the master: its .VAL is not changed under it.
    testing::TableHolder holder(t.parent, platform::FileLock::Mode::Shared);
    ASSERT_TRUE(holder.holding());
    try {
      Restructure(t.orders, add);
      ADD_FAILURE() << "the link was added";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.status(), Status::Busy) << e.what();
      EXPECT_NE(std::string(e.what()).find("PARENT.DB"), std::string::npos) << e.what();
    }
    EXPECT_EQ(Changed(before, Snapshot(t.dir.path())), std::vector<std::string>{});
  }
  Restructure(t.orders, add);
  // Dropping it needs the master too.
  testing::TableHolder holder(t.parent, platform::FileLock::Mode::Shared);
  ASSERT_TRUE(holder.holding());
  RestructurePlan drop;
  drop.drop_links = {{"ToParent", "", false}};
  const auto linked = Snapshot(t.dir.path());
  EXPECT_THROW(Restructure(t.orders, drop), EngineError);
  EXPECT_EQ(Changed(linked, Snapshot(t.dir.path())), std::vector<std::string>{});
}

TEST(Links, ALinkWhoseMasterIsGoneIsDroppedFromTheDetailAlone) {
  Tables t;
  RestructurePlan add;
  add.add_links = {Link("ToParent", "PARENT", {2})};
  Restructure(t.orders, add);
  for (const auto& e : fs::directory_iterator(t.dir.path())) {
    if (e.path().stem() == "PARENT") fs::remove(e.path());
  }
  RestructurePlan drop;
  drop.drop_links = {{"ToParent", "", false}};
  Restructure(t.orders, drop);
  EXPECT_FALSE(ReadTableChecks(t.orders, vexo::engine::testing::RealEnv()).has_value());
}

TEST(Links, ALevel7DetailIsRefusedBeforeAnythingIsWritten) {
  Tables t;
  TableSpec level7;
  level7.fields = {{"Id", FieldType::Long, 4}, {"Parent", FieldType::Long, 4}};
  level7.key_field_count = 1;
  const std::string seven = t.dir / "SEVEN.DB";
  MakeTable(seven, level7, {{Value::Int(1), Value::Int(1)}});
  RestructurePlan plan;
  plan.add_indexes = {IndexOn({2})};
  plan.add_links = {Link("ToParent", "PARENT", {2})};
  const auto before = Snapshot(t.dir.path());
  try {
    Restructure(seven, plan);
    ADD_FAILURE() << "the link was added";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.status(), Status::Unsupported) << e.what();
    EXPECT_NE(std::string(e.what()).find("level 7"), std::string::npos) << e.what();
  }
  EXPECT_EQ(Changed(before, Snapshot(t.dir.path())), std::vector<std::string>{});
}

TEST(Links, DroppingALinkNotThereIsRefused) {
  Tables t;
  RestructurePlan add;
  add.add_links = {Link("ToParent", "PARENT", {2})};
  Restructure(t.orders, add);
  const auto before = Snapshot(t.dir.path());
  for (const LinkDrop& d : std::vector<LinkDrop>{{"Other", "", false}, {"ToParent", "", true}, {"ToParent", "REGIONS", false}}) {
    RestructurePlan plan;
    plan.drop_links = {d};
    try {
      Restructure(t.orders, plan);
      ADD_FAILURE() << d.name << " was dropped";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.status(), Status::NotFound) << e.what();
    }
    EXPECT_EQ(Changed(before, Snapshot(t.dir.path())), std::vector<std::string>{});
  }
}

// ---- The samples' links rebuilt --------------------------------------------

// The .VALs of a directory by upper-case table stem.
std::map<std::string, std::string> ValFiles(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (platform::AsciiUpper(e.path().extension().string()) == ".VAL") {
      out[platform::AsciiUpper(e.path().stem().string())] = e.path().string();
    }
  }
  return out;
}

// Zeroes what lies behind the NUL of the name in [at, at + room).
void ClearBehindName(std::string* bytes, size_t at, size_t room) {
  const size_t nul = bytes->find('\0', at);
  if (nul == std::string::npos || nul >= at + room) return;
  std::fill(bytes->begin() + static_cast<std::ptrdiff_t>(nul), bytes->begin() + static_cast<std::ptrdiff_t>(at + room),
            '\0');
}

// A .VAL's bytes with what a rebuild cannot know zeroed: what Paradox left
// behind the NUL of the table names in the links (a longer path written
// there before: "primary.db\0\\Paradox\\primary.db"). The header, its
// change count and stamp included, needs no allowance.
std::string Comparable(std::string bytes, const std::string& file) {
  using namespace val::valh;
  const val::ValFile f = val::ParseValFile(bytes, file);
  const size_t links = DecodeFixed32(bytes.data() + kLinksAt);
  if (links == 0) return bytes;
  size_t at = links + 2;
  for (size_t k = 0; k < f.detail_links.size(); ++k, at += kDetailLinkSize) {
    ClearBehindName(&bytes, at + kDetailMaster, kDetailMasterRoom);
  }
  at += 2;
  if (f.master) {
    at += kMasterKeySize + 2;
    for (size_t k = 0; k < f.master->links.size(); ++k, at += kMasterLinkSize) {
      ClearBehindName(&bytes, at + kMasterDetail, kMasterDetailRoom);
    }
  }
  return bytes;
}

TEST(Links, TheSamplesLinksRebuiltFromTablesWithoutThem) {
  TempDir dir;
  const std::string joins = testing::kSamples + "/joins";
  for (const auto& e : fs::directory_iterator(joins)) fs::copy_file(e.path(), dir / e.path().filename().string());
  // The links as Paradox wrote them, in the order of each master's list.
  struct Rebuilt {
    std::string detail;
    LinkAdd add;
  };
  std::vector<Rebuilt> links;
  std::map<std::string, std::string> originals;
  for (const auto& [stem, path] : ValFiles(dir.path())) {
    originals[stem] = ReadFile(path);
    val::ValFile f = val::ParseValFile(originals[stem], path);
    if (f.master) {
      for (const auto& m : f.master->links) {
        const std::string detail_val = ValFiles(dir.path()).at(platform::AsciiUpper(fs::path(m.detail_table).stem().string()));
        const val::ValFile d = val::ParseValFile(ReadFile(detail_val), detail_val);
        for (const auto& l : d.detail_links) {
          if (l.name != m.name || !platform::EqualsIgnoreCase(l.master_table, fs::path(path).stem().string() + ".db")) {
            continue;
          }
          LinkAdd a;
          a.name = l.name;
          a.master = l.master_table;
          a.fields = l.fields;
          a.master_fields = l.master_fields;
          a.update_rule = l.update_rule;
          // Paradox names the detail as it was opened ("fk1.DB" for fk1.db).
          std::string detail;
          for (const auto& e : fs::directory_iterator(dir.path())) {
            if (platform::EqualsIgnoreCase(e.path().filename().string(), m.detail_table)) detail = e.path().string();
          }
          links.push_back({detail, a});
        }
      }
    }
  }
  // The tables without their links: each .VAL keeps its checks, header and
  // footer, with no links section, as those of the samples without links.
  for (const auto& [stem, path] : ValFiles(dir.path())) {
    val::ValFile f = val::ParseValFile(originals[stem], path);
    f.detail_links.clear();
    f.master.reset();
    f.links_section = false;
    WriteFile(path, val::BuildValFile(f, path));
  }
  ASSERT_EQ(links.size(), 9u);

  std::vector<std::string> refused;
  for (const Rebuilt& r : links) {
    SCOPED_TRACE(r.add.name + " of " + r.detail);
    RestructurePlan plan;
    plan.add_links = {r.add};
    try {
      Restructure(r.detail, plan);
    } catch (const EngineError& e) {
      refused.push_back(fs::path(r.detail).filename().string() + ": " + e.detail());
    }
  }
  EXPECT_EQ(refused, std::vector<std::string>{});

  size_t compared = 0;
  for (const auto& [stem, path] : ValFiles(dir.path())) {
    SCOPED_TRACE(path);
    const std::string now = Comparable(ReadFile(path), path), was = Comparable(originals[stem], path);
    if (stem == "FK4") {
      // fk4.val names fk4.db's third field "B", the table "B1": another
      // program wrote it (it has no stamp either), and the rewrite describes
      // the table as it is. Its links section is compared alone.
      using namespace val::valh;
      const size_t from = DecodeFixed32(was.data() + kLinksAt), to = DecodeFixed32(was.data() + kFooterAt);
      EXPECT_EQ(now.substr(from, to - from), was.substr(from, to - from));
      continue;
    }
    if (stem == "TWO") {
      // The two sides of this link disagree on the update rule in the
      // samples (fk4.val: cascade, two.val: restrict); a link added here
      // has one rule, on both sides.
      using namespace val::valh;
      const size_t rule = DecodeFixed32(was.data() + kLinksAt) + 2 + 2 + kMasterKeySize + 2 + kMasterUpdate;
      EXPECT_EQ(now.substr(rule, 2), std::string("\x01\x00", 2));
      EXPECT_EQ(was.substr(rule, 2), std::string("\x00\x00", 2));
      EXPECT_EQ(now.substr(0, rule) + now.substr(rule + 2), was.substr(0, rule) + was.substr(rule + 2));
    } else {
      EXPECT_EQ(now, was);
    }
    ++compared;
  }
  EXPECT_EQ(compared, 13u);
}

}  // namespace
}  // namespace vexo::engine
