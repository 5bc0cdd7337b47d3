// Every sample table written by Paradox opens and reads, with the values
// Paradox stored.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "engine/format/codepage.h"
#include "engine/format/text_form.h"
#include "engine/format/field_codec.h"
#include "engine/format/db_file.h"
#include "engine/index/index.h"
#include "engine/table/table.h"
#include "tests/support/engine_test_util.h"
#include "tests/support/engine_options.h"

namespace vexo::engine {
namespace {

using testing::kSamples;

std::unique_ptr<Table> OpenSample(const std::string& relative) {
  OpenOptions options = vexo::engine::testing::Opening();
  options.ignore_password = relative.rfind("encrypt/", 0) == 0;
  return Table::Open(kSamples + "/" + relative, options);
}

std::string Cell(const Table& table, uint32_t record, size_t field) {
  return FormatValue(table.info().fields.at(field), table.ReadRecord(record).at(field));
}

struct ReadmeRow {
  std::string table;
  uint32_t records;
  size_t fields;
  int file_type;
  int key_fields;
};

// The samples' README lists each table with its record and field counts.
std::vector<ReadmeRow> ReadmeRows() {
  std::ifstream in(kSamples + "/README.md");
  std::vector<ReadmeRow> rows;
  const std::regex row(R"(^\| ([^ |]+\.[dD][bB]) \| (\d+) \| (\d+) \| (\d+) \| (\d+) \|)");
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, row)) {
      rows.push_back({m[1], static_cast<uint32_t>(std::stoul(m[2])), std::stoul(m[3]), std::stoi(m[4]),
                      std::stoi(m[5])});
    }
  }
  return rows;
}

TEST(SampleTables, EveryTableOpensWithTheCountsItsReadmeGives) {
  const auto rows = ReadmeRows();
  ASSERT_EQ(rows.size(), testing::SampleTables().size()) << "README and the samples disagree";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.table);
    std::unique_ptr<Table> table;
    ASSERT_NO_THROW(table = OpenSample(row.table));
    EXPECT_EQ(table->RecordCount(), row.records);
    EXPECT_EQ(table->info().fields.size(), row.fields);
    EXPECT_EQ(table->info().file_type, row.file_type);
    EXPECT_EQ(table->info().key_field_count, row.key_fields);
    for (uint32_t i = 0; i < table->RecordCount(); ++i) {
      ASSERT_NO_THROW((void)FormatRecord(table->info().fields, table->ReadRecord(i))) << "record " << i;
    }
  }
}

struct KnownCell {
  const char* table;
  uint32_t record;
  size_t field;
  const char* text;  // canonical form
};

TEST(SampleTables, ValuesAreThoseParadoxStored) {
  const KnownCell cases[] = {
      {"fields/timestamp.db", 0, 0, "\\N"},
      {"fields/timestamp.db", 1, 0, "2020-02-01 01:00:01.000"},
      {"fields/date7.db", 0, 0, "2018-01-01"},
      {"fields/date7.db", 0, 1, "10:00:00.000"},
      {"fields/date7.db", 2, 1, "09:25:25.000"},
      {"fields/date7.db", 3, 0, "\\N"},
      {"fields/date7.db", 4, 1, "\\N"},
      {"fields/date35.db", 1, 0, "2018-02-01"},
      {"fields/bcd.db", 0, 0, "1.23"},
      {"fields/bcd.db", 1, 0, "-1.23"},
      {"fields/bcd.db", 1, 1, "-1"},
      {"fields/bcd.db", 2, 0, "0.00"},
      {"fields/bcd.db", 2, 1, "\\N"},
      {"fields/logical.db", 0, 0, "true"},
      {"fields/logical.db", 1, 0, "false"},
      {"fields/long.db", 2, 1, "\\N"},
      {"fields/memo.db", 1, 1, "01234567890\\n"},
      {"db/DECIMAL.DB", 0, 0, "-200"},
      {"db/GENERAL.DB", 1, 2, "150"},
      {"db/CUSTOMER.DB", 0, 1, "Luke"},
      {"db/CUSTOMER.DB", 0, 8, "Small comment (less 100 symbols)"},
      {"db/CUSTOMER.DB", 0, 9, "1996-02-02"},
      {"areas/AREACODE.DB", 0, 2, "Egypt               "},
      {"areas/STATES.DB", 0, 1, "Alaska"},
      {"areas/ZIPCODES.DB", 43184, 2, "Ketchikan"},
      {"encrypt/encrypted.db", 3, 1, "Last one"},
      {"encrypt/encrypted35.db", 1, 1, "Test2"},
      {"geog/tblsttes.DB", 3, 5, "\\N"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " record " + std::to_string(c.record) + " field " + std::to_string(c.field));
    auto table = OpenSample(c.table);
    EXPECT_EQ(Cell(*table, c.record, c.field), c.text);
  }
}

