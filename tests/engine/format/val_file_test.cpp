// Validity-check files (.VAL): the ones Paradox wrote for the samples read
// as it stored them and are written back byte for byte; new and changed
// models read back as they were built; damaged files are refused naming
// what is wrong.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

#include "engine/files/table_checks.h"
#include "engine/format/db_file.h"
#include "engine/format/field_codec.h"
#include "engine/format/status.h"
#include "engine/format/text_form.h"
#include "engine/format/val_file.h"
#include "platform/coding.h"
#include "tests/support/engine_test_util.h"
#include "tests/support/engine_options.h"

namespace vexo::engine {

using platform::DecodeFixed32;
using platform::EncodeFixed16;
using platform::EncodeFixed32;
namespace {

using testing::kSamples;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using val::ValFile;

// Every .VAL of the samples, relative to the samples directory.
std::vector<std::string> SampleValFiles() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(kSamples)) {
    std::string ext = e.path().extension().string();
    for (char& c : ext) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (ext == ".VAL") out.push_back(std::filesystem::relative(e.path(), kSamples).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

ValFile ParseSample(const std::string& relative) {
  return val::ParseValFile(ReadFile(kSamples + "/" + relative), relative);
}

// The .DB beside a sample .VAL.
std::string TableOf(const std::string& relative) {
  const std::filesystem::path val = std::filesystem::path(kSamples) / relative;
  for (const char* ext : {".db", ".DB"}) {
    std::filesystem::path db = val;
    db.replace_extension(ext);
    if (std::filesystem::exists(db)) return db.string();
  }
  return "";
}

std::string Encoded(const FieldDef& def, const Value& value) {
  std::string bytes(RecordBytes(def), '\0');
  EncodeField(def, value, bytes.data(), "test");
  return bytes;
}

// The model without what only a read fills in.
ValFile Stripped(ValFile v) {
  v.stored_header.clear();
  v.stored_table_path.clear();
  v.links_section = false;
  for (auto& c : v.checks) {
    c.stored.clear();
    if (c.lookup) c.lookup->stored.clear();
  }
  for (auto& l : v.detail_links) l.stored.clear();
  if (v.master) {
    v.master->stored.clear();
    for (auto& l : v.master->links) l.stored.clear();
  }
  return v;
}

std::string Join(const std::vector<uint16_t>& numbers) {
  std::string out;
  for (uint16_t n : numbers) out += (out.empty() ? "" : ",") + std::to_string(n);
  return out;
}

// One check as text: "required, minimum 1, default true, picture ###, lookup t.db/2".
std::string Describe(const ValFile& v, const val::FieldCheck& c) {
  const FieldDef& def = v.fields[c.field].def;
  std::vector<std::string> items;
  if (c.required) items.push_back("required");
  if (c.minimum) items.push_back("minimum " + FormatValue(def, DecodeField(def, c.minimum->data())));
  if (c.maximum) items.push_back("maximum " + FormatValue(def, DecodeField(def, c.maximum->data())));
  if (c.default_value) items.push_back("default " + FormatValue(def, DecodeField(def, c.default_value->data())));
  if (c.picture) items.push_back("picture " + *c.picture);
  if (c.lookup) items.push_back("lookup " + c.lookup->table + "/" + std::to_string(c.lookup_flags));
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// Every link of a file as text, detail links first.
std::vector<std::string> DescribeLinks(const ValFile& v) {
  std::vector<std::string> out;
  for (const auto& l : v.detail_links) {
    out.push_back("detail " + l.name + ": " + Join(l.fields) + " -> " + l.master_table + " " + Join(l.master_fields) +
                  " by " + l.index + "#" + std::to_string(l.index_field) + " update " + std::to_string(l.update_rule));
  }
  if (v.master) {
    for (const auto& l : v.master->links) {
      out.push_back("master " + l.name + ": " + l.detail_table + " " + Join(l.detail_fields) + " -> " +
                    Join(v.master->key_fields) + " by " + l.detail_index + "#" + std::to_string(l.detail_index_field) +
                    " update " + std::to_string(l.update_rule));
    }
  }
  return out;
}

TEST(ValSamples, EveryFileReadsAndIsWrittenBackByteForByte) {
  const auto files = SampleValFiles();
  ASSERT_FALSE(files.empty());
  for (const auto& relative : files) {
    SCOPED_TRACE(relative);
    const std::string bytes = ReadFile(kSamples + "/" + relative);
    ValFile v;
    ASSERT_NO_THROW(v = val::ParseValFile(bytes, relative));
    EXPECT_EQ(val::BuildValFile(v, relative), bytes);
  }
}

// The header and footer repeat what the table's header said when Paradox
// wrote the file. fk4.val is left out: its stamp is not its table's, and it
// names a field B that the table calls B1, so another program wrote it.
TEST(ValSamples, HeaderAndFooterAgreeWithTheirTable) {
  for (const auto& relative : SampleValFiles()) {
    if (relative.find("fk4") != std::string::npos) continue;
    SCOPED_TRACE(relative);
    const ValFile v = ParseSample(relative);
    const std::string db = ReadFile(TableOf(relative));
    const DbHeader h = ParseDbHeader(db, relative);
    EXPECT_EQ(v.version, h.info.file_version);
    EXPECT_EQ(v.change_count, static_cast<uint8_t>(db[dbh::kChangeCount2]));
    EXPECT_EQ(v.table_stamp, DecodeFixed32(db.data() + dbh::kTableStamp));
    EXPECT_EQ(v.key_field_count, h.info.key_field_count);
    EXPECT_EQ(v.next_field_id, h.info.fields.size() + 1);
    ASSERT_EQ(v.fields.size(), h.info.fields.size());
    for (size_t i = 0; i < v.fields.size(); ++i) {
      EXPECT_EQ(v.fields[i].number, i + 1);
      EXPECT_EQ(v.fields[i].def.name, h.info.fields[i].name);
      EXPECT_EQ(v.fields[i].def.type, h.info.fields[i].type);
      EXPECT_EQ(v.fields[i].def.size, h.info.fields[i].size);
    }
  }
}

TEST(ValSamples, ChecksAreThoseParadoxStored) {
  struct Row {
    const char* file;
    std::vector<std::pair<std::string, std::string>> checks;  // field, description
  };
  const Row rows[] = {
      {"areas/ZIPCODES.VAL", {{"Zip", "picture #####"}, {"State", "picture &&"}}},
      {"db/AREACODE.VAL", {{"Area Code", "picture ###"}, {"State", "picture &&"}}},
      {"fields/logical.val", {{"BOOL", "required, default true"}}},
      {"joins/joinb.val", {{"Id", "lookup joina.db/2"}}},
      {"joins/origin.val", {{"FK", "lookup destination.db/2"}}},
      {"joins/paradox-ascii.val", {{"A", "required"}}},
      {"joins/multiple.val", {{"FK", "required"}, {"A", "picture [(*3{#}) ]*3{#}-*4{#}"}}},
      {"joins/C.VAL", {{"C", "required"}, {"A", "required"}}},
      {"joins/fk1.val", {}},
      {"joins/primary.val", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const ValFile v = ParseSample(row.file);
    ASSERT_EQ(v.checks.size(), row.checks.size());
    for (size_t i = 0; i < row.checks.size(); ++i) {
      EXPECT_EQ(v.fields[v.checks[i].field].def.name, row.checks[i].first);
      EXPECT_EQ(Describe(v, v.checks[i]), row.checks[i].second);
    }
  }
  // What lies behind a lookup table's name is kept: Paradox left part of an
  // older, longer name there.
  const ValFile joinb = ParseSample("joins/joinb.val");
  EXPECT_EQ(joinb.checks[0].lookup->stored.substr(0, 20), std::string("joina.db\0os\\resource", 20));
}

TEST(ValSamples, LinksAreThoseParadoxStored) {
  struct Row {
    const char* file;
    std::vector<std::string> links;
  };
  const Row rows[] = {
      {"joins/fk1.val", {"detail reference: 2 -> primary.db 1 by FK#2 update 1"}},
      {"joins/fk2.val", {"detail reference: 2 -> primary.db 1 by FK#2 update 0"}},
      {"joins/fk3.val", {"detail reference: 3 -> primary.db 1 by FK2#3 update 0"}},
      {"joins/fk4.val", {"detail reference: 2,4 -> two.db 1,2 by reference#0 update 1"}},
      {"joins/to_multiple.val", {"detail to_multiple: 2 -> multiple.DB 1 by FK#2 update 1"}},
      {"joins/C.VAL",
       {"detail Reference A: 2 -> A.db 1 by A#2 update 1", "detail Reference B: 3 -> B.db 1 by B#3 update 1"}},
      {"joins/multiple.val",
       {"detail fk2: 4 -> primary.db 1 by FK2#4 update 1",
        "detail fk_multiple_primary: 2 -> primary.db 1 by FK#2 update 1",
        "master to_multiple: to_multiple.db 2 -> 1 by FK#2 update 1"}},
      {"joins/primary.val",
       {"master fk_multiple_primary: multiple.DB 2 -> 1 by FK#2 update 1",
        "master reference: fk2.DB 2 -> 1 by FK#2 update 0", "master reference: fk3.db 3 -> 1 by FK2#3 update 0",
        "master reference: fk1.DB 2 -> 1 by FK#2 update 1", "master fk2: multiple.DB 4 -> 1 by FK2#4 update 1"}},
      {"joins/A.VAL", {"master Reference A: C.DB 2 -> 1 by A#2 update 1"}},
      {"joins/B.VAL", {"master Reference B: C.DB 3 -> 1 by B#3 update 1"}},
      {"joins/two.val", {"master reference: fk4.DB 2,4 -> 1,2 by reference#0 update 0"}},
      {"areas/ZIPCODES.VAL", {}},
      {"joins/origin.val", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    EXPECT_EQ(DescribeLinks(ParseSample(row.file)), row.links);
  }
}

// A table of six fields with checks of every kind and links on both sides.
ValFile NewModel() {
  ValFile m;
  m.change_count = 3;
  m.version = 0x0B;
  m.table_stamp = 0x66000001;
  m.next_field_id = 7;
  m.key_field_count = 1;
  m.table_path = "C:\\DATA\\ORDERS.DB";
  m.fields = {{1, {"ID", FieldType::AutoInc, 4}},  {2, {"Qty", FieldType::Short, 2}},
              {3, {"Name", FieldType::Alpha, 20}}, {4, {"When", FieldType::Date, 4}},
              {5, {"Price", FieldType::Number, 8}}, {6, {"Ok", FieldType::Logical, 1}}};
  auto def = [&](size_t i) { return m.fields[i].def; };
  val::FieldCheck qty;
  qty.field = 1;
  qty.required = true;
  qty.minimum = Encoded(def(1), Value::Int(1));
  qty.maximum = Encoded(def(1), Value::Int(100));
  qty.default_value = Encoded(def(1), Value::Int(10));
  val::FieldCheck name;
  name.field = 2;
  name.picture = "&*?";
  name.lookup = val::TableLookup{"names.db", ""};
  name.lookup_flags = val::kLookupHelp | val::kLookupAllFields;
  val::FieldCheck when;
  when.field = 3;
  when.minimum = Encoded(def(3), Value::DateDays(DaysFromCivil(2000, 1, 1)));
  val::FieldCheck price;
  price.field = 4;
  price.maximum = Encoded(def(4), Value::Double(2.5));
  price.default_value = Encoded(def(4), Value::Double(-0.75));
  val::FieldCheck ok;
  ok.field = 5;
  ok.default_value = Encoded(def(5), Value::Bool(false));
  m.checks = {qty, name, when, price, ok};
  m.detail_links = {{"to_customer", "Qty", 2, "customer.db", val::kUpdateCascade, {2}, {1}, ""},
                    {"to_pair", "pair", 0, "pairs.db", val::kUpdateRestrict, {2, 4}, {1, 2}, ""}};
  val::MasterSide master;
  master.key_fields = {1};
  master.links = {{"items_of_order", "items.db", "Order", 2, val::kUpdateCascade, {2}, ""}};
  m.master = master;
  return m;
}

TEST(ValModel, ANewModelReadsBackAsItWasBuilt) {
  const ValFile m = NewModel();
  const std::string bytes = val::BuildValFile(m, "new.val");
  const ValFile back = val::ParseValFile(bytes, "new.val");
  EXPECT_EQ(Stripped(back), m);
  EXPECT_EQ(val::BuildValFile(back, "new.val"), bytes);
  EXPECT_EQ(Describe(back, back.checks[0]), "required, minimum 1, maximum 100, default 10");
  EXPECT_EQ(Describe(back, back.checks[1]), "picture &*?, lookup names.db/3");
  EXPECT_EQ(Describe(back, back.checks[2]), "minimum 2000-01-01");
  EXPECT_EQ(Describe(back, back.checks[3]), "maximum 2.5, default -0.75");
  EXPECT_EQ(Describe(back, back.checks[4]), "default false");

  // Without links there is no links section, as in Paradox's own files.
  ValFile bare = m;
  bare.detail_links.clear();
  bare.master.reset();
  const std::string bare_bytes = val::BuildValFile(bare, "bare.val");
  EXPECT_EQ(DecodeFixed32(bare_bytes.data() + val::valh::kLinksAt), 0u);
  EXPECT_EQ(Stripped(val::ParseValFile(bare_bytes, "bare.val")), bare);
}

// A restructure: a field dropped, the ones after it renumbered, one added;
// what the model does not change is carried over as Paradox wrote it.
TEST(ValModel, FieldsDroppedRenumberedAndAddedReadBack) {
  const ValFile old = ParseSample("joins/multiple.val");  // ID, FK, A, FK2
  ValFile m = old;
  m.fields.erase(m.fields.begin() + 2);  // A, with its picture check
  m.checks.erase(m.checks.begin() + 1);
  m.fields[2].number = 3;                // FK2 moves up
  m.detail_links[0].fields = {3};
  m.detail_links[0].index_field = 3;
  m.fields.push_back({4, {"Note", FieldType::Alpha, 40}});
  val::FieldCheck note;
  note.field = 3;
  note.default_value = Encoded(m.fields[3].def, Value::Bytes("none"));
  m.checks.push_back(note);
  m.next_field_id = 5;

  const std::string bytes = val::BuildValFile(m, "multiple.val");
  const ValFile back = val::ParseValFile(bytes, "multiple.val");
  EXPECT_EQ(Stripped(back), Stripped(m));
  EXPECT_EQ(DescribeLinks(back),
            (std::vector<std::string>{"detail fk2: 3 -> primary.db 1 by FK2#3 update 1",
                                      "detail fk_multiple_primary: 2 -> primary.db 1 by FK#2 update 1",
                                      "master to_multiple: to_multiple.db 2 -> 1 by FK#2 update 1"}));
  EXPECT_EQ(Describe(back, back.checks[1]), "default none");
  EXPECT_EQ(back.checks[0].stored, old.checks[0].stored);
  EXPECT_EQ(back.detail_links[1].stored, old.detail_links[1].stored);
  EXPECT_EQ(back.master->stored, old.master->stored);
  EXPECT_EQ(back.stored_table_path, old.stored_table_path);
}

TEST(ValModel, ModelsThatCannotBeWrittenAreRefusedNamingTheCause) {
  struct Case {
    const char* what;
    std::function<void(ValFile*)> change;
    const char* says;
  };
  const Case cases[] = {
      {"a check on a field that is not there", [](ValFile* m) { m->checks[0].field = 6; }, "field index 6"},
      {"a value of the wrong size", [](ValFile* m) { m->checks[0].minimum = "abc"; }, "has 3 bytes"},
      {"a picture with a NUL", [](ValFile* m) { m->checks[1].picture = std::string("a\0b", 3); }, "holds a NUL"},
      {"a lookup name too long", [](ValFile* m) { m->checks[1].lookup->table = std::string(80, 't'); }, "79 bytes"},
      {"a link name too long", [](ValFile* m) { m->detail_links[0].name = std::string(64, 'n'); }, "63 bytes"},
      {"17 link fields",
       [](ValFile* m) {
         m->detail_links[0].fields.assign(17, 1);
         m->detail_links[0].master_fields.assign(17, 1);
       },
       "17 fields"},
      {"fewer master fields than fields", [](ValFile* m) { m->detail_links[1].master_fields = {1}; }, "master fields"},
      {"a link on field 0", [](ValFile* m) { m->master->links[0].detail_fields = {0}; }, "names field 0"},
      {"a link on a field the table lacks", [](ValFile* m) { m->detail_links[0].fields = {9}; }, "field 9, which"},
      {"a master key without fields", [](ValFile* m) { m->master->key_fields.clear(); }, "the master key has 0"},
      {"no fields", [](ValFile* m) { m->fields.clear(); m->checks.clear(); }, "0 fields"},
      {"a short field of 3 bytes", [](ValFile* m) { m->fields[1].def.size = 3; }, "must be 2"},
      {"more key fields than fields", [](ValFile* m) { m->key_field_count = 7; }, "7 key fields"},
      {"a level 7 table", [](ValFile* m) { m->version = 0x0C; }, "level 4 and 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ValFile m = NewModel();
    c.change(&m);
    try {
      (void)val::BuildValFile(m, "bad.val");
      ADD_FAILURE() << "written";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.status(), Status::InvalidParameter);
      EXPECT_NE(std::string(e.what()).find("bad.val: "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

TEST(ValDamage, EveryTruncationIsCorrupt) {
  for (const auto& relative : SampleValFiles()) {
    SCOPED_TRACE(relative);
    const std::string bytes = ReadFile(kSamples + "/" + relative);
    for (size_t n = 0; n < bytes.size(); ++n) {
      try {
        (void)val::ParseValFile(std::string_view(bytes).substr(0, n), relative);
        ADD_FAILURE() << "cut to " << n << " bytes, it still read";
      } catch (const EngineError& e) {
        EXPECT_EQ(e.status(), Status::Corrupt) << n << ": " << e.what();
      }
    }
  }
}

size_t FooterOf(const std::string& v) { return DecodeFixed32(v.data() + val::valh::kFooterAt); }
size_t LinksOf(const std::string& v) { return DecodeFixed32(v.data() + val::valh::kLinksAt); }
void Put16(std::string* s, size_t at, uint16_t v) { EncodeFixed16(s->data() + at, v); }
void Put32(std::string* s, size_t at, uint32_t v) { EncodeFixed32(s->data() + at, v); }

TEST(ValDamage, CountsSizesAndOffsetsThatDoNotFitAreRefused) {
  using namespace val::valh;
  struct Case {
    const char* what;
    const char* sample;
    std::function<void(std::string*)> mangle;
    const char* says;
    Status status = Status::Corrupt;
  };
  const size_t check2 = kHeaderSize + kCheckFixed;  // multiple.val's second check record
  const Case cases[] = {
      {"more check records than there are", "joins/multiple.val",
       [](std::string* v) { (*v)[kCheckCount] = static_cast<char>(255); }, "check record 3"},
      {"fewer check records than there are", "areas/ZIPCODES.VAL", [](std::string* v) { (*v)[kCheckCount] = 1; },
       "the 1 check records end at 0x57 but the next part starts at 0x76"},
      {"a footer beyond the file", "areas/ZIPCODES.VAL", [](std::string* v) { Put32(v, kFooterAt, 0xFFFFFF00u); },
       "footer's offset 0xFFFFFF00"},
      {"a footer inside the header", "areas/ZIPCODES.VAL", [](std::string* v) { Put32(v, kFooterAt, 0x10); },
       "footer's offset 0x10"},
      {"links behind the footer", "joins/fk1.val", [](std::string* v) { Put32(v, kLinksAt, FooterOf(*v) + 1); },
       "links' offset"},
      {"no fields", "areas/ZIPCODES.VAL", [](std::string* v) { Put16(v, FooterOf(*v), 0); }, "counts 0 fields"},
      {"300 fields", "areas/ZIPCODES.VAL", [](std::string* v) { Put16(v, FooterOf(*v), 300); }, "counts 300 fields"},
      {"more fields than the footer holds", "areas/ZIPCODES.VAL", [](std::string* v) { Put16(v, FooterOf(*v), 200); },
       "field descriptions"},
      {"more key fields than fields", "areas/ZIPCODES.VAL", [](std::string* v) { Put16(v, FooterOf(*v) + 2, 9); },
       "9 key fields of 3"},
      {"names running past the end", "areas/ZIPCODES.VAL",
       [](std::string* v) { Put16(v, FooterOf(*v) + 4, 0xFFFF); }, "the footer's names (65535 bytes"},
      {"names taking more bytes than they fill", "areas/ZIPCODES.VAL",
       [](std::string* v) {
         v->push_back('\0');
         Put16(v, FooterOf(*v) + 4, 0x5F);
       },
       "the footer's names take 95 bytes but the table's path and the field names fill 94"},
      {"an unknown field type", "areas/ZIPCODES.VAL", [](std::string* v) { (*v)[FooterOf(*v) + 12] = 0x33; },
       "field 1 of the footer: unknown type 0x33"},
      {"a check on a field that is not there", "joins/multiple.val", [](std::string* v) { (*v)[kHeaderSize] = 9; },
       "field index 9"},
      {"a required byte of 2", "joins/multiple.val", [](std::string* v) { (*v)[kHeaderSize + kRequired] = 2; },
       "required byte 2"},
      {"a picture length that is not the picture's", "joins/multiple.val",
       [=](std::string* v) { (*v)[check2 + kPictureSize] = 5; }, "does not end at its length, 5"},
      {"a picture length without a picture", "joins/multiple.val",
       [](std::string* v) { (*v)[kHeaderSize + kPictureSize] = 3; }, "but has no picture"},
      {"a lookup name without its end", "joins/joinb.val",
       [](std::string* v) { v->replace(kHeaderSize + kCheckFixed, kLookupRoom, kLookupRoom, 'x'); },
       "lookup table at 0x51 has no end"},
      {"a check part not known", "joins/multiple.val", [](std::string* v) { Put32(v, kHeaderSize + kUnknownPtr, 1); },
       "not known", Status::Unsupported},
      {"a level 7 table's file", "areas/ZIPCODES.VAL", [](std::string* v) { (*v)[kVersion] = 0x0C; }, "level 7",
       Status::Unsupported},
      {"an unknown version", "areas/ZIPCODES.VAL", [](std::string* v) { (*v)[kVersion] = 0x2A; },
       "unknown version byte 0x2A"},
      {"65535 detail links", "joins/fk1.val", [](std::string* v) { Put16(v, LinksOf(*v), 0xFFFF); },
       "65535 detail links"},
      {"a link of 17 fields", "joins/fk1.val",
       [](std::string* v) { Put16(v, LinksOf(*v) + 2 + kDetailFieldCount, 17); }, "counts 17 fields"},
      {"a link on a field the table lacks", "joins/fk1.val",
       [](std::string* v) { Put16(v, LinksOf(*v) + 2 + kDetailFields, 9); }, "field 9, which the table does not have"},
      {"a field slot past the link's fields", "joins/fk1.val",
       [](std::string* v) { Put16(v, LinksOf(*v) + 2 + kDetailMasterFields + 2, 5); }, "past its 1 fields"},
      {"a link name without its end", "joins/fk1.val",
       [](std::string* v) { v->replace(LinksOf(*v) + 2, kLinkNameRoom, kLinkNameRoom, 'n'); },
       "name at 0x37 has no end"},
      {"a master mark of 2", "joins/fk1.val", [](std::string* v) { Put16(v, FooterOf(*v) - 2, 2); },
       "master mark"},
      {"a master key of no fields", "joins/primary.val",
       [](std::string* v) { Put16(v, LinksOf(*v) + 4 + kMasterKeyCount, 0); }, "master key counts 0 fields"},
      {"65535 master links", "joins/primary.val",
       [](std::string* v) { Put16(v, LinksOf(*v) + 4 + kMasterKeySize, 0xFFFF); }, "65535 master links"},
      {"a master link without fields", "joins/primary.val",
       [](std::string* v) { Put16(v, LinksOf(*v) + 6 + kMasterKeySize + kMasterFields, 0); }, "names no fields"},
      {"a field after an empty slot", "joins/primary.val",
       [](std::string* v) { Put16(v, LinksOf(*v) + 6 + kMasterKeySize + kMasterFields + 4, 2); },
       "past its 1 fields"},
      {"bytes between the links and the footer", "joins/fk1.val",
       [](std::string* v) {
         v->insert(FooterOf(*v), 2, '\0');
         Put32(v, kFooterAt, FooterOf(*v) + 2);
       },
       "the links end at 0x219 but the footer starts at 0x21B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = ReadFile(kSamples + "/" + c.sample);
    c.mangle(&bytes);
    try {
      (void)val::ParseValFile(bytes, "bad.val");
      ADD_FAILURE() << "read";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.status(), c.status) << e.what();
      EXPECT_NE(std::string(e.what()).find("bad.val: "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

// Random damage: every outcome is a clean refusal or a model that writes
// back the very bytes it was read from. Under the sanitizers this also
// proves that no read goes astray.
TEST(ValDamage, RandomDamageIsRefusedOrKeptWhole) {
  std::vector<std::string> images;
  for (const auto& relative : SampleValFiles()) images.push_back(ReadFile(kSamples + "/" + relative));
  std::mt19937 rng(20250101);
  int read = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = images[round % images.size()];
    const int hits = 1 + static_cast<int>(rng() % 4);
    for (int h = 0; h < hits; ++h) {
      const uint32_t pick = rng() % 8;
      if (pick < 3) {
        bytes[rng() % val::valh::kHeaderSize] = static_cast<char>(rng());
      } else if (pick < 7) {
        bytes[rng() % bytes.size()] = static_cast<char>(rng() % 4 == 0 ? 0 : rng());
      } else {
        bytes.append(rng() % 8, static_cast<char>(rng()));
      }
    }
    ValFile v;
    try {
      v = val::ParseValFile(bytes, "random.val");
    } catch (const EngineError& e) {
      EXPECT_TRUE(e.status() == Status::Corrupt || e.status() == Status::Unsupported) << e.what();
      continue;
    }
    ++read;
    EXPECT_EQ(val::BuildValFile(v, "random.val"), bytes) << "round " << round;
  }
  EXPECT_GT(read, 0);
}

TEST(TableChecks, TheValBesideTheTableInAnyLetterCase) {
  TempDir dir;
  const std::string fk1 = testing::CopySample("joins/fk1.db", dir.path());
  const auto checks = ReadTableChecks(fk1, vexo::engine::testing::RealEnv());
  ASSERT_TRUE(checks.has_value());
  EXPECT_EQ(checks->path, dir / "fk1.val");
  EXPECT_EQ(DescribeLinks(checks->file),
            std::vector<std::string>{"detail reference: 2 -> primary.db 1 by FK#2 update 1"});

  std::filesystem::rename(dir / "fk1.val", dir / "FK1.VAL");
  ASSERT_TRUE(ReadTableChecks(fk1, vexo::engine::testing::RealEnv()).has_value());
  EXPECT_EQ(ReadTableChecks(fk1, vexo::engine::testing::RealEnv())->path, dir / "FK1.VAL");

  EXPECT_FALSE(ReadTableChecks(testing::CopySample("areas/STATES.DB", dir.path()), vexo::engine::testing::RealEnv())
                   .has_value());
}

TEST(TableChecks, ADamagedOrOversizedValIsCorruptNamingIt) {
  TempDir dir;
  const std::string fk1 = testing::CopySample("joins/fk1.db", dir.path());
  const std::string bytes = ReadFile(dir / "fk1.val");
  WriteFile(dir / "fk1.val", bytes.substr(0, bytes.size() - 1));
  try {
    (void)ReadTableChecks(fk1, vexo::engine::testing::RealEnv());
    ADD_FAILURE() << "read";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.status(), Status::Corrupt);
    EXPECT_EQ(e.file(), dir / "fk1.val");
  }
  // A file too large to be a .VAL is refused before it is read (a sparse
  // file: it takes no room on the disk).
  std::filesystem::resize_file(dir / "fk1.val", val::kMaxValFileSize + 1);
  try {
    (void)ReadTableChecks(fk1, vexo::engine::testing::RealEnv());
    ADD_FAILURE() << "read";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.status(), Status::Corrupt);
    EXPECT_NE(std::string(e.what()).find("no sound one has more than"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vexo::engine
