// Restructuring a table: fields kept, added, moved, converted and dropped;
// the primary key, secondary indexes, validity checks and password carried
// to the new structure; every file rewritten as one group, all or nothing.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <tuple>

#include "engine/files/table_checks.h"
#include "engine/files/table_files.h"
#include "engine/format/db_file.h"
#include "engine/format/field_codec.h"
#include "engine/index/image.h"
#include "engine/index/index.h"
#include "engine/table/restructure.h"
#include "engine/table/table.h"
#include "platform/coding.h"
#include "platform/env_wrapper.h"
#include "tests/support/engine_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/faulty_env.h"
#include "tests/support/tables.h"
#include "tests/support/engine_options.h"

namespace vexo::engine {
namespace {

using testing::Exclusive;
using testing::ReadAll;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

using testing::Snapshot;

std::string MakeTable(const std::string& path, const TableSpec& design, const std::vector<Record>& records) {
  auto table = Table::Create(path, design, vexo::engine::testing::Opening());
  for (const auto& r : records) table->Append(r);
  table->Close();
  return path;
}

RestructureResult Restructure(const std::string& path, const RestructurePlan& plan, const std::string& password = "") {
  auto table = Table::Open(path, Exclusive(password));
  RestructureResult r = RestructureTable(*table, plan, vexo::engine::testing::RealOptions());
  table->Close();
  return r;
}

// The restructure fails with `status`, its message naming each of `words`,
// and every file of the directory stays as it was.
void ExpectRefused(const std::string& path, const RestructurePlan& plan, Status status,
                   const std::vector<std::string>& words, const std::string& password = "") {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  const auto before = Snapshot(dir);
  try {
    Restructure(path, plan, password);
    ADD_FAILURE() << "the restructure went through";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.status(), status) << e.what();
    for (const auto& w : words) EXPECT_NE(std::string(e.what()).find(w), std::string::npos) << e.what();
  }
  EXPECT_EQ(Snapshot(dir), before);
}

// A plan keeping every field in place and adding `added` at the end.
RestructurePlan AddingAtTheEnd(const TableInfo& info, const std::vector<FieldDef>& added) {
  RestructurePlan plan;
  for (size_t i = 0; i < info.fields.size(); ++i) plan.fields.push_back({info.fields[i], static_cast<int>(i + 1)});
  for (const auto& f : added) plan.fields.push_back({f, 0});
  return plan;
}

std::string Text(size_t n, int seed) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 7 + seed) + " of the memo\r\n";
  s.resize(n);
  return s;
}

TEST(Restructure, FieldsTakeTheDataOfTheOldFieldsTheyName) {
  TempDir dir;
  TableSpec design;
  design.fields = {{"Id", FieldType::Long, 4}, {"Name", FieldType::Alpha, 10}, {"Notes", FieldType::Memo, 20},
                 {"Born", FieldType::Date, 4}};
  std::vector<Record> records;
  for (int i = 0; i < 40; ++i) {
    records.push_back({Value::Int(i), Value::Bytes("n" + std::to_string(i)),
                       i % 3 == 0 ? Value::Null() : Value::Bytes(Text(i % 2 ? 15 : 3000 + i, i)),
                       Value::DateDays(DaysFromCivil(2000, 1, 1) + i)});
  }
  const std::string path = MakeTable(dir / "MOVE.DB", design, records);
  // Deleted records leave their memos behind, which the rewrite drops.
  {
    auto table = Table::Open(path, Exclusive());
    for (uint32_t n = table->RecordCount(); n-- > 0;) {
      if (n % 4 == 1) table->Delete(n);
    }
    table->Close();
  }
  const size_t mb_before = ReadFile(dir / "MOVE.MB").size();
  RestructurePlan plan;
  plan.fields = {{{"Notes", FieldType::Memo, 40}, 3},
                 {{"Added", FieldType::Alpha, 5}, 0},
                 {{"Number", FieldType::Long, 4}, 1}};  // renamed; Name and Born dropped
  const RestructureResult r = Restructure(path, plan);
  EXPECT_EQ(r.records, 30u);

  auto table = Table::Open(path, vexo::engine::testing::Opening());
  ASSERT_EQ(table->info().fields.size(), 3u);
  EXPECT_EQ(table->info().fields[2].name, "Number");
  uint32_t at = 0;
  for (int i = 0; i < 40; ++i) {
    if (i % 4 == 1) continue;
    const Record want = {records[static_cast<size_t>(i)][2], Value::Null(), Value::Int(i)};
    EXPECT_EQ(table->ReadRecord(at++), want) << "record " << i;
  }
  EXPECT_LT(ReadFile(dir / "MOVE.MB").size(), mb_before);
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
}