TEST(SampleTables, BlobsComeWholeFromTheMemoFile) {
  auto memo = OpenSample("fields/memo.db");
  const std::string long_memo = memo->ReadRecord(0)[1].s;
  EXPECT_EQ(long_memo.size(), 555u);  // a slot of a shared block
  EXPECT_EQ(long_memo.substr(0, 12), "012345678900");

  auto graphic = OpenSample("fields/graphic.db");
  for (uint32_t r : {0u, 1u, 2u}) {
    const std::string picture = graphic->ReadRecord(r)[1].s;
    EXPECT_EQ(picture.substr(0, 2), "BM") << "record " << r << " keeps its 8-byte prefix";
  }
  EXPECT_EQ(graphic->ReadRecord(0)[1].s.size(), 20078u);
  EXPECT_EQ(graphic->ReadRecord(2)[1].s.size(), 2074678u);  // spans many 4 KB units
  // The same picture, with a leader of 240 bytes in the record.
  EXPECT_EQ(OpenSample("fields/graphic240.db")->ReadRecord(0)[1].s, graphic->ReadRecord(0)[1].s);

  EXPECT_EQ(OpenSample("fields/ole.db")->ReadRecord(0)[1].s.size(), 365928u);
  EXPECT_EQ(OpenSample("fields/fmemo.db")->ReadRecord(1)[1].s.size(), 726u);

  auto encrypted = OpenSample("encrypt/encryptedmemo.db");
  EXPECT_EQ(encrypted->ReadRecord(0)[0].s.substr(0, 27), " The PARADOX File Structure");
}

// A secondary index's .Xnn/.XGn is a table of its own, sorted on every
// field but the last: the index fields, the table's key (or the record's
// number and place) and the block number. It opens for reading only.
TEST(SampleTables, SecondaryIndexFilesOpenAsTables) {
  struct Case {
    const char* file;
    int file_type;
    uint32_t records;
    size_t fields;
    const char* first_field;
    const char* first_record;  // canonical form; nullptr: no records
  };
  const Case cases[] = {
      {"db/CUSTOMER.X06", 5, 20, 3, "City", "Aptos\t12\t3"},
      {"joins/C.X02", 5, 3, 3, "A", "1\t1\t1"},
      {"joins/fk4.XG0", 8, 2, 4, "FK1", "\\N\t\\N\t1\t1"},
      {"db/AREACODES.XG0", 8, 370, 3, "State", "--\t242\t1"},
      {"joins/case.x01", 3, 0, 4, "C", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::unique_ptr<Table> x;
    ASSERT_NO_THROW(x = OpenSample(c.file));
    const TableInfo& info = x->info();
    EXPECT_EQ(info.file_type, c.file_type);
    EXPECT_EQ(x->RecordCount(), c.records);
    ASSERT_EQ(info.fields.size(), c.fields);
    EXPECT_EQ(info.key_field_count, static_cast<int>(c.fields) - 1);
    EXPECT_EQ(info.fields[0].name, c.first_field);
    EXPECT_EQ(info.fields.back().name, c.file_type == 3 ? "Tup Offset" : "Blk Num");
    for (uint32_t i = 0; i < x->RecordCount(); ++i) {
      ASSERT_NO_THROW((void)FormatRecord(info.fields, x->ReadRecord(i))) << "record " << i;
    }
    if (c.first_record) {
      EXPECT_EQ(FormatRecord(info.fields, x->ReadRecord(0)), c.first_record);
    }
    EXPECT_TRUE(x->CompanionFiles().empty());

    // Opened exclusively it still takes no changes, and is left as it was.
    testing::TempDir dir;
    const std::string copy = dir / "COPY.X01";
    std::filesystem::copy_file(kSamples + "/" + c.file, copy);
    OpenOptions exclusive = vexo::engine::testing::Opening();
    exclusive.lock_mode = platform::FileLock::Mode::Exclusive;
    auto writable = Table::Open(copy, exclusive);
    try {
      writable->Append(Record(c.fields, Value::Null()));
      ADD_FAILURE() << "changed an index file as a table";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.status(), Status::ReadOnly);
      EXPECT_NE(std::string(e.what()).find("secondary index"), std::string::npos) << e.what();
    }
    writable.reset();
    EXPECT_EQ(testing::ReadFile(copy), testing::ReadFile(kSamples + "/" + c.file));
  }
}

