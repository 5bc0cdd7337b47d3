// The restructure component over real tables in the alias's directory:
// loading a description, adding a field and applying it, the primary key,
// validity checks and referential integrity, each applied by the engine.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>

#include "engine/index/index.h"
#include "restructure_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/engine_options.h"

namespace vexo::units {
namespace {

using platform::testing::LockHolder;
using platform::testing::ReadFile;
using Mode = platform::FileLock::Mode;

// ---- The description -----------------------------------------------------------------

TEST_F(RestructureTest, LoadsTheTablesDescriptionAsTheEngineGivesIt) {
  MakeTable("Parts.db", {{"Code", FieldType::Alpha, 10}, {"Name", FieldType::Alpha, 20}, {"Qty", FieldType::Short, 2},
                         {"Cost", FieldType::Bcd, 3}},
            {{Value::Bytes("A1"), Value::Bytes("Bolt"), Value::Int(3), Value::Bcd("1.500")}}, 1);
  engine::IndexDef by_name;
  by_name.name = "ByName";
  by_name.fields = {2, 3};
  engine::AddIndexToFile(PathOf("Parts.db"), by_name, vexo::engine::testing::RealOptions());
  MakeTable("Plain.db", {{"Text", FieldType::Alpha, 8}}, {});

  auto rs = Load("Parts.db");
  ASSERT_TRUE(rs->Loaded());
  EXPECT_FALSE(rs->Table()->Active());
  EXPECT_EQ(rs->TableType(), "PARADOX");
  EXPECT_EQ(rs->TableLevel(), 5);
  EXPECT_FALSE(rs->Protected());
  EXPECT_EQ(FieldNames(*rs), (std::vector<std::string>{"Code", "Name", "Qty", "Cost"}));
  const uint16_t types[] = {0x101, 0x101, 0x105, 0x111};
  for (int32_t i = 0; i < rs->Fields().Count; ++i) {
    EXPECT_EQ(+rs->Fields().Items[i].iFldNum, i + 1);
    EXPECT_EQ(+rs->Fields().Items[i].iFldType, types[i]);
    EXPECT_EQ(rs->Fields().Ops[i], dbi::crNOOP);
  }
  EXPECT_TRUE(rs->HasPrimaryIndex());
  EXPECT_EQ(rs->PrimaryIndexFieldCount(), 1);
  ASSERT_EQ(rs->Indexes().Count, 2);
  EXPECT_STREQ(rs->Indexes().Items[1].szName, "ByName");
  // Lists without entries have no arrays.
  EXPECT_EQ(rs->ValChecks().Count, 0);
  EXPECT_EQ(rs->ValChecks().Items, nullptr);
  EXPECT_EQ(rs->RefInts().Items, nullptr);
  EXPECT_EQ(rs->Passwords().Items, nullptr);

  // FieldIndex counts no letter case; FieldPxType and FieldScale do.
  EXPECT_EQ(rs->FieldIndex("qTY"), 3);
  EXPECT_EQ(rs->FieldIndex("Missing"), 0);
  EXPECT_EQ(rs->FieldPxType("Qty"), pxShort);
  EXPECT_EQ(rs->FieldPxType("qty"), pxUnknown);
  EXPECT_EQ(rs->FieldScale("Cost"), 3);
  EXPECT_EQ(rs->FieldScale("cost"), 0);

  rs->SetTableName("Plain.db");
  EXPECT_FALSE(rs->HasPrimaryIndex());
  EXPECT_EQ(rs->PrimaryIndexFieldCount(), 0);
  EXPECT_EQ(rs->Indexes().Items, nullptr);
}

TEST_F(RestructureTest, ATableThatCannotBeOpenedLeavesNoDescriptionAndFieldOperationsDoNothing) {
  MakeTable("Plain.db", {{"Text", FieldType::Alpha, 8}}, {});
  auto rs = Load("Plain.db");
  ASSERT_TRUE(rs->Loaded());
  try {
    rs->SetTableName("Missing.db");
    FAIL() << "no error";
  } catch (const vcl::EDBEngineError& e) {
    FAIL() << "the engine's error came through: " << e.what();
  } catch (const vcl::EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Table could not be opened");
  }
  EXPECT_FALSE(rs->Loaded());
  EXPECT_EQ(rs->TableName(), "Missing.db");
  EXPECT_EQ(rs->FieldIndex("Text"), 0);
  // Not even an inappropriate type is told about.
  int told = 0;
  rs->OnFieldInappropriate = [&](vcl::TObject*, TFieldDesc*) { ++told; };
  rs->Field()->SetFieldType(pxUnknown);
  EXPECT_NO_THROW(rs->AddField(false));
  EXPECT_NO_THROW(rs->InsertField(0, false));
  EXPECT_NO_THROW(rs->DeleteField(7));
  EXPECT_EQ(told, 0);
  EXPECT_EQ(rs->Fields().Count, 0);
}

TEST_F(RestructureTest, NamesOutsideAsciiAreReadInAnsiAndHandedBackNative) {
  // Code page 437: "ç" is 0x87 and "ñ" 0xA4 on disk, 0xE7 and 0xF1 in ANSI.
  MakeTable("Prices.db", {{"Pre\x87o", FieldType::Alpha, 10}, {"Id", FieldType::Short, 2}},
            {{Value::Bytes("x"), Value::Int(1)}}, 0, 5, 437);
  auto rs = Load("Prices.db");
  EXPECT_EQ(NameOf(rs->Fields().Items[0]), "Pre\xE7o");
  EXPECT_EQ(rs->FieldIndex("PRE\xC7O"), 1);
  rs->Field()->SetName("Se\xF1or");
  rs->Field()->SetFieldType(pxAlpha);
  rs->Field()->SetLength(12);
  rs->AddField(false);
  rs->DoRestructure();
  const TableDump after = DumpTable(PathOf("Prices.db"));
  ASSERT_EQ(after.fields.size(), 3u);
  EXPECT_EQ(after.fields[0].name, "Pre\x87o");
  EXPECT_EQ(after.fields[2].name, "Se\xA4or");
  EXPECT_EQ(NameOf(rs->Fields().Items[2]), "Se\xF1or");
}

TEST_F(RestructureTest, OwnedDescriptorsTakeCopiesAndIgnoreNull) {
  TRestructure rs(nullptr);
  TFieldDesc field;
  field.SetName("Country");
  field.SetFieldType(pxAlpha);
  field.SetLength(40);
  field.SetPrecision(2);
  rs.SetField(&field);
  field.SetName("Other");
  EXPECT_EQ(rs.Field()->Name(), "Country");
  EXPECT_EQ(rs.Field()->Length(), 40);
  EXPECT_EQ(rs.Field()->Precision(), 2);
  rs.SetField(nullptr);
  EXPECT_EQ(rs.Field()->Name(), "Country");

  TValCheckDesc check;
  check.SetPicture("###");
  check.SetLookupAccess(laFillNoHelp);
  rs.SetValCheck(&check);
  rs.SetValCheck(nullptr);
  EXPECT_EQ(rs.ValCheck()->Picture(), "###");
  EXPECT_EQ(rs.ValCheck()->LookupAccess(), laFillNoHelp);
  EXPECT_THROW(rs.Field()->Assign(&check), vcl::EConvertError);

  rs.SetDatabaseName("Tamber4db");
  EXPECT_EQ(rs.RefInt()->MasterDatabaseName(), "Tamber4db");
  EXPECT_EQ(rs.RefInt()->MasterTable()->DatabaseName(), "Tamber4db");
  TRefIntDesc link;
  link.SetMasterTableName("Master.db");
  link.SetDeleteOperation(urCascade);
  rs.SetRefInt(&link);
  rs.SetRefInt(nullptr);
  EXPECT_EQ(rs.RefInt()->MasterTableName(), "Master.db");
  EXPECT_EQ(rs.RefInt()->MasterTable()->TableName(), "Master.db");
  EXPECT_EQ(rs.RefInt()->DeleteOperation(), urCascade);
  // The copy's database name is the source's, the dataset keeps the component's.
  EXPECT_EQ(rs.RefInt()->MasterDatabaseName(), "");
  EXPECT_EQ(rs.RefInt()->MasterTable()->DatabaseName(), "Tamber4db");
}

// ---- Adding a field ----------------------------------------------------------------------

TEST_F(RestructureTest, TheNewFieldDescriptorFollowsTheFieldsTypeAndSizes) {
  MakeTable("Plain.db", {{"Text", FieldType::Alpha, 8}}, {});
  const struct {
    TdBasePxFieldType type;
    uint16_t length;
    uint16_t code;
    int16_t units1, units2;
  } cases[] = {
      {pxAlpha, 40, 0x101, 40, 0},
      {pxBCD, 2, 0x111, 0, 2},
      {pxShort, 0, 0x105, 0, 0},
      {pxLogical, 0, 0x10E, 0, 0},
      {pxMemo, 20, 0x106, 20, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    auto rs = Load("Plain.db");
    rs->Field()->SetName("New");
    rs->Field()->SetFieldType(c.type);
    rs->Field()->SetLength(c.length);
    rs->AddField(false);
    ASSERT_EQ(rs->Fields().Count, 2);
    const dbi::FLDDesc& f = rs->Fields().Items[1];
    EXPECT_EQ(+f.iFldNum, 0);
    EXPECT_EQ(NameOf(f), "New");
    EXPECT_EQ(+f.iFldType, c.code);
    EXPECT_EQ(+f.iSubType, 0);
    EXPECT_EQ(+f.iUnits1, c.units1);
    EXPECT_EQ(+f.iUnits2, c.units2);
    EXPECT_EQ(rs->Fields().Ops[1], dbi::crADD);
  }
  // Longer than a Paradox field name (25) or an engine name (31): refused
  // before the engine sees it, nothing added.
  for (const size_t length : {26u, 31u, 32u}) {
    SCOPED_TRACE(length);
    auto rs = Load("Plain.db");
    rs->Field()->SetName(std::string(length, 'N'));
    rs->Field()->SetFieldType(pxAlpha);
    rs->Field()->SetLength(5);
    try {
      rs->AddField(false);
      FAIL() << "no error";
    } catch (const vcl::EDatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find("too long"), std::string::npos) << e.what();
    }
    EXPECT_EQ(rs->Fields().Count, 1);
  }
  // The longest name a table holds goes through to the table.
  auto rs = Load("Plain.db");
  rs->Field()->SetName(std::string(25, 'N'));
  rs->Field()->SetFieldType(pxAlpha);
  rs->Field()->SetLength(5);
  rs->AddField(false);
  ASSERT_NO_THROW(rs->DoRestructure());
  ASSERT_EQ(rs->Fields().Count, 2);
  EXPECT_EQ(NameOf(rs->Fields().Items[1]), std::string(25, 'N'));
}

TEST_F(RestructureTest, EveryFieldTypeKeepsItsDataThroughAnAddedFieldOnEachLevel) {
  for (int level : {4, 5, 7}) {
    SCOPED_TRACE("level " + std::to_string(level));
    const LevelTable t = TableOfLevel(level);
    const std::string name = "Level" + std::to_string(level) + ".db";
    MakeTable(name, t.fields, t.records, 0, level);
    const TableDump before = DumpTable(PathOf(name));
    auto rs = Load(name);
    rs->Field()->SetName("Added");
    rs->Field()->SetFieldType(pxAlpha);
    rs->Field()->SetLength(15);
    rs->AddField(false);
    ASSERT_NO_THROW(rs->DoRestructure());
    const TableDump after = DumpTable(PathOf(name));
    ASSERT_EQ(after.fields.size(), before.fields.size() + 1);
    EXPECT_EQ(after.fields.back(), (FieldDef{"Added", FieldType::Alpha, 15}));
    EXPECT_EQ(Without(after, {"Added"}), before);
    for (const Record& r : after.records) EXPECT_EQ(r.back(), Value::Null());
    EXPECT_EQ(engine::VerifyTableFiles(PathOf(name), vexo::engine::testing::RealOptions()), std::vector<std::string>{});
    // Loaded again from the new structure.
    EXPECT_EQ(rs->Fields().Count, static_cast<int32_t>(after.fields.size()));
    for (int32_t i = 0; i < rs->Fields().Count; ++i) EXPECT_EQ(rs->Fields().Ops[i], dbi::crNOOP);
  }
}

TEST_F(RestructureTest, ALevel4TableRefusesALogicalFieldQuietlyAndIsStillPacked) {
  std::vector<Record> records;
  for (int i = 0; i < 200; ++i) records.push_back({Value::Int(i), Value::Bytes(std::string(60, 'a' + i % 26))});
  MakeTable("Old.db", {{"N", FieldType::Short, 2}, {"Text", FieldType::Alpha, 60}}, records, 0, 4);
  {
    engine::OpenOptions exclusive = vexo::engine::testing::Opening();
    exclusive.lock_mode = Mode::Exclusive;
    auto table = engine::Table::Open(PathOf("Old.db"), exclusive);
    for (uint32_t n = table->RecordCount(); n-- > 0;) {
      if (n % 2 == 1) table->Delete(n);
    }
    table->Close();
  }
  const TableDump before = DumpTable(PathOf("Old.db"));
  const auto size_before = fs::file_size(PathOf("Old.db"));

  auto rs = Load("Old.db");
  rs->Field()->SetName("Done");
  rs->Field()->SetFieldType(pxLogical);
  EXPECT_FALSE(rs->IsFieldAppropriate());
  EXPECT_NO_THROW(rs->AddField(false));  // nobody listens: nothing at all
  std::vector<std::pair<vcl::TObject*, TFieldDesc*>> told;
  rs->OnFieldInappropriate = [&](vcl::TObject* sender, TFieldDesc* field) { told.emplace_back(sender, field); };
  EXPECT_NO_THROW(rs->AddField(true));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, rs.get());
  EXPECT_EQ(told[0].second, rs->Field());
  EXPECT_EQ(rs->Fields().Count, 2);