// A field kept as it was is rewritten as decoding and encoding its stored
// bytes makes it, whatever those bytes are (text up to its first zero byte,
// numbers and dates bit for bit), whether the table is held or streamed.
TEST(Restructure, FieldsKeptComeOutAsDecodingAndEncodingTheirStoredBytesMakesThem) {
  TableSpec design;
  design.fields = {{"Code", FieldType::Alpha, 12}, {"Small", FieldType::Short, 2},  {"Big", FieldType::Long, 4},
                   {"Day", FieldType::Date, 4},    {"At", FieldType::Time, 4},     {"Amount", FieldType::Number, 8},
                   {"Price", FieldType::Money, 8}, {"When", FieldType::Timestamp, 8}, {"Raw", FieldType::Bytes, 6},
                   {"Done", FieldType::Logical, 1}};
  for (const bool held : {true, false}) {
    TempDir dir;
    std::vector<Record> records;
    for (int i = 0; i < 300; ++i) {
      records.push_back({Value::Bytes("c" + std::to_string(i)), Value::Int(i), Value::Int(-i), Value::DateDays(i),
                         Value::TimeMs(i), Value::Double(i), Value::Double(-i), Value::TimestampMs(i),
                         Value::Bytes("r"), Value::Bool(i % 2 == 0)});
    }
    const std::string path = MakeTable(dir / "KEPT.DB", design, records);
    // Every kept field but the logical one of every record given bytes of
    // any kind, zeros among them.
    std::mt19937 rng(11);
    {
      const Image img = LoadTable(platform::Env::Default(), path);
      const size_t hs = platform::DecodeFixed16(img.header.raw.data() + dbh::kHeaderSize);
      std::string bytes = ReadFile(path);
      const size_t block = static_cast<size_t>(img.info().block_size_kb) * 1024;
      const size_t per_block = (block - 6) / img.rs;
      for (size_t r = 0; r < records.size(); ++r) {
        char* rec = bytes.data() + hs + (r / per_block) * block + 6 + (r % per_block) * img.rs;
        for (size_t k = 0; k + 1 < design.fields.size(); ++k) {
          for (size_t b = 0; b < RecordBytes(design.fields[k]); ++b) {
            rec[img.offsets[k] + b] = rng() % 4 == 0 ? '\0' : static_cast<char>(rng());
          }
        }
      }
      WriteFile(path, bytes);
    }
    const Image before = LoadTable(platform::Env::Default(), path);
    ASSERT_EQ(before.count(), records.size());
    {
      OpenOptions options = Exclusive();
      if (!held) options.resident_limit = 0;
      auto table = Table::Open(path, options);
      RestructureTable(*table, AddingAtTheEnd(table->info(), {{"Extra", FieldType::Alpha, 3}}),
                       vexo::engine::testing::RealOptions());
      table->Close();
    }
    const Image after = LoadTable(platform::Env::Default(), path);
    ASSERT_EQ(after.count(), records.size());
    for (uint32_t r = 0; r < after.count(); ++r) {
      for (size_t k = 0; k < design.fields.size(); ++k) {
        const FieldDef& f = design.fields[k];
        std::string want(RecordBytes(f), '\0');
        EncodeField(f, DecodeField(f, before.rec(r) + before.offsets[k]), want.data(), path);
        ASSERT_EQ(std::string(after.rec(r) + after.offsets[k], want.size()), want)
            << (held ? "held" : "streamed") << ", record " << r << ", field " << f.name;
      }
    }
  }
}