TEST(SampleTables, HeaderFacts) {
  auto customer = OpenSample("db/CUSTOMER.DB");
  const TableInfo& c = customer->info();
  EXPECT_EQ(c.level, 7);
  EXPECT_EQ(c.block_size_kb, 2);
  EXPECT_EQ(c.code_page, 1252);
  EXPECT_EQ(c.sort_order, "ANSII850");
  EXPECT_EQ(c.sort_order_id, 0x11);
  EXPECT_EQ(c.auto_increment, 44u);
  EXPECT_EQ(c.fields[8].name, "Comments");
  EXPECT_EQ(c.fields[8].type, FieldType::Memo);
  EXPECT_EQ(c.fields[8].size, 110);
  const auto companions = customer->CompanionFiles();
  ASSERT_EQ(companions.size(), 3u);
  EXPECT_NE(companions[0].find("CUSTOMER.PX"), std::string::npos);

  auto county = OpenSample("geog/County.DB");
  EXPECT_EQ(county->info().block_size_kb, 16);
  EXPECT_EQ(OpenSample("areas/AREACODE.DB")->info().level, 3);
  EXPECT_EQ(OpenSample("fields/date4.db")->info().level, 4);
  EXPECT_EQ(OpenSample("fields/date5.db")->info().level, 5);
  EXPECT_EQ(OpenSample("encrypt/encrypted.db")->info().encrypted, true);
  EXPECT_EQ(OpenSample("joins/C.DB")->CompanionFiles().size(), 6u);
}

// The header of every sample file of every kind reads into HeaderFields and
// writes back to the bytes Paradox wrote, and every field is written: the
// fields written over zeros read back the same. Only tables of level 4 and
// later and .X files have the second part; the others keep their field
// descriptions where it would be.
TEST(SampleTables, EveryHeaderWritesBackAsItWasRead) {
  size_t seen[3] = {0, 0, 0};  // tables, .X files, index-form files
  for (const auto& e : std::filesystem::recursive_directory_iterator(kSamples)) {
    std::string ext = e.path().extension().string();
    for (char& c : ext) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    const int kind = ext == ".DB" ? 0 : ext.rfind(".X", 0) == 0 ? 1 : ext == ".PX" || ext.rfind(".Y", 0) == 0 ? 2 : -1;
    if (kind < 0) continue;
    ++seen[kind];
    const std::string path = e.path().string();
    SCOPED_TRACE(path);
    const std::string bytes = testing::ReadFile(path);
    const HeaderFields fields = DecodeHeaderFields(bytes);
    std::string again = bytes;
    EncodeHeaderFields(fields, &again);
    EXPECT_TRUE(again == bytes);
    std::string blank(HeaderFields::kBytes, '\0');
    EncodeHeaderFields(fields, &blank);
    EXPECT_TRUE(DecodeHeaderFields(blank) == fields);
    const bool second_part = kind == 1 || (kind == 0 && ParseDbHeader(bytes, path).info.level >= 4);
    EXPECT_EQ(fields.extended, second_part);
  }
  EXPECT_GT(seen[0], 40u);
  EXPECT_GT(seen[1], 10u);
  EXPECT_GT(seen[2], 30u);
}

