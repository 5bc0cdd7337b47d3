// Field editing with the restructure component: inserting, moving, deleting
// and changing fields in the description, the validity checks renumbered in
// the same step, and each edit carried to a real table with its data.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "restructure_fixture.h"
#include "tests/support/engine_options.h"

namespace vexo::units {
namespace {

enum class Edit { Insert, Move, Delete, Modify };

class RestructureEditTest : public RestructureTest {
 protected:
  // Abcd.db: fields A, B, C, D, each with a validity check (required).
  void MakeAbcd() {
    MakeTable("Abcd.db",
              {{"A", FieldType::Alpha, 5}, {"B", FieldType::Alpha, 5}, {"C", FieldType::Alpha, 5},
               {"D", FieldType::Alpha, 5}},
              {{Value::Bytes("a"), Value::Bytes("b"), Value::Bytes("c"), Value::Bytes("d")}});
    auto rs = Load("Abcd.db");
    rs->ValCheck()->SetRequired(true);
    for (const char* f : {"A", "B", "C", "D"}) rs->AddValCheck(f);
    rs->DoRestructure();
    ASSERT_EQ(rs->ValChecks().Count, 4);
  }
};

// The field numbers the checks of A, B, C and D carry, in that order.
std::vector<uint16_t> CheckNumbers(const TRestructure& rs) {
  std::vector<uint16_t> numbers;
  for (int32_t i = 0; i < rs.ValChecks().Count; ++i) numbers.push_back(uint16_t{rs.ValChecks().Items[i].iFldNum});
  return numbers;
}

std::vector<dbi::CROpType> FieldOps(const TRestructure& rs) {
  return std::vector<dbi::CROpType>(rs.Fields().Ops, rs.Fields().Ops + rs.Fields().Count);
}

TEST_F(RestructureEditTest, EachEditGivesTheFieldOrderCodesAndCheckNumbers) {
  ASSERT_NO_FATAL_FAILURE(MakeAbcd());
  constexpr dbi::CROpType N = dbi::crNOOP, A = dbi::crADD, M = dbi::crMODIFY;
  const std::vector<std::string> abcd = {"A", "B", "C", "D"};
  const std::vector<dbi::CROpType> none = {N, N, N, N};
  const std::vector<uint16_t> same = {1, 2, 3, 4};
  const struct Case {
    const char* name;
    Edit edit;
    int pos, new_pos;
    bool appropriate;  // Field's type suits the table
    const char* error;
    bool told;
    std::vector<std::string> names;
    std::vector<dbi::CROpType> ops;
    std::vector<uint16_t> checks;
  } cases[] = {
      {"move 1 to 3", Edit::Move, 1, 3, true, "", false, {"B", "C", "A", "D"}, none, {3, 1, 2, 4}},
      {"move 3 to 1", Edit::Move, 3, 1, true, "", false, {"C", "A", "B", "D"}, none, {2, 3, 1, 4}},
      {"move 4 to 2", Edit::Move, 4, 2, true, "", false, {"A", "D", "B", "C"}, none, {1, 3, 4, 2}},
      {"move to where it is", Edit::Move, 2, 2, true, "", false, abcd, none, same},
      {"move by equal positions out of range", Edit::Move, 9, 9, true, "", false, abcd, none, same},
      {"move from 0", Edit::Move, 0, 2, true, "Field index not in range: OldPos", false, abcd, none, same},
      {"move to 5", Edit::Move, 2, 5, true, "Field index not in range: NewPos", false, abcd, none, same},
      {"move from and to out of range", Edit::Move, 0, 9, true, "Field index not in range: OldPos", false, abcd,
       none, same},
      {"move asks nothing of the type", Edit::Move, 1, 2, false, "", false, {"B", "A", "C", "D"}, none,
       {2, 1, 3, 4}},
      {"delete 2", Edit::Delete, 2, 0, true, "", false, {"A", "C", "D"}, {N, N, N}, {1, 0, 2, 3}},
      {"delete 4", Edit::Delete, 4, 0, true, "", false, {"A", "B", "C"}, {N, N, N}, {1, 2, 3, 0}},
      {"delete 0", Edit::Delete, 0, 0, true, "Field index not in range", false, abcd, none, same},
      {"delete 5", Edit::Delete, 5, 0, true, "Field index not in range", false, abcd, none, same},
      {"insert at 2", Edit::Insert, 2, 0, true, "", false, {"A", "X", "B", "C", "D"}, {N, A, N, N, N},
       {1, 3, 4, 5}},
      {"insert at 1", Edit::Insert, 1, 0, true, "", false, {"X", "A", "B", "C", "D"}, {A, N, N, N, N},
       {2, 3, 4, 5}},
      {"insert at count + 1", Edit::Insert, 5, 0, true, "", false, {"A", "B", "C", "D", "X"}, {N, N, N, N, A},
       same},
      {"insert at 0", Edit::Insert, 0, 0, true, "Field index not in range", false, abcd, none, same},
      {"insert at count + 2", Edit::Insert, 6, 0, true, "Field index not in range", false, abcd, none, same},
      {"insert of a type the table cannot hold at 0", Edit::Insert, 0, 0, false, "", true, abcd, none, same},
      {"modify 2", Edit::Modify, 2, 0, true, "", false, {"A", "X", "C", "D"}, {N, M, N, N}, same},
      {"modify 0", Edit::Modify, 0, 0, true, "Field index not in range", false, abcd, none, same},
      {"modify 5", Edit::Modify, 5, 0, true, "Field index not in range", false, abcd, none, same},
      {"modify to a type the table cannot hold at 9", Edit::Modify, 9, 0, false, "", true, abcd, none, same},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rs = Load("Abcd.db");
    rs->Field()->SetName("X");
    rs->Field()->SetFieldType(c.appropriate ? pxShort : dbCharacter);
    int told = 0;
    rs->OnFieldInappropriate = [&](vcl::TObject*, TFieldDesc*) { ++told; };
    std::string error;
    try {
      switch (c.edit) {
        case Edit::Insert: rs->InsertField(c.pos, false); break;
        case Edit::Move: rs->MoveField(c.pos, c.new_pos); break;
        case Edit::Delete: rs->DeleteField(c.pos); break;
        case Edit::Modify: rs->ModifyField(c.pos, false); break;
      }
    } catch (const vcl::EDatabaseError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(told, c.told ? 1 : 0);
    EXPECT_EQ(FieldNames(*rs), c.names);
    EXPECT_EQ(FieldOps(*rs), c.ops);
    EXPECT_EQ(CheckNumbers(*rs), c.checks);
    // A loaded field keeps its own number wherever it goes, also when
    // changed; a new one has 0.
    for (int32_t i = 0; i < rs->Fields().Count; ++i) {
      const std::string name = NameOf(rs->Fields().Items[i]);
      const int own = name != "X" ? name[0] - 'A' + 1 : c.edit == Edit::Insert ? 0 : c.pos;
      EXPECT_EQ(+rs->Fields().Items[i].iFldNum, own) << name;
    }
  }
}

TEST_F(RestructureEditTest, FieldEditsTakeTheirChecksAlong) {
  ASSERT_NO_FATAL_FAILURE(MakeAbcd());
  auto rs = Load("Abcd.db");
  rs->Field()->SetName("X");
  rs->Field()->SetFieldType(pxAlpha);
  rs->Field()->SetLength(3);
  // A check for the inserted field, with the others renumbered around it.
  rs->ValCheck()->SetPicture("###");
  rs->InsertField(2, true);
  EXPECT_EQ(CheckNumbers(*rs), (std::vector<uint16_t>{1, 3, 4, 5, 2}));
  EXPECT_EQ(rs->ValChecks().Ops[4], dbi::crADD);
  EXPECT_STREQ(rs->ValChecks().Items[4].szPict, "###");
  // A field added in this description stays an addition when changed.
  rs->Field()->SetLength(8);
  rs->ModifyField(2, false);
  EXPECT_EQ(rs->Fields().Ops[1], dbi::crADD);
  EXPECT_EQ(+rs->Fields().Items[1].iUnits1, 8);
  // Changed with a cleared ValCheck: the field's check is emptied.
  TValCheckDesc cleared;
  rs->SetValCheck(&cleared);
  rs->Field()->SetName("A");
  rs->ModifyField(1, true);
  EXPECT_EQ(rs->ValChecks().Ops[0], dbi::crMODIFY);
  EXPECT_EQ(+rs->ValChecks().Items[0].bRequired, 0);
  EXPECT_EQ(+rs->ValChecks().Items[0].iFldNum, 1);
  rs->DoRestructure();
  EXPECT_EQ(FieldNames(*rs), (std::vector<std::string>{"A", "X", "B", "C", "D"}));
  std::set<std::string> checked;
  for (int32_t i = 0; i < rs->ValChecks().Count; ++i) {
    checked.insert(NameOf(rs->Fields().Items[rs->ValChecks().Items[i].iFldNum - 1]));
  }
  EXPECT_EQ(checked, (std::set<std::string>{"X", "B", "C", "D"}));

  // Deleting every field leaves no description: later edits do nothing.
  for (int n = rs->Fields().Count; n > 0; --n) rs->DeleteField(1);
  EXPECT_FALSE(rs->Loaded());
  EXPECT_EQ(rs->Fields().Ops, nullptr);
  EXPECT_NO_THROW(rs->InsertField(1, false));
  EXPECT_NO_THROW(rs->MoveField(1, 2));
  EXPECT_FALSE(rs->Loaded());
}

// ---- Each edit carried to a table with its data ------------------------------------------------

TEST_F(RestructureEditTest, EachEditIsCarriedToTheTableWithItsData) {
  // Level5.db fields, by number: Alpha 1, Number 2, Money 3, Short 4, Date 5,
  // Memo 6, FmtMemo 7, Graphic 8, Ole 9, Binary 10, Long 11, Bcd 12, Time 13,
  // Stamp 14, Logical 15, Auto 16, Bytes 17. Alpha and Short have checks.
  const LevelTable t = TableOfLevel(5);
  auto names_of = [](const std::vector<FieldDef>& fields) {
    std::vector<std::string> names;
    for (const auto& f : fields) names.push_back(f.name);
    return names;
  };
  auto moved = [](std::vector<std::string> v, size_t from, size_t to) {
    std::string x = v[from];
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(from));
    v.insert(v.begin() + static_cast<std::ptrdiff_t>(to), x);
    return v;
  };
  const std::vector<std::string> original = names_of(t.fields);
  std::vector<std::string> without_short = original;
  without_short.erase(without_short.begin() + 3);
  std::vector<std::string> with_new = original;
  with_new.insert(with_new.begin(), "New");
  std::vector<std::string> renamed = original;
  renamed[3] = "Quantity";

  const double midnight = static_cast<double>(engine::DaysFromCivil(1999, 12, 31)) * 86400000.0;
  const struct Case {
    const char* name;
    std::function<void(TRestructure&)> edit;
    std::vector<std::string> fields;     // the new field order
    std::map<std::string, FieldDef> defs;  // fields whose definition changed
    std::map<std::string, Value> values;   // first-record values that changed
    std::set<std::string> checked;       // the fields with checks afterwards
  } cases[] = {
      {"move Number to the end", [](TRestructure& rs) { rs.MoveField(2, 17); }, moved(original, 1, 16), {}, {},
       {"Alpha", "Short"}},
      {"move Short to the front", [](TRestructure& rs) { rs.MoveField(4, 1); }, moved(original, 3, 0), {}, {},
       {"Alpha", "Short"}},
      {"delete Short", [](TRestructure& rs) { rs.DeleteField(4); }, without_short, {}, {}, {"Alpha"}},
      {"insert New at 1",
       [](TRestructure& rs) {
         rs.Field()->SetName("New");
         rs.Field()->SetFieldType(pxLogical);
         rs.InsertField(1, false);
       },
       with_new, {{"New", {"New", FieldType::Logical, 1}}}, {{"New", Value::Null()}}, {"Alpha", "Short"}},
      {"modify Short into Long Quantity",
       [](TRestructure& rs) {
         rs.Field()->SetName("Quantity");
         rs.Field()->SetFieldType(pxLongInteger);
         rs.ModifyField(4, false);
       },
       renamed, {{"Quantity", {"Quantity", FieldType::Long, 4}}}, {{"Quantity", Value::Int(-123)}},
       {"Alpha", "Quantity"}},
      {"modify Alpha to 30 characters",
       [](TRestructure& rs) {
         rs.Field()->SetName("Alpha");
         rs.Field()->SetFieldType(pxAlpha);
         rs.Field()->SetLength(30);
         rs.ModifyField(1, false);
       },
       original, {{"Alpha", {"Alpha", FieldType::Alpha, 30}}}, {}, {"Alpha", "Short"}},
      {"modify Date into Timestamp",
       [](TRestructure& rs) {
         rs.Field()->SetName("Date");
         rs.Field()->SetFieldType(pxTimestamp);
         rs.ModifyField(5, false);
       },
       original, {{"Date", {"Date", FieldType::Timestamp, 8}}}, {{"Date", Value::TimestampMs(midnight)}},
       {"Alpha", "Short"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("Edit") + std::to_string(&c - cases) + ".db";
    MakeTable(name, t.fields, t.records, 0, 5);
    {
      auto rs = Load(name);
      rs->ValCheck()->SetPicture("*!");
      rs->AddValCheck("Alpha");
      TValCheckDesc minimum;
      minimum.SetMinimumValue("-500");
      rs->SetValCheck(&minimum);
      rs->AddValCheck("Short");
      rs->DoRestructure();
      ASSERT_EQ(rs->ValChecks().Count, 2);
    }
    const TableDump before = DumpTable(PathOf(name));
    auto rs = Load(name);
    c.edit(*rs);
    ASSERT_NO_THROW(rs->DoRestructure());
    const TableDump after = DumpTable(PathOf(name));

    ASSERT_EQ(names_of(after.fields), c.fields);
    ASSERT_EQ(after.records.size(), before.records.size());
    for (size_t i = 0; i < c.fields.size(); ++i) {
      const std::string& field = c.fields[i];
      // The field it takes its data from: its own, or the one it renames.
      const auto old = std::find(original.begin(), original.end(), field == "Quantity" ? "Short" : field);
      const bool is_new = old == original.end();
      const size_t source = static_cast<size_t>(old - original.begin());
      const auto def = c.defs.find(field);
      EXPECT_EQ(after.fields[i], def != c.defs.end() ? def->second : before.fields[source]) << field;
      for (size_t r = 0; r < after.records.size(); ++r) {
        Value expected = is_new ? Value::Null() : before.records[r][source];
        const auto changed = c.values.find(field);
        if (changed != c.values.end() && !expected.is_null()) expected = changed->second;
        EXPECT_EQ(after.records[r][i], expected) << field << " in record " << r;
      }
    }
    std::set<std::string> checked;
    for (int32_t i = 0; i < rs->ValChecks().Count; ++i) {
      const uint16_t n = rs->ValChecks().Items[i].iFldNum;
      ASSERT_GE(n, 1);
      checked.insert(NameOf(rs->Fields().Items[n - 1]));
    }
    EXPECT_EQ(checked, c.checked);
    EXPECT_EQ(engine::VerifyTableFiles(PathOf(name), vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vexo::units