TEST(Restructure, ConversionsKeepWhatTheNewFieldHoldsAndRefuseLoss) {
  struct Case {
    const char* name;
    FieldDef from;
    Value value;
    FieldDef to;
    std::optional<Value> want;  // nullopt: refused with `status`
    Status status = Status::DataLoss;
  };
  const FieldDef alpha10{"F", FieldType::Alpha, 10}, alpha3{"F", FieldType::Alpha, 3};
  const FieldDef shrt{"F", FieldType::Short, 2}, lng{"F", FieldType::Long, 4}, num{"F", FieldType::Number, 8};
  const FieldDef bcd2{"F", FieldType::Bcd, 2}, bcd1{"F", FieldType::Bcd, 1}, date{"F", FieldType::Date, 4};
  const FieldDef stamp{"F", FieldType::Timestamp, 8}, logical{"F", FieldType::Logical, 1};
  const FieldDef time{"F", FieldType::Time, 4}, memo{"F", FieldType::Memo, 11}, bytes4{"F", FieldType::Bytes, 4};
  const FieldDef bytes2{"F", FieldType::Bytes, 2}, graphic{"F", FieldType::Graphic, 10};
  const int64_t leap = DaysFromCivil(2024, 2, 29);
  const Case cases[] = {
      {"alpha longer", alpha10, Value::Bytes("abc"), {"F", FieldType::Alpha, 20}, Value::Bytes("abc")},
      {"alpha shorter, blank tail", alpha10, Value::Bytes("abc   "), alpha3, Value::Bytes("abc")},
      {"alpha shorter, text cut", alpha10, Value::Bytes("abcdef"), alpha3, std::nullopt},
      {"short to long", shrt, Value::Int(-1234), lng, Value::Int(-1234)},
      {"long to short in range", lng, Value::Int(32767), shrt, Value::Int(32767)},
      {"long to short out of range", lng, Value::Int(70000), shrt, std::nullopt},
      {"number to short, whole", num, Value::Double(42), shrt, Value::Int(42)},
      {"number to long, fraction", num, Value::Double(2.5), lng, std::nullopt},
      {"long to number", lng, Value::Int(7), num, Value::Double(7)},
      {"number to BCD", num, Value::Double(1.25), bcd2, Value::Bcd("1.25")},
      {"number to BCD, decimals cut", num, Value::Double(1.255), bcd2, std::nullopt},
      {"BCD fewer decimals, zero cut", bcd2, Value::Bcd("12.50"), bcd1, Value::Bcd("12.5")},
      {"BCD fewer decimals, digit cut", bcd2, Value::Bcd("12.55"), bcd1, std::nullopt},
      {"BCD to number", bcd2, Value::Bcd("-3.25"), num, Value::Double(-3.25)},
      {"BCD to long", bcd2, Value::Bcd("-3.00"), lng, Value::Int(-3)},
      {"date to timestamp", date, Value::DateDays(leap), stamp, Value::TimestampMs(leap * 86400000.0)},
      {"timestamp at midnight to date", stamp, Value::TimestampMs(leap * 86400000.0), date, Value::DateDays(leap)},
      {"timestamp with a time to date", stamp, Value::TimestampMs(leap * 86400000.0 + 1000), date, std::nullopt},
      {"date to alpha", date, Value::DateDays(leap), alpha10, Value::Bytes("2024-02-29")},
      {"date to alpha, too short", date, Value::DateDays(leap), alpha3, std::nullopt},
      {"logical to alpha", logical, Value::Bool(true), alpha10, Value::Bytes("True")},
      {"number to alpha", num, Value::Double(0.1), alpha10, Value::Bytes("0.1")},
      {"BCD to alpha", bcd2, Value::Bcd("-7.05"), alpha10, Value::Bytes("-7.05")},
      {"bytes to alpha", bytes4, Value::Bytes(std::string("\x01\xab\0\0", 4)), alpha10, Value::Bytes("01ab0000")},
      {"memo to alpha", memo, Value::Bytes("short note"), alpha10, Value::Bytes("short note")},
      {"memo to alpha, too long", memo, Value::Bytes(Text(500, 1)), alpha10, std::nullopt},
      {"alpha number to short", alpha10, Value::Bytes(" 42 "), shrt, Value::Int(42)},
      {"alpha number to BCD", alpha10, Value::Bytes("-0.5"), bcd2, Value::Bcd("-0.50")},
      {"alpha not a number", alpha10, Value::Bytes("4x"), shrt, std::nullopt},
      {"alpha blank to number", alpha10, Value::Bytes("   "), num, Value::Null()},
      {"alpha ISO date", alpha10, Value::Bytes("2024-02-29"), date, Value::DateDays(leap)},
      {"alpha M/D/Y date", alpha10, Value::Bytes("2/29/2024"), date, Value::DateDays(leap)},
      {"alpha impossible date", alpha10, Value::Bytes("2023-02-29"), date, std::nullopt},
      {"alpha time", alpha10, Value::Bytes("12:30:15.5"), time, Value::TimeMs(45015500)},
      {"alpha timestamp", {"F", FieldType::Alpha, 30}, Value::Bytes("2024-02-29 00:00:01"), stamp,
       Value::TimestampMs(leap * 86400000.0 + 1000)},
      {"alpha logical", alpha10, Value::Bytes("yes"), logical, Value::Bool(true)},
      {"alpha not logical", alpha10, Value::Bytes("maybe"), logical, std::nullopt},
      {"alpha to memo", alpha10, Value::Bytes("hello"), memo, Value::Bytes("hello")},
      {"bytes shorter, zero tail", bytes4, Value::Bytes(std::string("\x01\x02\0\0", 4)), bytes2,
       Value::Bytes("\x01\x02")},
      {"bytes shorter, data cut", bytes4, Value::Bytes(std::string("\x01\x02\x03\0", 4)), bytes2, std::nullopt},
      {"null whatever the types", lng, Value::Null(), shrt, Value::Null()},
      {"date to number: not offered", date, Value::DateDays(leap), num, std::nullopt, Status::InvalidParameter},
      {"graphic to alpha: not offered", graphic, Value::Bytes("BM"), alpha10, std::nullopt,
       Status::InvalidParameter},
      {"number to logical: not offered", num, Value::Double(1), logical, std::nullopt, Status::InvalidParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TableSpec design;
    design.fields = {{"Id", FieldType::Long, 4}, c.from};
    const std::string path = MakeTable(dir / "CONV.DB", design, {{Value::Int(1), c.value}});
    RestructurePlan plan;
    plan.fields = {{design.fields[0], 1}, {c.to, 2}};
    if (!c.want) {
      ExpectRefused(path, plan, c.status, {"CONV.DB", "\"F\""});
      continue;
    }
    Restructure(path, plan);
    auto table = Table::Open(path, vexo::engine::testing::Opening());
    EXPECT_EQ(table->info().fields[1], c.to);
    EXPECT_EQ(table->ReadRecord(0), (Record{Value::Int(1), *c.want}));
  }
}

TEST(Restructure, ALossNamesTheRecordAndChangesNothing) {
  TempDir dir;
  TableSpec design;
  design.fields = {{"Code", FieldType::Alpha, 8}};
  const std::string path =
      MakeTable(dir / "CODES.DB", design, {{Value::Bytes("ab")}, {Value::Bytes("abcdefgh")}, {Value::Bytes("c")}});
  RestructurePlan plan;
  plan.fields = {{{"Code", FieldType::Alpha, 4}, 1}};
  ExpectRefused(path, plan, Status::DataLoss, {"CODES.DB", "record 2", "\"Code\""});

  // A memo's text is shown by its start, its line ends spelt out: the
  // message stays one short line.
  design.fields = {{"Note", FieldType::Memo, 20}};
  const std::string notes = MakeTable(dir / "NOTES.DB", design, {{Value::Bytes(Text(500, 1))}});
  plan.fields = {{{"Note", FieldType::Alpha, 8}, 1}};
  ExpectRefused(notes, plan, Status::DataLoss, {"record 1", "the text \"line 1 of the memo\\r\\nline...\" is longer"});
  try {
    Restructure(notes, plan);
  } catch (const EngineError& e) {
    EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    EXPECT_LT(std::string(e.what()).size(), 200u) << e.what();
  }
}

TEST(Restructure, PrimaryKeyKeptDroppedOrAdded) {
  TempDir dir;
  TableSpec design;
  design.fields = {{"A", FieldType::Short, 2}, {"B", FieldType::Alpha, 4}, {"C", FieldType::Long, 4}};
  std::vector<Record> records;
  for (int i = 0; i < 50; ++i) {
    records.push_back({Value::Int(i % 3), Value::Bytes(std::string(1, static_cast<char>('z' - i % 5))),
                       Value::Int(100 - i)});
  }
  const std::string path = MakeTable(dir / "KEYS.DB", design, records);
  const std::string px = dir / "KEYS.PX";

  // Three key fields on a table that had none: the records in key order.
  RestructurePlan add3;
  add3.key_field_count = 3;
  Restructure(path, add3);
  {
    auto table = Table::Open(path, vexo::engine::testing::Opening());
    EXPECT_EQ(table->info().key_field_count, 3);
    EXPECT_EQ(table->info().file_type, 0);
    std::vector<Record> sorted = records;
    std::sort(sorted.begin(), sorted.end(), [](const Record& x, const Record& y) {
      return std::tie(x[0].i, x[1].s, x[2].i) < std::tie(y[0].i, y[1].s, y[2].i);
    });
    EXPECT_EQ(ReadAll(*table), sorted);
  }
  EXPECT_TRUE(std::filesystem::exists(px));
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});

  // Kept through an added field.
  const TableInfo keyed = Table::Open(path, vexo::engine::testing::Opening())->info();
  Restructure(path, AddingAtTheEnd(keyed, {{"D", FieldType::Money, 8}}));
  EXPECT_EQ(Table::Open(path, vexo::engine::testing::Opening())->info().key_field_count, 3);
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});

  // A key field moved away from the front while the key is kept.
  RestructurePlan moved;
  moved.fields = {{design.fields[1], 2}, {design.fields[0], 1}, {design.fields[2], 3}};
  ExpectRefused(path, moved, Status::InvalidParameter, {"KEYS.DB", "\"A\""});

  // One key field: A and B repeat, so the records break it.
  RestructurePlan one;
  one.key_field_count = 1;
  ExpectRefused(path, one, Status::KeyViolation, {"KEYS.DB"});

  // Dropped: no .PX, an unkeyed table.
  RestructurePlan drop;
  drop.key_field_count = 0;
  Restructure(path, drop);
  EXPECT_EQ(Table::Open(path, vexo::engine::testing::Opening())->info().file_type, 2);
  EXPECT_EQ(Table::Open(path, vexo::engine::testing::Opening())->RecordCount(), 50u);
  EXPECT_FALSE(std::filesystem::exists(px));
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
}

