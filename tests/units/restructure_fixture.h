// What the restructure component's tests share: a data directory of the
// alias with tables written by the engine, sample tables copied into it,
// and views of the component's description.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "units/Restructure.h"
#include "units_fixture.h"
#include "tests/support/engine_options.h"

namespace vexo::units {

using engine::FieldDef;
using engine::FieldType;
using engine::Record;
using engine::Value;

// PreparePrimaryIndex is the component's own; a descendant shows it.
class ExposedRestructure : public TRestructure {
 public:
  using TRestructure::TRestructure;
  using TRestructure::PreparePrimaryIndex;
};

inline std::string NameOf(const dbi::FLDDesc& f) { return std::string(f.szName, strnlen(f.szName, sizeof f.szName)); }

inline std::vector<std::string> FieldNames(const TRestructure& rs) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < rs.Fields().Count; ++i) names.push_back(NameOf(rs.Fields().Items[i]));
  return names;
}

template <class Rec>
std::vector<Rec> Entries(const TDescList<Rec>& list) {
  return std::vector<Rec>(list.Items, list.Items + list.Count);
}

template <class Rec>
bool SameBytes(const std::vector<Rec>& a, const std::vector<Rec>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Rec)) == 0);
}

class RestructureTest : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    fs::create_directories(data_);
    WriteAliases("[Tamber4db]\nPATH=" + data_ + "\n");
  }
  std::string PathOf(const std::string& name) const { return data_ + "/" + name; }

  // A table of these fields and records, keyed on its first `key` fields.
  void MakeTable(const std::string& name, const std::vector<FieldDef>& fields, const std::vector<Record>& records,
                 int key = 0, int level = 5, uint16_t code_page = 1252) {
    engine::TableSpec design;
    design.fields = fields;
    design.key_field_count = key;
    design.level = level;
    design.code_page = code_page;
    auto table = engine::Table::Create(PathOf(name), design, vexo::engine::testing::Opening());
    for (const Record& r : records) table->Append(r);
    table->Close();
  }
  // Copies a sample table and its companions into the data directory,
  // writable as a shop's files are.
  void CopySample(const std::string& relative) {
    const fs::path src = fs::path(VEXO_SAMPLES_DIR) / relative;
    for (const auto& e : fs::directory_iterator(src.parent_path())) {
      if (e.path().stem() != src.stem()) continue;
      const fs::path dest = fs::path(data_) / e.path().filename();
      fs::copy_file(e.path(), dest, fs::copy_options::overwrite_existing);
      fs::permissions(dest, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  bool HasCheckFile(const std::string& stem) const {
    for (const auto& e : fs::directory_iterator(data_)) {
      if (e.path().stem() == stem && platform::EqualsIgnoreCase(e.path().extension().string(), ".val")) return true;
    }
    return false;
  }
  std::unique_ptr<TRestructure> Load(const std::string& name) {
    auto rs = std::make_unique<TRestructure>(nullptr);
    rs->SetDatabaseName("Tamber4db");
    rs->SetTableName(name);
    return rs;
  }
};

// Items.db: a level 5 table with a field of each kind a check can carry.
const std::vector<FieldDef> kItemFields = {
    {"Id", FieldType::Long, 4},  {"Name", FieldType::Alpha, 20}, {"Qty", FieldType::Short, 2},
    {"Price", FieldType::Money, 8}, {"Flag", FieldType::Logical, 1}, {"Seq", FieldType::AutoInc, 4},
    {"Day", FieldType::Date, 4}, {"Notes", FieldType::Memo, 10}, {"Amount", FieldType::Bcd, 2},
};

inline std::vector<Record> ItemRecords() {
  return {
      {Value::Int(1), Value::Bytes("Bolt"), Value::Int(5), Value::Double(1.25), Value::Bool(true), Value::Int(1),
       Value::DateDays(engine::DaysFromCivil(2003, 5, 1)), Value::Bytes("a memo"), Value::Bcd("12.50")},
      {Value::Int(2), Value::Bytes("Nut"), Value::Int(7), Value::Double(0.5), Value::Bool(false), Value::Int(2),
       Value::Null(), Value::Null(), Value::Null()},
  };
}

// Values of each field type a level holds, and a record of nulls.
struct LevelTable {
  int level;
  std::vector<FieldDef> fields;
  std::vector<Record> records;
};

inline LevelTable TableOfLevel(int level) {
  LevelTable t{level, {}, {{}, {}}};
  auto add = [&](FieldDef f, Value v) {
    t.fields.push_back(f);
    t.records[0].push_back(v);
    t.records[1].push_back(Value::Null());
  };
  add({"Alpha", FieldType::Alpha, 12}, Value::Bytes("Caf\xE9 noir"));
  add({"Number", FieldType::Number, 8}, Value::Double(-3.75));
  add({"Money", FieldType::Money, 8}, Value::Double(1999.99));
  add({"Short", FieldType::Short, 2}, Value::Int(-123));
  add({"Date", FieldType::Date, 4}, Value::DateDays(engine::DaysFromCivil(1999, 12, 31)));
  add({"Memo", FieldType::Memo, 10}, Value::Bytes(std::string(300, 'm') + " end of a long memo"));
  add({"FmtMemo", FieldType::FmtMemo, 10}, Value::Bytes("{\\rtf1 formatted}"));
  add({"Graphic", FieldType::Graphic, 10}, Value::Bytes(std::string("BM\x00\x01\x02\xFF", 6)));
  add({"Ole", FieldType::Ole, 10}, Value::Bytes("ole object"));
  add({"Binary", FieldType::Binary, 10}, Value::Bytes(std::string("\x00\x10\x20", 3)));
  if (level >= 5) {
    add({"Long", FieldType::Long, 4}, Value::Int(123456789));
    add({"Bcd", FieldType::Bcd, 2}, Value::Bcd("-42.50"));
    add({"Time", FieldType::Time, 4}, Value::TimeMs(13 * 3600000 + 61000));
    add({"Stamp", FieldType::Timestamp, 8},
        Value::TimestampMs(static_cast<double>(engine::DaysFromCivil(2004, 2, 29)) * 86400000.0 + 5000));
    add({"Logical", FieldType::Logical, 1}, Value::Bool(true));
    add({"Auto", FieldType::AutoInc, 4}, Value::Int(7));
    add({"Bytes", FieldType::Bytes, 4}, Value::Bytes(std::string("\x01\x00\x02\x03", 4)));
  }
  // An autoincrement field is never null.
  for (size_t i = 0; i < t.fields.size(); ++i) {
    if (t.fields[i].type == FieldType::AutoInc) t.records[1][i] = Value::Int(8);
  }
  return t;
}

}  // namespace vexo::units
