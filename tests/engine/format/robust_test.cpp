// Bad input: truncated, empty and mangled tables and memo files give an
// EngineError naming the file and what is wrong, never a crash, a hang or
// a read outside the data.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "engine/format/memo_file.h"
#include "engine/format/text_form.h"
#include "engine/format/db_file.h"
#include "engine/table/table.h"
#include "platform/coding.h"
#include "tests/support/engine_test_util.h"
#include "tests/support/engine_options.h"

namespace vexo::engine {

using platform::DecodeFixed32;
using platform::EncodeFixed16;
using platform::EncodeFixed32;
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A level 7 table with 1 KB blocks: an alpha, a short and a memo field,
// 60 records over several blocks, memos in the record, in shared blocks and
// in blocks of their own.
struct Base {
  std::string db, mb;
  size_t header_size = 0;
  size_t record_size = 0;
};

const Base& BaseImage() {
  static const Base base = [] {
    TempDir dir;
    TableSpec design;
    design.block_size_kb = 1;
    design.fields = {{"Name", FieldType::Alpha, 12}, {"Qty", FieldType::Short, 2}, {"Notes", FieldType::Memo, 15}};
    {
      auto table = Table::Create(dir / "base.db", design, vexo::engine::testing::Opening());
      for (int i = 0; i < 60; ++i) {
        const size_t memo = i == 0 ? 3000 : i == 1 ? 100 : i == 2 ? 3 : 40;
        table->Append({Value::Bytes("n" + std::to_string(i)), Value::Int(i), Value::Bytes(std::string(memo, 'm'))});
      }
      table->Close();
    }
    Base b;
    b.db = ReadFile(dir / "base.db");
    b.mb = ReadFile(dir / "base.mb");
    const DbHeader h = ParseDbHeader(b.db, "base.db");
    b.header_size = h.info.header_size;
    b.record_size = h.info.record_size;
    return b;
  }();
  return base;
}

void Put16(std::string* s, size_t at, uint16_t v) { EncodeFixed16(s->data() + at, v); }
void Put32(std::string* s, size_t at, uint32_t v) { EncodeFixed32(s->data() + at, v); }

// Where the memo pointer of record `r` (in the first block) lies.
size_t MemoRef(const Base& b, size_t r) { return b.header_size + kBlockHeader + r * b.record_size + 12 + 2 + 5; }

struct BadTable {
  const char* what;
  std::function<void(std::string* db, std::string* mb)> mangle;
  const char* says;     // part of the message
  bool on_read = false;  // found when the record is read, not at open
  Status status = Status::Corrupt;
};

const BadTable kBadTables[] = {
    {"an empty file", [](std::string* db, std::string*) { db->clear(); }, "empty"},
    {"a file cut inside the fixed header", [](std::string* db, std::string*) { db->resize(40); }, "too short"},
    {"a file cut inside the header", [](std::string* db, std::string*) { db->resize(1000); }, "shorter than its header"},
    {"a header size below the fixed part", [](std::string* db, std::string*) { Put16(db, dbh::kHeaderSize, 0x40); }, "smaller than the fixed header"},
    {"a header size beyond the file", [](std::string* db, std::string*) { Put16(db, dbh::kHeaderSize, 0xF000); }, "shorter than its header"},
    {"no fields", [](std::string* db, std::string*) { Put16(db, dbh::kFieldCount, 0); }, "field count 0"},
    {"300 fields", [](std::string* db, std::string*) { Put16(db, dbh::kFieldCount, 300); }, "field count 300"},
    {"more fields than the header holds", [](std::string* db, std::string*) { Put16(db, dbh::kFieldCount, 200); }, "field"},
    {"an alpha field of size 0", [](std::string* db, std::string*) { (*db)[dbh::kFixedV4 + 1] = 0; }, "size 0"},
    {"a short field of 3 bytes", [](std::string* db, std::string*) { (*db)[dbh::kFixedV4 + 3] = 3; }, "must be 2"},
    {"a memo field of 9 bytes", [](std::string* db, std::string*) { (*db)[dbh::kFixedV4 + 5] = 9; }, "10 to 250"},
    {"an unknown field type", [](std::string* db, std::string*) { (*db)[dbh::kFixedV4 + 2] = 0x33; }, "unknown type 0x33"},
    {"a record size that does not match", [](std::string* db, std::string*) { Put16(db, dbh::kRecordSize, 30); }, "record size"},
    {"an unknown block size", [](std::string* db, std::string*) { (*db)[dbh::kBlockSize] = 5; }, "block size code 5"},
    {"an index file's type", [](std::string* db, std::string*) { (*db)[dbh::kFileType] = 1; }, "not a table"},
    {"an unknown version", [](std::string* db, std::string*) { (*db)[dbh::kVersion] = 0x2A; }, "version"},
    {"more key fields than fields", [](std::string* db, std::string*) { Put16(db, dbh::kKeyFields, 9); }, "key field count"},
    {"field names running past the header",
     [](std::string* db, std::string*) { std::fill(db->begin() + 0x100, db->begin() + BaseImage().header_size, 'x'); },
     "runs past the header"},
    {"a first block beyond the file", [](std::string* db, std::string*) { Put16(db, dbh::kFirstBlock, 999); }, "beyond the end of the file"},
    {"a next block beyond the file",
     [](std::string* db, std::string*) { Put16(db, BaseImage().header_size, 777); }, "block 777"},
    {"a chain that loops",
     [](std::string* db, std::string*) { Put16(db, BaseImage().header_size + 1024, 1); }, "loops back to block 1"},
    {"a chain cut short",
     [](std::string* db, std::string*) { Put16(db, BaseImage().header_size, 0); },
     "the header counts 60 records but the block chain from block 1 holds 35 (in 1 block)"},
    {"a first block past the first", [](std::string* db, std::string*) { Put16(db, dbh::kFirstBlock, 2); },
     "the block chain from block 2 holds 25"},
    {"a header counting more records than the blocks hold",
     [](std::string* db, std::string*) { Put32(db, dbh::kRecordCount, 61); }, "the header counts 61 records"},
    {"a header counting no first block", [](std::string* db, std::string*) { Put16(db, dbh::kFirstBlock, 0); },
     "it names no first block"},
    {"a block claiming too many records",
     [](std::string* db, std::string*) { Put16(db, BaseImage().header_size + 4, 30000); }, "claims"},
    {"a file cut inside its blocks",
     [](std::string* db, std::string*) { db->resize(BaseImage().header_size + 1024 + 100); }, "block 2"},
    {"a memo pointer beyond the memo file",
     [](std::string* db, std::string*) { Put32(db, MemoRef(BaseImage(), 0), 0x00F00000 | 0xFF); }, "beyond the end", true},
    {"a memo pointer inside a block",
     [](std::string* db, std::string*) { Put32(db, MemoRef(BaseImage(), 0), 0x1100 | 0xFF); }, "not a block", true},
    {"a memo pointer to a free block",
     [](std::string*, std::string* mb) { (*mb)[4096] = 4; }, "type 4", true},
    {"a single-blob pointer with a slot",
     [](std::string* db, std::string*) { (*db)[MemoRef(BaseImage(), 0)] = 3; }, "slot 3", true},
    {"a slot beyond the slot table",
     [](std::string* db, std::string*) { (*db)[MemoRef(BaseImage(), 1)] = 70; }, "slot 70", true},
    {"an empty slot",
     [](std::string* db, std::string* mb) {
       const uint32_t where = DecodeFixed32(db->data() + MemoRef(BaseImage(), 1));
       const size_t slot = (where & 0xFFFFFF00u) + 12 + 5 * (where & 0xFF);
       std::fill(mb->begin() + slot, mb->begin() + slot + 5, '\0');
     },
     "is empty", true},
    {"a memo length the block does not hold",
     [](std::string* db, std::string*) { Put32(db, MemoRef(BaseImage(), 0) + 4, 2999); }, "holds", true},
    {"a memo too long for its record",
     [](std::string* db, std::string*) { Put32(db, MemoRef(BaseImage(), 2) + 4, 300); }, "in the record", true},
    {"a missing memo file", [](std::string*, std::string* mb) { mb->clear(); }, "missing", true, Status::NotFound},
    {"a memo file cut short", [](std::string*, std::string* mb) { mb->resize(6000); }, "beyond the end", true},
};

TEST(RobustTables, BadFilesGiveErrorsNamingTheFileAndTheCause) {
  for (const auto& c : kBadTables) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string db = BaseImage().db, mb = BaseImage().mb;
    c.mangle(&db, &mb);
    WriteFile(dir / "bad.db", db);
    if (!mb.empty()) WriteFile(dir / "bad.mb", mb);
    try {
      auto table = Table::Open(dir / "bad.db", vexo::engine::testing::Opening());
      ASSERT_TRUE(c.on_read) << "opened";
      for (uint32_t i = 0; i < table->RecordCount(); ++i) (void)table->ReadRecord(i);
      ADD_FAILURE() << "read every record";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.status(), c.status) << e.what();
      const std::string what = e.what();
      EXPECT_NE(what.find(dir.path() + "/bad."), std::string::npos) << what;
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
    }
    if (!c.on_read) {
      EXPECT_THROW(ParseTableImage(db), EngineError);
    }
  }
}