TEST(Restructure, SecondaryIndexesFollowTheirFields) {
  TempDir dir;
  TableSpec design;
  design.level = 7;
  design.fields = {{"Id", FieldType::Long, 4}, {"Town", FieldType::Alpha, 12}, {"Zip", FieldType::Alpha, 6},
                 {"Size", FieldType::Long, 4}};
  design.key_field_count = 1;
  std::vector<Record> records;
  for (int i = 0; i < 60; ++i) {
    records.push_back({Value::Int(i), Value::Bytes("town " + std::to_string(i % 7)),
                       Value::Bytes(std::to_string(10000 + i * 37 % 23)), Value::Int(i * 11 % 13)});
  }
  const std::string path = MakeTable(dir / "TOWNS.DB", design, records);
  IndexDef zip;  // a single-field index: TOWNS.X03
  zip.fields = {3};
  AddIndexToFile(path, zip, vexo::engine::testing::RealOptions());
  IndexDef town_size;  // a composite one: TOWNS.XG0
  town_size.name = "TownSize";
  town_size.fields = {2, 4};
  AddIndexToFile(path, town_size, vexo::engine::testing::RealOptions());

  // Town dropped: Zip moves to field 2 and its files to .X02/.Y02; the
  // composite index on Town goes with it; a new one on Size and Zip comes.
  RestructurePlan plan;
  plan.fields = {{design.fields[0], 1}, {design.fields[2], 3}, {design.fields[3], 4}};
  IndexDef size_zip;
  size_zip.name = "SizeZip";
  size_zip.fields = {3, 2};
  size_zip.descending_fields = {true, false};
  size_zip.descending = true;
  plan.add_indexes = {size_zip};
  Restructure(path, plan);

  const std::vector<IndexDef> defs = ReadIndexDefs(path, vexo::engine::testing::RealEnv());
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_TRUE(defs[0].primary);
  EXPECT_EQ(defs[1].name, "Zip");
  EXPECT_EQ(defs[1].fields, std::vector<int>{2});
  EXPECT_EQ(defs[2].name, "SizeZip");
  EXPECT_EQ(defs[2].fields, (std::vector<int>{3, 2}));
  EXPECT_EQ(defs[2].descending_fields, (std::vector<bool>{true, false}));
  for (const char* gone : {"TOWNS.X03", "TOWNS.Y03"}) EXPECT_FALSE(std::filesystem::exists(dir / gone)) << gone;
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  size_t zips = 0;
  for (const auto& r : records) zips += r[2] == Value::Bytes("10014") ? 1 : 0;
  ASSERT_GT(zips, 0u);
  EXPECT_EQ(FindByIndex(path, "Zip", {Value::Bytes("10014")}, vexo::engine::testing::RealEnv()).size(), zips);

  // Dropped by name; the .XG file goes.
  RestructurePlan drop;
  drop.drop_indexes = {"sizezip"};
  Restructure(path, drop);
  EXPECT_EQ(ReadIndexDefs(path, vexo::engine::testing::RealEnv()).size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir / "TOWNS.XG0"));
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});

  RestructurePlan unknown;
  unknown.drop_indexes = {"NoSuchIndex"};
  ExpectRefused(path, unknown, Status::InvalidParameter, {"NoSuchIndex"});
  // A unique index the records break.
  RestructurePlan unique;
  IndexDef by_size;
  by_size.name = "BySize";
  by_size.fields = {3};
  by_size.unique = true;
  unique.add_indexes = {by_size};
  ExpectRefused(path, unique, Status::KeyViolation, {"BySize"});
  // An added index is checked as add-index checks it: its name, its fields,
  // beside the indexes the table keeps (Zip's .X02 among them).
  IndexDef tab = by_size, twice = by_size, taken = by_size;
  tab.unique = twice.unique = taken.unique = false;
  tab.name = "By\tSize";
  twice.fields = {3, 3};
  taken.name = "zip";
  taken.fields = {2};
  taken.case_insensitive = true;
  for (const auto& [def, says] : {std::pair{tab, "control character"}, std::pair{twice, "named twice"},
                                  std::pair{taken, "already has an index named \"zip\""}}) {
    RestructurePlan added;
    added.add_indexes = {def};
    ExpectRefused(path, added, Status::InvalidParameter, {says});
  }
}

// Checks of a level 5 table: Qty required with a minimum, Name with a
// picture and a default.
std::string MakeCheckedTable(const std::string& path) {
  TableSpec design;
  design.level = 5;
  design.fields = {{"Id", FieldType::Long, 4}, {"Name", FieldType::Alpha, 10}, {"Qty", FieldType::Short, 2},
                 {"Notes", FieldType::Memo, 15}};
  design.key_field_count = 1;
  std::vector<Record> records;
  for (int i = 0; i < 25; ++i) {
    records.push_back({Value::Int(i), Value::Bytes("item" + std::to_string(i)), Value::Int(i * 3),
                       Value::Bytes(Text(i % 2 ? 20 : 2000, i))});
  }
  MakeTable(path, design, records);
  RestructurePlan plan;
  val::FieldCheck qty;
  qty.required = true;
  qty.minimum = std::string(2, '\0');
  EncodeField(design.fields[2], Value::Int(0), qty.minimum->data(), path);
  val::FieldCheck name;
  name.picture = "*@";
  name.default_value = std::string(10, '\0');
  EncodeField(design.fields[1], Value::Bytes("none"), name.default_value->data(), path);
  plan.check_edits = {{CheckEdit::Op::Set, 3, qty}, {CheckEdit::Op::Set, 2, name}};
  Restructure(path, plan);
  return path;
}