  ASSERT_NO_THROW(rs->DoRestructure());
  EXPECT_EQ(DumpTable(PathOf("Old.db")), before);
  EXPECT_LT(fs::file_size(PathOf("Old.db")), size_before);
  EXPECT_EQ(engine::VerifyTableFiles(PathOf("Old.db"), vexo::engine::testing::RealOptions()),
            std::vector<std::string>{});
}

// ---- The primary key and the working table -----------------------------------------------------

TEST_F(RestructureTest, ThePrimaryKeyIsKeptDroppedOrAdded) {
  const struct {
    const char* name;
    int key_before;
    int set;  // -1: the count the load found
    dbi::CROpType op;
    int key_after;
  } cases[] = {
      {"kept", 2, -1, dbi::crMODIFY, 2},
      {"dropped", 2, 0, dbi::crDROP, 0},
      {"added to an unkeyed table", 0, 3, dbi::crADD, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Record> records;
    for (int i : {3, 1, 2}) {
      records.push_back({Value::Int(i), Value::Int(10 - i), Value::Bytes("r" + std::to_string(i)), Value::Int(i)});
    }
    // Keyed tables are written in key order.
    if (c.key_before > 0) std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
      return a[0].i < b[0].i;
    });
    const std::string name = std::string("Keys") + std::to_string(&c - cases) + ".db";
    MakeTable(name,
              {{"A", FieldType::Short, 2}, {"B", FieldType::Short, 2}, {"C", FieldType::Alpha, 5},
               {"D", FieldType::Long, 4}},
              records, c.key_before);
    ExposedRestructure rs(nullptr);
    rs.SetDatabaseName("Tamber4db");
    rs.SetTableName(name);
    EXPECT_EQ(rs.PrimaryIndexFieldCount(), c.key_before);
    if (c.set >= 0) rs.SetPrimaryIndexFieldCount(static_cast<uint16_t>(c.set));
    rs.PreparePrimaryIndex();
    int primaries = 0;
    for (int32_t i = 0; i < rs.Indexes().Count; ++i) {
      const dbi::IDXDesc& x = rs.Indexes().Items[i];
      if (!x.bPrimary) continue;
      ++primaries;
      EXPECT_EQ(rs.Indexes().Ops[i], c.op);
      EXPECT_EQ(+x.iFldsInKey, c.key_after);
      for (int k = 0; k < c.key_after; ++k) EXPECT_EQ(+dbi::ItemOf(x, &dbi::IDXDesc::aiKeyFld, k), k + 1);
    }
    EXPECT_EQ(primaries, 1);
    ASSERT_NO_THROW(rs.DoRestructure());
    auto table = engine::Table::Open(PathOf(name), vexo::engine::testing::Opening());
    EXPECT_EQ(table->info().key_field_count, c.key_after);
    EXPECT_EQ(rs.PrimaryIndexFieldCount(), c.key_after);
    EXPECT_EQ(rs.HasPrimaryIndex(), c.key_after > 0);
    if (c.key_after > 0) {
      for (uint32_t n = 0; n < table->RecordCount(); ++n) EXPECT_EQ(table->ReadRecord(n)[0], Value::Int(n + 1));
    }
    table.reset();
    EXPECT_EQ(engine::VerifyTableFiles(PathOf(name), vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  }
  TRestructure rs(nullptr);
  EXPECT_THROW(rs.SetPrimaryIndexFieldCount(17), vcl::EDatabaseError);
  EXPECT_EQ(rs.PrimaryIndexFieldCount(), 0);
}

TEST_F(RestructureTest, TheWorkingTableIsLeftExclusiveInTheOpenStateItHad) {
  MakeTable("Items.db", kItemFields, ItemRecords(), 1);
  for (bool open : {false, true}) {
    SCOPED_TRACE(open ? "open before" : "closed before");
    auto rs = Load("Items.db");
    if (open) rs->Table()->Open();
    rs->DoRestructure();
    EXPECT_EQ(rs->Table()->Active(), open);
    EXPECT_TRUE(rs->Table()->Exclusive());
    LockHolder other(PathOf("Items.db"), Mode::Shared);
    EXPECT_EQ(other.Report(), open ? "busy" : "locked");
  }
}

TEST_F(RestructureTest, ATableHeldElsewhereIsNotRestructuredAndItsEditsWait) {
  MakeTable("Items.db", kItemFields, ItemRecords(), 1);
  const std::string before = ReadFile(PathOf("Items.db"));
  auto rs = Load("Items.db");
  rs->Field()->SetName("Extra");
  rs->Field()->SetFieldType(pxShort);
  rs->AddField(false);
  {
    LockHolder reader(PathOf("Items.db"), Mode::Shared);
    ASSERT_EQ(reader.Report(), "locked");
    try {
      rs->DoRestructure();
      FAIL() << "no error";
    } catch (const vcl::EDBEngineError& e) {
      FAIL() << "the engine's error came through: " << e.what();
    } catch (const vcl::EDatabaseError& e) {
      EXPECT_STREQ(e.what(), "Table could not be opened for exclusive access");
    }
    EXPECT_FALSE(rs->Table()->Active());
    EXPECT_TRUE(rs->Table()->Exclusive());
    EXPECT_EQ(ReadFile(PathOf("Items.db")), before);
    ASSERT_EQ(rs->Fields().Count, 10);
    EXPECT_EQ(rs->Fields().Ops[9], dbi::crADD);
  }
  ASSERT_NO_THROW(rs->DoRestructure());
  EXPECT_EQ(DumpTable(PathOf("Items.db")).fields.back(), (FieldDef{"Extra", FieldType::Short, 2}));
}

// ---- Validity checks ----------------------------------------------------------------------

TEST_F(RestructureTest, SampleTablesKeepTheirChecksAndLinksThroughAnAddedField) {
  for (const char* sample : {"joins/A.db", "joins/B.db", "joins/C.DB", "joins/fk1.db", "joins/fk2.db",
                             "joins/fk3.db", "joins/fk4.db", "joins/joinb.db", "joins/multiple.db", "joins/origin.db",
                             "joins/paradox-ascii.db", "joins/primary.db", "joins/to_multiple.db", "joins/two.db"}) {
    SCOPED_TRACE(sample);
    CopySample(sample);
    const std::string name = fs::path(sample).filename().string();
    const TableDump before = DumpTable(PathOf(name));
    auto rs = Load(name);
    const auto checks = Entries(rs->ValChecks());
    const auto links = Entries(rs->RefInts());
    const auto indexes = Entries(rs->Indexes());
    EXPECT_GT(checks.size() + links.size(), 0u);
    rs->Field()->SetName("Added");
    rs->Field()->SetFieldType(pxAlpha);
    rs->Field()->SetLength(4);
    rs->AddField(false);
    ASSERT_NO_THROW(rs->DoRestructure());
    EXPECT_TRUE(SameBytes(Entries(rs->ValChecks()), checks));
    EXPECT_TRUE(SameBytes(Entries(rs->RefInts()), links));
    EXPECT_TRUE(SameBytes(Entries(rs->Indexes()), indexes));
    const TableDump after = DumpTable(PathOf(name));
    EXPECT_EQ(Without(after, {"Added"}), before);
    EXPECT_EQ(engine::VerifyTableFiles(PathOf(name), vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  }
}

TEST_F(RestructureTest, EncodeValCheckValueGivesTheEnginesBinaryForms) {
  auto le = [](uint64_t v, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
  };
  auto dbl = [&](double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return le(bits, 8);
  };
  dbi::DBIDATE dec31 = 0, feb29 = 0;
  dbi::TIME t134510 = 0, t050607 = 0;
  dbi::TIMESTAMP stamp = 0;
  ASSERT_EQ(dbi::DbiDateEncode(12, 31, 2003, &dec31), 0);
  ASSERT_EQ(dbi::DbiDateEncode(2, 29, 2004, &feb29), 0);
  ASSERT_EQ(dbi::DbiTimeEncode(13, 45, 10250, &t134510), 0);
  ASSERT_EQ(dbi::DbiTimeEncode(5, 6, 7000, &t050607), 0);
  ASSERT_EQ(dbi::DbiTimeStampEncode(feb29, t050607, &stamp), 0);
  EXPECT_EQ(dec31, engine::DaysFromCivil(2003, 12, 31));
  const struct {
    TdBasePxFieldType type;
    std::string text;
    uint16_t code;
    std::string bytes;  // the start of the buffer; the rest is zero
  } cases[] = {
      {pxAlpha, "Caf\xE9", 1, "Caf\xE9"},
      {pxAlpha, std::string(256, 'x'), 1, std::string(256, 'x')},
      {pxNumber, " 2.5 ", 1, dbl(2.5)},
      {pxMoney, "-10", 1, dbl(-10)},
      {pxShort, "-7", 1, le(0xFFF9, 2)},
      {pxLongInteger, "123456", 1, le(123456, 4)},
      {pxAutoincrement, "5", 1, le(5, 4)},
      {pxDate, "31/12/2003", 1, le(static_cast<uint32_t>(dec31), 4)},
      {pxDate, "  today ", 2, ""},
      {pxDate, "Today", 2, ""},
      {pxTime, "13:45:10.25", 1, le(t134510, 4)},
      {pxTime, " now", 3, ""},
      {pxTimestamp, "29/02/2004 05:06:07", 1, dbl(stamp)},
      {pxTimestamp, "Now ", 3, ""},
      {pxLogical, "true", 1, le(1, 4)},
      {pxLogical, "FaLsE", 1, ""},
      {pxLogical, "yes", 0, ""},
      {pxMemo, "text", 0, ""},
      {pxBytes, "01", 0, ""},
      {pxUnknown, "1", 0, ""},
  };
  TRestructure rs(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " \"" + c.text.substr(0, 20) + "\"");
    dbi::DBIVCHK buffer;
    std::memset(buffer, 0xAA, sizeof buffer);
    EXPECT_EQ(rs.EncodeValCheckValue(c.text, c.type, buffer, 0), c.code);
    std::string expected = c.bytes;
    expected.resize(sizeof buffer, '\0');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), sizeof buffer), expected);
  }