TEST(RobustTables, EverySampleImageParses) {
  for (const auto& relative : testing::SampleTables()) {
    EXPECT_NO_THROW(ParseTableImage(ReadFile(testing::kSamples + "/" + relative))) << relative;
  }
}

// Random damage to real images: every outcome is a clean read or an
// EngineError. Under the sanitizers this also proves no read goes astray.
TEST(RobustTables, RandomDamageNeverCrashes) {
  std::vector<std::pair<std::string, std::string>> images;  // db, mb
  images.emplace_back(BaseImage().db, BaseImage().mb);
  for (const char* s : {"fields/memo.db", "fields/bcd.db", "fields/date7.db", "db/HERCULES.DB", "encrypt/encrypted.db",
                        "areas/STATES.DB", "fields/fmemo.db", "encrypt/encryptedmemo.db", "areas/AREACODE.DB"}) {
    const std::string path = testing::kSamples + "/" + s;
    std::string mb;
    for (const char* ext : {".mb", ".MB"}) {
      const std::string m = path.substr(0, path.size() - 3) + ext;
      if (std::filesystem::exists(m)) mb = ReadFile(m);
    }
    images.emplace_back(ReadFile(path), mb);
  }
  std::mt19937 rng(20240607);
  TempDir dir;
  int errors = 0, reads = 0;
  for (int round = 0; round < 600; ++round) {
    auto [db, mb] = images[round % images.size()];
    const int hits = 1 + static_cast<int>(rng() % 6);
    for (int h = 0; h < hits; ++h) {
      const uint32_t pick = rng() % 10;
      if (pick < 5 && db.size() > 0x80) {
        db[rng() % 0x80] = static_cast<char>(rng());  // the fixed header
      } else if (pick < 8 && !db.empty()) {
        db[rng() % db.size()] = static_cast<char>(rng());
      } else if (pick == 8 && !mb.empty()) {
        mb[rng() % mb.size()] = static_cast<char>(rng());
      } else if (!db.empty()) {
        db.resize(rng() % db.size());
      }
    }
    try {
      ParseTableImage(db);
    } catch (const EngineError&) {
    }
    // Once the header reads, a repair reads every block, whatever it holds.
    try {
      const DbHeader h = ParseDbHeader(db, "t.db");
      (void)ScanDbBlocks(db, h, h.key);
    } catch (const EngineError&) {
    }
    WriteFile(dir / "t.db", db);
    WriteFile(dir / "t.mb", mb);
    try {
      OpenOptions o = vexo::engine::testing::Opening();
      o.ignore_password = true;
      auto table = Table::Open(dir / "t.db", o);
      for (uint32_t i = 0; i < table->RecordCount(); ++i) {
        (void)FormatRecord(table->info().fields, table->ReadRecord(i));
      }
      ++reads;
    } catch (const EngineError&) {
      ++errors;
    }
  }
  EXPECT_GT(errors, 0);
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace vexo::engine