TEST(Restructure, ChecksFollowTheirFieldsAndTheEdits) {
  TempDir dir;
  const std::string path = MakeCheckedTable(dir / "STOCK.DB");
  auto checks = ReadTableChecks(path, vexo::engine::testing::RealEnv());
  ASSERT_TRUE(checks.has_value());
  ASSERT_EQ(checks->file.checks.size(), 2u);

  // Name dropped, Qty becomes a Long in second place, its minimum with it.
  RestructurePlan plan;
  plan.fields = {{{"Id", FieldType::Long, 4}, 1}, {{"Qty", FieldType::Long, 4}, 3}, {{"Notes", FieldType::Memo, 15}, 4}};
  Restructure(path, plan);
  checks = ReadTableChecks(path, vexo::engine::testing::RealEnv());
  ASSERT_TRUE(checks.has_value());
  ASSERT_EQ(checks->file.checks.size(), 1u);
  const val::FieldCheck& qty = checks->file.checks[0];
  EXPECT_EQ(qty.field, 1);
  EXPECT_TRUE(qty.required);
  ASSERT_TRUE(qty.minimum.has_value());
  EXPECT_EQ(DecodeField({"Qty", FieldType::Long, 4}, qty.minimum->data()), Value::Int(0));
  EXPECT_EQ(checks->file.fields.size(), 3u);
  EXPECT_EQ(checks->file.key_field_count, 1);

  // The last check dropped: the .VAL goes.
  RestructurePlan drop;
  drop.check_edits = {{CheckEdit::Op::Drop, 2, {}}};
  Restructure(path, drop);
  EXPECT_FALSE(ReadTableChecks(path, vexo::engine::testing::RealEnv()).has_value());
  EXPECT_EQ(FindChecksFile(path, vexo::engine::testing::RealEnv()), "");
}

TEST(Restructure, SampleChecksAndLinksSurviveAnAddedField) {
  size_t tried = 0;
  for (const std::string& sample : testing::SampleTables()) {
    const std::string db = testing::kSamples + "/" + sample;
    std::optional<TableChecks> before;
    try {
      before = ReadTableChecks(db, vexo::engine::testing::RealEnv());
    } catch (const EngineError&) {
      continue;
    }
    if (!before) continue;
    SCOPED_TRACE(sample);
    ++tried;
    TempDir dir;
    const std::string path = testing::CopySample(sample, dir.path());
    const std::vector<Record> records = ReadAll(*Table::Open(path, vexo::engine::testing::Opening()));
    const TableInfo info = Table::Open(path, vexo::engine::testing::Opening())->info();
    Restructure(path, AddingAtTheEnd(info, {{"Added", FieldType::Alpha, 10}}));

    const auto after = ReadTableChecks(path, vexo::engine::testing::RealEnv());
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->file.checks, before->file.checks);
    EXPECT_EQ(after->file.detail_links, before->file.detail_links);
    EXPECT_EQ(after->file.master, before->file.master);
    ASSERT_EQ(after->file.fields.size(), info.fields.size() + 1);
    EXPECT_EQ(after->file.fields.back().def, (FieldDef{"Added", FieldType::Alpha, 10}));
    auto table = Table::Open(path, vexo::engine::testing::Opening());
    ASSERT_EQ(table->RecordCount(), records.size());
    for (uint32_t i = 0; i < table->RecordCount(); ++i) {
      Record want = records[i];
      want.push_back(Value::Null());
      ASSERT_EQ(table->ReadRecord(i), want) << "record " << i;
    }
    EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  }
  EXPECT_GE(tried, 10u);
}

TEST(Restructure, AChecksFileThatCannotBeReadIsKeptOrStopsTheRestructure) {
  TempDir dir;
  TableSpec design;
  design.level = 7;
  design.fields = {{"Flag", FieldType::Logical, 1}, {"Name", FieldType::Alpha, 8}};
  const std::string path = MakeTable(dir / "SEVEN.DB", design, {{Value::Bool(true), Value::Bytes("x")}});
  // A .VAL of a level 7 table: not a form the reader knows.
  std::string val = ReadFile(testing::kSamples + "/fields/logical.val");
  val[1] = 12;
  WriteFile(dir / "SEVEN.VAL", val);
  ASSERT_THROW(ReadTableChecks(path, vexo::engine::testing::RealEnv()), EngineError);

  // Fields in place, one added after them: the file is carried over as it is.
  const TableInfo info = Table::Open(path, vexo::engine::testing::Opening())->info();
  const RestructureResult r = Restructure(path, AddingAtTheEnd(info, {{"More", FieldType::Short, 2}}));
  EXPECT_TRUE(r.checks_kept_as_they_were);
  EXPECT_EQ(ReadFile(dir / "SEVEN.VAL"), val);
  EXPECT_EQ(Table::Open(path, vexo::engine::testing::Opening())->info().fields.size(), 3u);

  // Moving or dropping fields would leave its checks on the wrong fields.
  RestructurePlan moved;
  moved.fields = {{design.fields[1], 2}, {design.fields[0], 1}};
  ExpectRefused(path, moved, Status::Unsupported, {"SEVEN.VAL"});
  RestructurePlan dropped;
  dropped.fields = {{design.fields[0], 1}};
  ExpectRefused(path, dropped, Status::Unsupported, {"SEVEN.VAL"});
}