  // BCD: 32 digits with the field's scale as the places.
  dbi::DBIVCHK buffer{};
  ASSERT_EQ(rs.EncodeValCheckValue("12.345", pxBCD, buffer, 2), 1);
  dbi::FMTBcd bcd;
  std::memcpy(&bcd, buffer, sizeof bcd);
  EXPECT_EQ(bcd.iPrecision, 32);
  EXPECT_EQ(bcd.iSignSpecialPlaces & 0x3F, 2);
  double back = 0;
  ASSERT_EQ(dbi::DbiBcdToFloat(&bcd, &back), 0);
  EXPECT_NEAR(back, 12.35, 0.006);

  const struct {
    TdBasePxFieldType type;
    const char* text;
  } not_values[] = {
      {pxNumber, "abc"}, {pxNumber, "1,5"}, {pxShort, "70000"}, {pxShort, "1.5"}, {pxLongInteger, ""},
      {pxBCD, "x"},      {pxDate, "31/02/2003"}, {pxDate, "2003-12-31"}, {pxTime, "25:00"},
      {pxTimestamp, "29/02/2004 5"},
  };
  for (const auto& c : not_values) {
    EXPECT_THROW(rs.EncodeValCheckValue(c.text, c.type, buffer, 2), vcl::EConvertError) << c.text;
  }
  EXPECT_THROW(rs.EncodeValCheckValue(std::string(257, 'x'), pxAlpha, buffer, 0), vcl::EDatabaseError);
}