TEST(SampleTables, Roman8TextConvertsToAnsi) {
  auto table = OpenSample("db/ROMAN8.db");
  EXPECT_EQ(TextCodePage(table->info()), kCodePageRoman8);
  EXPECT_EQ(NativeToAnsi(table->ReadRecord(0)[0].s, TextCodePage(table->info())), "\x8A\xBD\x83\xB6");
}

// Decoding then encoding every fixed field gives back the bytes Paradox
// wrote: the encoder agrees with the real format, not only with itself.
TEST(SampleTables, EncodingReproducesStoredBytes) {
  for (const auto& relative : testing::SampleTables()) {
    SCOPED_TRACE(relative);
    const std::string path = kSamples + "/" + relative;
    const std::string bytes = testing::ReadFile(path);
    const DbHeader header = ParseDbHeader(bytes, path);
    const DbBlocks blocks = ReadDbBlocks(bytes, header, header.key, path);
    const size_t rs = header.info.record_size;
    for (size_t r = 0; r * rs < blocks.records.size(); ++r) {
      const char* rec = blocks.records.data() + r * rs;
      size_t offset = 0;
      for (const FieldDef& f : header.info.fields) {
        const size_t n = RecordBytes(f);
        if (!IsBlob(f.type)) {
          const Value v = DecodeField(f, rec + offset);
          // Nibbles above 9 end a BCD value when it is read; they cannot come back.
          bool odd_bcd = false;
          if (f.type == FieldType::Bcd) {
            const auto* p = reinterpret_cast<const unsigned char*>(rec + offset);
            const unsigned flip = (p[0] & 0x80) ? 0 : 0x0F;
            for (int i = 2; i < 34; ++i) odd_bcd |= (((i % 2) ? (p[i / 2] & 0x0F) : (p[i / 2] >> 4)) ^ flip) > 9;
          }
          if (!odd_bcd) {
            std::string again(n, '\0');
            EncodeField(f, v, again.data(), path);
            EXPECT_EQ(again, std::string(rec + offset, n)) << "record " << r << " field " << f.name;
          }
        }
        offset += n;
      }
    }
  }
}

// Every block of a sample is in its chain or free, and every blob pointer
// agrees with the block it names: each verifies, packs and comes out of the
// pack with the same records.
TEST(SampleTables, EveryTableVerifiesAndPacksWithTheSameRecords) {
  for (const std::string& relative : testing::SampleTables()) {
    SCOPED_TRACE(relative);
    testing::TempDir dir;
    const std::string path = testing::CopySample(relative, dir.path());
    // areas/STATES.DB came without its .PX; the pack makes it.
    for (const std::string& problem : VerifyTableFiles(path, vexo::engine::testing::RealOptions())) {
      EXPECT_NE(problem.find("but its .PX file is missing"), std::string::npos) << problem;
    }
    OpenOptions options = vexo::engine::testing::Opening();
    options.ignore_password = relative.rfind("encrypt/", 0) == 0;
    options.lock_mode = platform::FileLock::Mode::Exclusive;
    auto lines = [&] {
      auto table = Table::Open(path, options);
      std::vector<std::string> out;
      for (uint32_t i = 0; i < table->RecordCount(); ++i) {
        out.push_back(FormatRecord(table->info().fields, table->ReadRecord(i)));
      }
      // A keyed table comes out of a pack in key order.
      std::sort(out.begin(), out.end());
      return out;
    };
    const std::vector<std::string> before = lines();
    ASSERT_NO_THROW(Table::Open(path, options)->Pack());
    EXPECT_EQ(lines(), before);
    EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vexo::engine