TEST(Restructure, DamagedFilesStopItBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    const char* file;
    std::function<std::string(std::string)> damage;
  } cases[] = {
      {"a memo file cut short", "STOCK.MB", [](std::string b) { return b.substr(0, b.size() / 2); }},
      {"a .VAL of noise", "STOCK.VAL", [](std::string b) { return std::string(b.size(), '\x5a'); }},
      {"a .VAL cut short", "STOCK.VAL", [](std::string b) { return b.substr(0, 40); }},
      {"an index file of noise", "STOCK.X02", [](std::string b) { return std::string(b.size(), '\x01'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = MakeCheckedTable(dir / "STOCK.DB");
    IndexDef by_name;
    by_name.fields = {2};
    AddIndexToFile(path, by_name, vexo::engine::testing::RealOptions());
    WriteFile(dir / c.file, c.damage(ReadFile(dir / c.file)));
    RestructurePlan plan;
    plan.fields = {{{"Id", FieldType::Long, 4}, 1}, {{"Notes", FieldType::Memo, 30}, 4}, {{"Name", FieldType::Alpha, 10}, 2}};
    ExpectRefused(path, plan, Status::Corrupt, {c.file});
  }
}

TEST(Restructure, AFailureAtAnyPointLeavesEveryFileAsItWas) {
  TempDir dir;
  const std::string path = MakeCheckedTable(dir / "STOCK.DB");
  IndexDef by_name;
  by_name.fields = {2};
  AddIndexToFile(path, by_name, vexo::engine::testing::RealOptions());
  const auto before = Snapshot(dir.path());
  const std::vector<Record> records = ReadAll(*Table::Open(path, vexo::engine::testing::Opening()));
  RestructurePlan plan;
  plan.fields = {{{"Id", FieldType::Long, 4}, 1}, {{"Notes", FieldType::Memo, 30}, 4},
                 {{"Name", FieldType::Alpha, 20}, 2}, {{"Added", FieldType::Date, 4}, 0}};
  for (int fail_at = 1;; ++fail_at) {
    SCOPED_TRACE("failing call " + std::to_string(fail_at));
    platform::testing::FaultyEnv env(fail_at);
    bool done = false;
    {
      auto table = Table::Open(path, Exclusive(&env));
      try {
        RestructureTable(*table, plan, vexo::engine::testing::OptionsWith(&env));
        done = true;
      } catch (const EngineError&) {
      }
    }
    // A failure after the commit point (removing the old files' second
    // names) leaves the restructure done.
    if (done) break;
    ASSERT_TRUE(env.failed());
    ASSERT_EQ(Snapshot(dir.path()), before);
    ASSERT_LT(fail_at, 500);
  }
  auto table = Table::Open(path, vexo::engine::testing::Opening());
  ASSERT_EQ(table->RecordCount(), records.size());
  for (uint32_t i = 0; i < table->RecordCount(); ++i) {
    EXPECT_EQ(table->ReadRecord(i), (Record{records[i][0], records[i][3], records[i][1], Value::Null()}));
  }
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  const auto checks = ReadTableChecks(path, vexo::engine::testing::RealEnv());
  ASSERT_TRUE(checks.has_value());
  ASSERT_EQ(checks->file.checks.size(), 1u);  // Qty's went with its field; Name's follows it
  EXPECT_EQ(checks->file.checks[0].field, 2);
  EXPECT_EQ(checks->file.checks[0].picture, std::optional<std::string>("*@"));
}

// A table too large to hold is restructured from its file, a block at a
// time: the files it ends with are those of the same table held, byte for
// byte, and a refusal is the same refusal.
TEST(Restructure, ATableNotHeldEndsAsTheSameFilesAsOneHeld) {
  // A keyed table with memos (some kept in the record, some in the .MB), a
  // secondary index, records deleted in the middle, and its .DB encrypted.
  auto make = [](const std::string& path, bool keyed) {
    TableSpec design;
    design.fields = {{"Id", FieldType::Long, 4},
                   {"Name", FieldType::Alpha, 12},
                   {"Qty", FieldType::Short, 2},
                   {"Notes", FieldType::Memo, 20},
                   {"Code", FieldType::Alpha, 6}};
    design.key_field_count = keyed ? 1 : 0;
    design.password = "pw";
    auto table = Table::Create(path, design, Exclusive("pw"));
    for (int i = 0; i < 400; ++i) {
      const int id = keyed ? i : (i * 37) % 400;
      Value code = i % 7 == 0 ? Value::Null() : Value::Bytes(std::to_string(1000 + (i * 13) % 400));
      table->Append({Value::Int(id), Value::Bytes("name " + std::to_string(i % 50)), Value::Int(i / 50),
                     i % 3 == 0 ? Value::Null() : Value::Bytes(Text(i % 2 ? 12 : 300 + i, i)), code});
    }
    for (uint32_t r = 0; r < 40; ++r) table->Delete(120);
    table->Close();
    IndexDef by_name;
    by_name.fields = {2};
    AddIndexToFile(path, by_name, vexo::engine::testing::RealOptions());
    return path;
  };
  const FieldDef id{"Id", FieldType::Long, 4}, name{"Name", FieldType::Alpha, 12}, qty{"Qty", FieldType::Short, 2},
      notes{"Notes", FieldType::Memo, 20}, code{"Code", FieldType::Alpha, 6};
  auto fields = [](std::vector<NewField> f) {
    RestructurePlan plan;
    plan.fields = std::move(f);
    return plan;
  };
  struct Case {
    std::string what;
    bool keyed;
    RestructurePlan plan;
    Status refused = Status::Ok;
  };
  std::vector<Case> cases;
  cases.push_back({"a field added at the end", true,
                   fields({{id, 1}, {name, 2}, {qty, 3}, {notes, 4}, {code, 5}, {{"Country", FieldType::Alpha, 40}, 0}})});
  cases.push_back({"fields moved, converted and dropped, the password changed", true,
                   fields({{id, 1}, {notes, 4}, {{"Name", FieldType::Alpha, 20}, 2}, {{"Qty", FieldType::Alpha, 6}, 3}})});
  cases.back().plan.password = "other";
  cases.push_back({"a key on another field, which puts the records in another order", true,
                   fields({{{"Code", FieldType::Long, 4}, 5}, {id, 1}, {name, 2}, {notes, 4}})});
  cases.back().plan.key_field_count = 2;
  cases.push_back({"a key added to a table out of its order", false, RestructurePlan{}});
  cases.back().plan.key_field_count = 1;
  cases.push_back({"a new autoincrement key numbering the records", false,
                   fields({{{"Seq", FieldType::AutoInc, 4}, 0}, {id, 1}, {name, 2}, {notes, 4}})});
  cases.back().plan.key_field_count = 1;
  cases.push_back({"a field become autoincrement, its nulls numbered after the rest, as the key", false,
                   fields({{{"Code", FieldType::AutoInc, 4}, 5}, {id, 1}, {name, 2}})});
  cases.back().plan.key_field_count = 1;
  cases.push_back({"the key dropped", true, RestructurePlan{}});
  cases.back().plan.key_field_count = 0;
  cases.push_back({"a key whose values repeat next to each other", true,
                   fields({{qty, 3}, {id, 1}, {name, 2}})});
  cases.back().plan.key_field_count = 1;
  cases.back().refused = Status::KeyViolation;
  cases.push_back({"a key whose values repeat far apart", false, fields({{name, 2}, {id, 1}})});
  cases.back().plan.key_field_count = 1;
  cases.back().refused = Status::KeyViolation;
  cases.push_back({"a value the new field cannot hold", true,
                   fields({{id, 1}, {{"Name", FieldType::Alpha, 5}, 2}, {notes, 4}})});
  cases.back().refused = Status::DataLoss;
  cases.push_back({"a memo too long for the alpha field it becomes", true,
                   fields({{id, 1}, {name, 2}, {{"Notes", FieldType::Alpha, 100}, 4}})});
  cases.back().refused = Status::DataLoss;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir held_dir, streamed_dir;
    std::map<std::string, std::string> files[2];
    std::string refusal[2];
    Status status = Status::Ok;
    for (int streamed = 0; streamed < 2; ++streamed) {
      TempDir& dir = streamed ? streamed_dir : held_dir;
      const std::string path = make(dir / "STOCK.DB", c.keyed);
      OpenOptions options = Exclusive("pw");
      if (streamed) options.resident_limit = 0;
      try {
        auto table = Table::Open(path, options);
        ASSERT_EQ(table->Snapshot() && !table->Snapshot()->held(), streamed == 1);
        RestructureTable(*table, c.plan, vexo::engine::testing::RealOptions());
        // A table restructured from its file reads the new one as it needs it.
        const std::vector<Record> read_on = ReadAll(*table);
        table->Close();
        EXPECT_EQ(read_on, ReadAll(*Table::Open(path, Exclusive(c.plan.password.value_or("pw")))));
        EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
      } catch (const EngineError& e) {
        refusal[streamed] = std::string(StatusMessage(e.status())) + ": " + e.detail();
        status = e.status();
      }
      files[streamed] = Snapshot(dir.path());
    }
    EXPECT_EQ(status, c.refused) << refusal[0];
    EXPECT_EQ(refusal[1], refusal[0]);
    EXPECT_EQ(files[1].size(), files[0].size());
    for (const auto& [file, bytes] : files[0]) {
      EXPECT_TRUE(files[1].count(file) && files[1][file] == bytes) << file << " differs";
    }
  }
}

TEST(Restructure, MasterPasswordKeptChangedOrRemoved) {
  struct Case {
    const char* name;
    std::string old_password;
    std::optional<std::string> change;
    std::string opens_with;
  } cases[] = {
      {"kept", "old", std::nullopt, "old"},
      {"changed", "old", "new", "new"},
      {"removed", "old", "", ""},
      {"added", "", "fresh", "fresh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TableSpec design;
    design.fields = {{"Id", FieldType::Long, 4}, {"Notes", FieldType::Memo, 12}};
    design.key_field_count = 1;
    design.password = c.old_password;
    std::vector<Record> records;
    for (int i = 0; i < 20; ++i) records.push_back({Value::Int(i), Value::Bytes(Text(100 + i * 300, i))});
    const std::string path = MakeTable(dir / "SECRET.DB", design, records);
    const TableInfo info = Table::Open(path, Exclusive(c.old_password))->info();
    RestructurePlan plan = AddingAtTheEnd(info, {{"Extra", FieldType::Short, 2}});
    plan.password = c.change;
    Restructure(path, plan, c.old_password);
    auto table = Table::Open(path, Exclusive(c.opens_with));
    EXPECT_EQ(table->info().encrypted, !c.opens_with.empty());
    for (uint32_t i = 0; i < table->RecordCount(); ++i) {
      EXPECT_EQ(table->ReadRecord(i), (Record{records[i][0], records[i][1], Value::Null()}));
    }
    table->Close();
    if (!c.opens_with.empty() && c.opens_with != c.old_password) {
      EXPECT_THROW(Table::Open(path, Exclusive(c.old_password)), EngineError);
    }
    EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  }
}

TEST(Restructure, TypesTheTableLevelCannotHoldAreRefused) {
  struct Case {
    int level;
    FieldDef added;
    bool fits;
  } cases[] = {
      {3, {"M", FieldType::Memo, 10}, false},   {4, {"M", FieldType::Memo, 10}, true},
      {4, {"L", FieldType::Logical, 1}, false}, {4, {"B", FieldType::Bcd, 2}, false},
      {5, {"L", FieldType::Logical, 1}, true},  {5, {"T", FieldType::Timestamp, 8}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level) + " " + FieldTypeName(c.added.type));
    TempDir dir;
    TableSpec design;
    design.level = c.level;
    design.fields = {{"Id", FieldType::Short, 2}};
    const std::string path = MakeTable(dir / "LEVEL.DB", design, {{Value::Int(1)}});
    const TableInfo info = Table::Open(path, vexo::engine::testing::Opening())->info();
    const RestructurePlan plan = AddingAtTheEnd(info, {c.added});
    if (!c.fits) {
      ExpectRefused(path, plan, Status::InvalidParameter, {"LEVEL.DB", "level"});
      continue;
    }
    Restructure(path, plan);
    auto table = Table::Open(path, vexo::engine::testing::Opening());
    EXPECT_EQ(table->info().level, c.level);
    EXPECT_EQ(table->ReadRecord(0), (Record{Value::Int(1), Value::Null()}));
  }
}

TEST(Restructure, ANewAutoincrementFieldNumbersTheRecords) {
  TempDir dir;
  TableSpec design;
  design.fields = {{"Name", FieldType::Alpha, 8}};
  const std::string path =
      MakeTable(dir / "SEQ.DB", design, {{Value::Bytes("a")}, {Value::Bytes("b")}, {Value::Bytes("c")}});
  RestructurePlan plan;
  plan.fields = {{{"Seq", FieldType::AutoInc, 4}, 0}, {design.fields[0], 1}};
  plan.key_field_count = 1;
  Restructure(path, plan);
  auto table = Table::Open(path, Exclusive());
  EXPECT_EQ(ReadAll(*table), (std::vector<Record>{{Value::Int(1), Value::Bytes("a")},
                                                  {Value::Int(2), Value::Bytes("b")},
                                                  {Value::Int(3), Value::Bytes("c")}}));
  // The counter goes on from the numbers given.
  table->Append({Value::Null(), Value::Bytes("d")});
  table->Close();
  EXPECT_EQ(Table::Open(path, vexo::engine::testing::Opening())->ReadRecord(3)[0], Value::Int(4));
}

TEST(Restructure, ToolAddsAndDropsFieldsOrOnlyShowsThem) {
  TempDir dir;
  const std::string path = MakeCheckedTable(dir / "STOCK.DB");
  const std::vector<Record> records = ReadAll(*Table::Open(path, vexo::engine::testing::Opening()));
  const auto before = Snapshot(dir.path());
  auto run = [](const std::vector<std::string>& args) {
    return platform::testing::RunProgram(VEXO_TABLE_TOOL, args, /*with_stderr=*/true);
  };
  struct Refused {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;
  } refused[] = {
      {"nothing asked", {"restructure", path}, 2, "Usage: vexo-table restructure"},
      {"no file", {"restructure", "--add", "X:A:3"}, 2, "Usage: vexo-table restructure"},
      {"no type", {"restructure", "--add", "X", path}, 2, "NAME:TYPE"},
      {"unknown type", {"restructure", "--add", "X:Q", path}, 2, "unknown field type"},
      {"alpha without length", {"restructure", "--add", "X:A", path}, 2, "length"},
      {"size of a fixed type", {"restructure", "--add", "X:Short:4", path}, 2, "takes no size"},
      {"unknown field", {"restructure", "--drop", "Nope", path}, 1, "Nope"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    const auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    EXPECT_EQ(Snapshot(dir.path()), before);
  }

  // A dry run shows the new structure and writes nothing.
  const auto dry = run({"restructure", path, "--add", "Due:D", "--drop", "qty", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.output;
  EXPECT_NE(dry.output.find("nothing written"), std::string::npos) << dry.output;
  EXPECT_NE(dry.output.find("Due\tDate"), std::string::npos) << dry.output;
  EXPECT_EQ(dry.output.find("Qty"), std::string::npos) << dry.output;
  EXPECT_EQ(Snapshot(dir.path()), before);

  const auto done = run({"restructure", "--add", "Due:D", "--add", "Code:A:6", "--drop", "qty", path});
  EXPECT_EQ(done.status, 0) << done.output;
  EXPECT_NE(done.output.find("restructured"), std::string::npos) << done.output;
  auto table = Table::Open(path, vexo::engine::testing::Opening());
  ASSERT_EQ(table->info().fields.size(), 5u);
  EXPECT_EQ(table->info().fields[3], (FieldDef{"Due", FieldType::Date, 4}));
  EXPECT_EQ(table->info().fields[4], (FieldDef{"Code", FieldType::Alpha, 6}));
  for (uint32_t i = 0; i < table->RecordCount(); ++i) {
    EXPECT_EQ(table->ReadRecord(i),
              (Record{records[i][0], records[i][1], records[i][3], Value::Null(), Value::Null()}));
  }
  table.reset();
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
}

#ifndef _WIN32  // permission bits
// Records the mode every file is made with.
class ModeWatch : public platform::EnvWrapper {
 public:
  std::unique_ptr<platform::WritableFile> Create(const std::string& path, platform::FileMode mode) override {
    made.emplace_back(platform::HostFileNameOf(path), mode);
    return EnvWrapper::Create(path, mode);
  }
  std::vector<std::pair<std::string, platform::FileMode>> made;
};

// Files made anew for a table (its new memo, check and index files, and on
// the way its new copies and the commit record) get the table's permission
// bits: never more open than the table, and never less where the umask
// would take from its users what the table gives them.
TEST(Restructure, FilesMadeAnewForATableGetItsPermissionBits) {
  struct Case {
    mode_t table;
    mode_t umask;
  } cases[] = {{0600, 022}, {0640, 022}, {0660, 077}};
  for (const Case& c : cases) {
    char trace[64];
    std::snprintf(trace, sizeof trace, "table %04o under umask %04o", unsigned(c.table), unsigned(c.umask));
    SCOPED_TRACE(trace);
    TempDir dir;
    TableSpec design;
    design.level = 5;
    design.fields = {{"Id", FieldType::Long, 4}, {"Name", FieldType::Alpha, 10}};
    design.key_field_count = 1;
    std::vector<Record> records;
    for (int i = 0; i < 30; ++i) records.push_back({Value::Int(i), Value::Bytes("n" + std::to_string(i % 7))});
    const std::string path = MakeTable(dir / "STOCK.DB", design, records);
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      std::filesystem::permissions(e.path(), static_cast<std::filesystem::perms>(c.table));
    }
    const mode_t old_umask = ::umask(c.umask);
    ModeWatch env;
    {
      // A memo field (a new .MB), a check (a new .VAL) and an index (new
      // .X02/.Y02) in one restructure.
      auto table = Table::Open(path, testing::Exclusive(&env));
      RestructurePlan plan = AddingAtTheEnd(table->info(), {{"Notes", FieldType::Memo, 10}});
      val::FieldCheck required;
      required.required = true;
      plan.check_edits = {{CheckEdit::Op::Set, 2, required}};
      IndexDef name;
      name.fields = {2};
      plan.add_indexes = {name};
      RestructureTable(*table, plan, vexo::engine::testing::RealOptions());
      table->Close();
    }
    // Index files made again on their own, as the rebuild makes them.
    const std::vector<std::string> before = {"STOCK.DB", "STOCK.MB", "STOCK.PX", "STOCK.VAL", "STOCK.X02", "STOCK.Y02"};
    std::filesystem::remove(dir / "STOCK.X02");
    std::filesystem::remove(dir / "STOCK.Y02");
    IndexDef again;
    again.fields = {2};
    AddIndexToFile(path, again, vexo::engine::testing::OptionsWith(&env));
    ::umask(old_umask);

    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(e.path().filename().string());
      EXPECT_EQ(static_cast<mode_t>(std::filesystem::status(e.path()).permissions()) & 07777, c.table)
          << names.back();
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, before);
    // Each made with those bits from the start, or private to its owner
    // (work files).
    for (const auto& [made, mode] : env.made) {
      EXPECT_TRUE(mode.exact) << made;
      EXPECT_TRUE(mode.permissions == c.table || mode.permissions == 0600) << made << ": " << mode.permissions;
    }
    EXPECT_GE(env.made.size(), 6u);
  }
}
#endif

}  // namespace
}  // namespace vexo::engine