// The validity check of a field, found by its field's name.
const dbi::VCHKDesc* CheckOf(TRestructure& rs, const std::string& field) {
  const int32_t i = rs.ValCheckIndex(field);
  return i > 0 ? &rs.ValChecks().Items[i - 1] : nullptr;
}

TEST_F(RestructureTest, ValidityChecksAreAddedChangedAndEmptied) {
  MakeTable("Items.db", kItemFields, ItemRecords(), 1);
  auto rs = Load("Items.db");
  TValCheckDesc* v = rs->ValCheck();

  // Added, then stored by the engine.
  v->SetRequired(true);
  v->SetMinimumValue("1");
  v->SetMaximumValue("99");
  v->SetDefaultValue("5");
  v->SetPicture("##");
  rs->AddValCheck("Qty");
  ASSERT_EQ(rs->ValChecks().Count, 1);
  EXPECT_EQ(rs->ValChecks().Ops[0], dbi::crADD);
  rs->DoRestructure();
  const dbi::VCHKDesc* qty = CheckOf(*rs, "Qty");
  ASSERT_NE(qty, nullptr);
  EXPECT_EQ(+qty->iFldNum, 3);
  EXPECT_NE(+qty->bRequired, 0);
  EXPECT_EQ(+qty->bHasMinVal, 1);
  EXPECT_EQ(qty->aMinVal[0], 1);
  EXPECT_EQ(qty->aMaxVal[0], 99);
  EXPECT_EQ(qty->aDefVal[0], 5);
  EXPECT_STREQ(qty->szPict, "##");

  // Adding again changes it; a shorter picture is the whole new picture.
  v->SetPicture("#");
  v->SetMaximumValue("");
  rs->AddValCheck("Qty");
  ASSERT_EQ(rs->ValChecks().Count, 1);
  EXPECT_EQ(rs->ValChecks().Ops[0], dbi::crMODIFY);
  rs->DoRestructure();
  qty = CheckOf(*rs, "Qty");
  ASSERT_NE(qty, nullptr);
  EXPECT_STREQ(qty->szPict, "#");
  EXPECT_EQ(+qty->bHasMaxVal, 0);

  // A logical default that is neither true nor false counts as content
  // but holds nothing: the check that stores it is gone after the apply.
  TValCheckDesc cleared;
  rs->SetValCheck(&cleared);
  v->SetDefaultValue("maybe");
  rs->AddValCheck("Flag");
  ASSERT_EQ(rs->ValChecks().Count, 2);
  EXPECT_EQ(+CheckOf(*rs, "Flag")->bHasDefVal, 0);
  rs->DoRestructure();
  EXPECT_EQ(CheckOf(*rs, "Flag"), nullptr);
  EXPECT_EQ(rs->ValChecks().Count, 1);

  // Minimum and maximum do not count for a logical field.
  rs->SetValCheck(&cleared);
  v->SetMinimumValue("1");
  rs->AddValCheck("Flag");
  EXPECT_EQ(rs->ValChecks().Count, 1);

  // A value that does not convert leaves the list as it was.
  rs->SetValCheck(&cleared);
  v->SetMinimumValue("cheap");
  EXPECT_THROW(rs->AddValCheck("Price"), vcl::EConvertError);
  EXPECT_EQ(rs->ValChecks().Count, 1);

  // In other letter case the field is found but not its type: only Required
  // (or a lookup) makes the check, and no value is encoded.
  rs->SetValCheck(&cleared);
  v->SetMinimumValue("3");
  rs->AddValCheck("price");
  EXPECT_EQ(rs->ValChecks().Count, 1);
  v->SetRequired(true);
  rs->AddValCheck("price");
  ASSERT_EQ(rs->ValChecks().Count, 2);
  EXPECT_EQ(+CheckOf(*rs, "Price")->iFldNum, 4);
  EXPECT_EQ(+CheckOf(*rs, "Price")->bHasMinVal, 0);

  // Emptied, even when added since the load: handed over empty, then gone.
  rs->DeleteValCheck("Price");
  EXPECT_EQ(rs->ValChecks().Ops[1], dbi::crMODIFY);
  EXPECT_EQ(+CheckOf(*rs, "Price")->bRequired, 0);
  // A cleared ValCheck turns a change into a deletion.
  rs->SetValCheck(&cleared);
  rs->ModifyValCheck("Qty");
  EXPECT_EQ(rs->ValChecks().Ops[0], dbi::crMODIFY);
  rs->DoRestructure();
  EXPECT_EQ(rs->ValChecks().Count, 0);
  EXPECT_FALSE(HasCheckFile("Items"));
  EXPECT_EQ(DumpTable(PathOf("Items.db")).records.size(), 2u);
  EXPECT_EQ(engine::VerifyTableFiles(PathOf("Items.db"), vexo::engine::testing::RealOptions()),
            std::vector<std::string>{});
}

TEST_F(RestructureTest, ALookupTableIsNamedByItsDatabasesDirectory) {
  MakeTable("Items.db", kItemFields, ItemRecords(), 1);
  const struct {
    TLookupType type;
    TLookupAccess access;
    dbi::LKUPType expected;
  } cases[] = {
      {ltCurrentField, laFillNoHelp, dbi::lkupPRIVATE},
      {ltAllCorresponding, laFillNoHelp, dbi::lkupALLCORRESP},
      {ltCurrentField, laHelpAndFill, dbi::lkupHELP},
      {ltAllCorresponding, laHelpAndFill, dbi::lkupALLCORRESPHELP},
  };
  for (const auto& c : cases) {
    auto rs = Load("Items.db");
    rs->ValCheck()->SetLookupDatabaseName("Tamber4db");
    rs->ValCheck()->SetLookupTableName("Names.db");
    rs->ValCheck()->SetLookupType(c.type);
    rs->ValCheck()->SetLookupAccess(c.access);
    rs->AddValCheck("Name");
    ASSERT_EQ(rs->ValChecks().Count, 1);
    EXPECT_EQ(+rs->ValChecks().Items[0].elkupType, c.expected);
    EXPECT_EQ(std::string(rs->ValChecks().Items[0].szLkupTblName), data_ + "\\Names.db");
  }
  // A lookup table alone makes no check: it needs its database too.
  auto rs = Load("Items.db");
  rs->ValCheck()->SetLookupTableName("Names.db");
  rs->AddValCheck("Name");
  EXPECT_EQ(rs->ValChecks().Count, 0);
}

TEST_F(RestructureTest, WhatTheEngineCannotStoreIsRefusedWithItsError) {
  MakeTable("Items.db", kItemFields, ItemRecords(), 1);
  MakeTable("Seven.db", kItemFields, ItemRecords(), 1, 7);
  const struct {
    const char* table;
    const char* field;
    const char* default_value;
    engine::Status status;
  } cases[] = {
      // How a .VAL keeps today or now is not known to the engine.
      {"Items.db", "Day", "today", engine::Status::NotImplemented},
      // Nor a level 7 table's .VAL.
      {"Seven.db", "Qty", "3", engine::Status::Unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const std::string before = ReadFile(PathOf(c.table));
    auto rs = Load(c.table);
    rs->ValCheck()->SetDefaultValue(c.default_value);
    rs->AddValCheck(c.field);
    ASSERT_EQ(rs->ValChecks().Count, 1);
    try {
      rs->DoRestructure();
      FAIL() << "no error";
    } catch (const vcl::EDBEngineError& e) {
      EXPECT_EQ(e.Status(), c.status) << e.what();
    }
    EXPECT_EQ(ReadFile(PathOf(c.table)), before);
    EXPECT_FALSE(rs->Table()->Active());
  }
}

TEST_F(RestructureTest, TextsLongerThanTheirEngineFieldsAreRefusedBeforeAnythingChanges) {
  MakeTable("Items.db", kItemFields, ItemRecords(), 1);
  MakeTable("Master.db", {{"Code", FieldType::Alpha, 6}}, {{Value::Bytes("A")}}, 1);
  engine::IndexDef by_name;
  by_name.name = "ByName";
  by_name.fields = {2};
  engine::AddIndexToFile(PathOf("Items.db"), by_name, vexo::engine::testing::RealOptions());
  const struct {
    const char* name;
    std::function<void(TRestructure&)> edit;
    const char* says;
  } cases[] = {
      {"picture of 176", [](TRestructure& rs) {
         rs.ValCheck()->SetPicture(std::string(176, '#'));
         rs.AddValCheck("Name");
       }, "Picture"},
      {"lookup path of more than 260", [](TRestructure& rs) {
         rs.ValCheck()->SetLookupDatabaseName("Tamber4db");
         rs.ValCheck()->SetLookupTableName(std::string(260, 'L') + ".db");
         rs.AddValCheck("Name");
       }, "Lookup table path"},
      {"link name of 32", [](TRestructure& rs) {
         rs.RefInt()->SetMasterTableName("Master.db");
         rs.AddRefInt(std::string(32, 'R'), "ByName");
       }, "Referential integrity name"},
      {"master table name of 261", [](TRestructure& rs) {
         rs.RefInt()->SetMasterTableName(std::string(261, 'M'));
         rs.AddRefInt("Link", "ByName");
       }, "Master table name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rs = Load("Items.db");
    try {
      c.edit(*rs);
      FAIL() << "no error";
    } catch (const vcl::EDatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("too long"), std::string::npos) << e.what();
    }
    EXPECT_EQ(rs->ValChecks().Count, 0);
    EXPECT_EQ(rs->RefInts().Count, 0);
  }
  // A table name the engine's field cannot hold is not handed over.
  TRestructure rs(nullptr);
  rs.SetDatabaseName("Tamber4db");
  EXPECT_THROW(rs.SetTableName(std::string(261, 'T')), vcl::EDatabaseError);
  try {
    rs.DoRestructure();
    FAIL() << "no error";
  } catch (const vcl::EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("Table name"), std::string::npos) << e.what();
  }
}

// ---- Referential integrity ----------------------------------------------------------------------

TEST_F(RestructureTest, ALinkNeedsTheMastersPrimaryIndexAndTheNamedIndex) {
  MakeTable("Master.db", {{"Code", FieldType::Alpha, 6}, {"Name", FieldType::Alpha, 20}},
            {{Value::Bytes("A"), Value::Bytes("Alpha")}}, 1);
  MakeTable("Loose.db", {{"Code", FieldType::Alpha, 6}}, {{Value::Bytes("A")}});
  MakeTable("Detail.db", {{"Id", FieldType::Long, 4}, {"Master", FieldType::Alpha, 6}},
            {{Value::Int(1), Value::Bytes("A")}}, 1);
  engine::IndexDef by_master;
  by_master.name = "ByMaster";
  by_master.fields = {2};
  by_master.case_insensitive = true;
  engine::AddIndexToFile(PathOf("Detail.db"), by_master, vexo::engine::testing::RealOptions());

  auto rs = Load("Detail.db");
  rs->RefInt()->SetMasterTableName("Master.db");
  rs->RefInt()->SetModifyOperation(urRestrict);
  rs->AddRefInt("ToMaster", "BYMASTER");
  ASSERT_EQ(rs->RefInts().Count, 1);
  const dbi::RINTDesc& r = rs->RefInts().Items[0];
  EXPECT_STREQ(r.szRintName, "ToMaster");
  EXPECT_EQ(+r.eType, dbi::rintDEPENDENT);
  EXPECT_STREQ(r.szTblName, "Master.db");
  EXPECT_EQ(+r.eModOp, dbi::rintRESTRICT);
  EXPECT_EQ(+r.eDelOp, dbi::rintRESTRICT);
  EXPECT_EQ(+r.iFldCount, 1);
  EXPECT_EQ(+dbi::ItemOf(r, &dbi::RINTDesc::aiThisTabFld, 0), 2);
  EXPECT_EQ(+dbi::ItemOf(r, &dbi::RINTDesc::aiOthTabFld, 0), 1);
  EXPECT_EQ(rs->RefInts().Ops[0], dbi::crADD);
  EXPECT_FALSE(rs->RefInt()->MasterTable()->Active());
  EXPECT_FALSE(rs->Table()->Active());

  const struct {
    const char* master;
    const char* index;
    const char* message;  // a part of it
  } refused[] = {
      {"Loose.db", "ByMaster", "Master table does not have a primary index!"},
      {"Missing.db", "ByMaster", "Table could not be opened"},
      {"Master.db", "NoSuchIndex", "NoSuchIndex"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.master);
    rs->RefInt()->SetMasterTableName(c.master);
    try {
      rs->AddRefInt("Other", c.index);
      FAIL() << "no error";
    } catch (const vcl::EDatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(rs->RefInts().Count, 1);
  }

  // Dropped by name in any letter case; an unknown name is refused.
  EXPECT_EQ(rs->RefIntIndex("tomaster"), 1);
  try {
    rs->DeleteRefInt("Nowhere");
    FAIL() << "no error";
  } catch (const vcl::EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Referential integrity not found!");
  }
  rs->DeleteRefInt("TOMASTER");
  EXPECT_EQ(rs->RefInts().Ops[0], dbi::crDROP);

  // The link added and then marked for dropping was never applied: the
  // engine has no such link to drop, and nothing changes.
  const std::string before = ReadFile(PathOf("Detail.db"));
  try {
    rs->DoRestructure();
    FAIL() << "no error";
  } catch (const vcl::EDBEngineError& e) {
    EXPECT_EQ(e.Status(), engine::Status::NotFound) << e.what();
  }
  EXPECT_EQ(ReadFile(PathOf("Detail.db")), before);
  EXPECT_FALSE(HasCheckFile("Detail"));
  EXPECT_FALSE(HasCheckFile("Master"));
}

TEST_F(RestructureTest, ALinkIsAddedAndDroppedFromEitherTable) {
  MakeTable("Master.db", {{"Code", FieldType::Alpha, 6}, {"Name", FieldType::Alpha, 20}},
            {{Value::Bytes("A"), Value::Bytes("Alpha")}, {Value::Bytes("B"), Value::Bytes("Beta")}}, 1);
  MakeTable("Loose.db", {{"Code", FieldType::Alpha, 6}}, {{Value::Bytes("A")}});
  MakeTable("Detail.db", {{"Id", FieldType::Long, 4}, {"Master", FieldType::Alpha, 6}},
            {{Value::Int(1), Value::Bytes("A")}, {Value::Int(2), Value::Bytes("B")}, {Value::Int(3), Value::Null()}}, 1);
  engine::IndexDef by_master;
  by_master.fields = {2};
  engine::AddIndexToFile(PathOf("Detail.db"), by_master, vexo::engine::testing::RealOptions());

  // A master without a primary index is refused before anything is asked
  // of the engine.
  auto rs = Load("Detail.db");
  rs->RefInt()->SetMasterTableName("Loose.db");
  EXPECT_THROW(rs->AddRefInt("ToLoose", "Master"), vcl::EDatabaseError);
  EXPECT_EQ(rs->RefInts().Count, 0);

  rs->RefInt()->SetMasterTableName("master.DB");
  rs->RefInt()->SetModifyOperation(urCascade);
  rs->AddRefInt("ToMaster", "Master");
  rs->DoRestructure();
  ASSERT_TRUE(HasCheckFile("Detail"));
  ASSERT_TRUE(HasCheckFile("Master"));
  // Loaded again from the table, the link is there, and the master shows it too.
  ASSERT_EQ(rs->RefInts().Count, 1);
  EXPECT_STREQ(rs->RefInts().Items[0].szRintName, "ToMaster");
  EXPECT_STREQ(rs->RefInts().Items[0].szTblName, "Master.db");
  EXPECT_EQ(+rs->RefInts().Items[0].eModOp, dbi::rintCASCADE);
  auto master = Load("Master.db");
  ASSERT_EQ(master->RefInts().Count, 1);
  EXPECT_EQ(+master->RefInts().Items[0].eType, dbi::rintMASTER);
  EXPECT_STREQ(master->RefInts().Items[0].szTblName, "Detail.db");

  // A name not there is refused; dropped in other letter case from the
  // detail, both .VALs go.
  EXPECT_THROW(rs->DeleteRefInt("NoSuchLink"), vcl::EDatabaseError);
  rs->DeleteRefInt("tomaster");
  rs->DoRestructure();
  EXPECT_EQ(rs->RefInts().Count, 0);
  EXPECT_FALSE(HasCheckFile("Detail"));
  EXPECT_FALSE(HasCheckFile("Master"));

  // Added again, then dropped from the master's side.
  rs->AddRefInt("ToMaster", "Master");
  rs->DoRestructure();
  master = Load("Master.db");
  ASSERT_EQ(master->RefInts().Count, 1);
  master->DeleteRefInt("TOMASTER");
  master->DoRestructure();
  EXPECT_EQ(master->RefInts().Count, 0);
  EXPECT_FALSE(HasCheckFile("Detail"));
  EXPECT_FALSE(HasCheckFile("Master"));
  EXPECT_EQ(Load("Detail.db")->RefInts().Count, 0);

  // A detail record whose master is missing stops the link; nothing changes.
  MakeTable("Orphan.db", {{"Id", FieldType::Long, 4}, {"Master", FieldType::Alpha, 6}},
            {{Value::Int(1), Value::Bytes("Z")}}, 1);
  engine::AddIndexToFile(PathOf("Orphan.db"), by_master, vexo::engine::testing::RealOptions());
  const std::string before = ReadFile(PathOf("Orphan.db"));
  auto orphan = Load("Orphan.db");
  orphan->RefInt()->SetMasterTableName("Master.db");
  orphan->AddRefInt("ToMaster", "Master");
  try {
    orphan->DoRestructure();
    FAIL() << "no error";
  } catch (const vcl::EDBEngineError& e) {
    EXPECT_EQ(e.Status(), engine::Status::KeyViolation) << e.what();
  }
  EXPECT_EQ(ReadFile(PathOf("Orphan.db")), before);
  EXPECT_FALSE(HasCheckFile("Orphan"));
  EXPECT_FALSE(HasCheckFile("Master"));
}

TEST_F(RestructureTest, ALoadedLinkIsFoundByNameInAnyLetterCase) {
  CopySample("joins/C.DB");
  auto rs = Load("C.DB");
  ASSERT_GT(rs->RefInts().Count, 0);
  std::string name = rs->RefInts().Items[0].szRintName;
  for (char& ch : name) ch = static_cast<char>(std::islower(static_cast<unsigned char>(ch)) ? std::toupper(ch) : std::tolower(ch));
  EXPECT_EQ(rs->RefIntIndex(name), 1);
  rs->DeleteRefInt(name);
  EXPECT_EQ(rs->RefInts().Ops[0], dbi::crDROP);
}

}  // namespace
}  // namespace vexo::units
