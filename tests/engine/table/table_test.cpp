// Creating tables and changing them: every level, block size and field
// type survives a write and a read; changes keep the rest of a table as it
// was; encrypted tables open only with their password.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "engine/format/memo_file.h"
#include "engine/format/codepage.h"
#include "engine/format/crypt.h"
#include "engine/format/text_form.h"
#include "engine/format/db_file.h"
#include "engine/index/index.h"
#include "engine/table/table.h"
#include "platform/env_wrapper.h"
#include "platform/error.h"
#include "tests/support/engine_test_util.h"
#include "tests/support/tables.h"
#include "tests/support/engine_options.h"

namespace vexo::engine {
namespace {

using platform::FileLock;
using testing::Exclusive;
using testing::ReadAll;
using testing::ReadFile;
using testing::TempDir;

std::vector<FieldDef> FieldsForLevel(int level) {
  std::vector<FieldDef> f = {{"Name", FieldType::Alpha, 20},
                             {"Amount", FieldType::Number, 8},
                             {"Price", FieldType::Money, 8},
                             {"Day", FieldType::Date, 4},
                             {"Qty", FieldType::Short, 2}};
  if (level >= 4) {
    f.push_back({"Notes", FieldType::Memo, 30});
    f.push_back({"Data", FieldType::Binary, 10});
    f.push_back({"Styled", FieldType::FmtMemo, 15});
    f.push_back({"Object", FieldType::Ole, 10});
    f.push_back({"Picture", FieldType::Graphic, 20});
  }
  if (level >= 5) {
    f.push_back({"Count", FieldType::Long, 4});
    f.push_back({"Serial", FieldType::AutoInc, 4});
    f.push_back({"Done", FieldType::Logical, 1});
    f.push_back({"At", FieldType::Time, 4});
    f.push_back({"Stamp", FieldType::Timestamp, 8});
    f.push_back({"Exact", FieldType::Bcd, 4});
    f.push_back({"Raw", FieldType::Bytes, 8});
  }
  return f;
}

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Blob sizes that reach every storage case: in the record's leader, in a
// shared block, at the edges of both, in blocks of their own.
const size_t kBlobSizes[] = {0, 1, 20, 21, 200, 2048, 2049, 4087, 4088, 9000, 70000};

Value BlobValue(size_t size, uint32_t seed) {
  if (size == 0) return Value::Null();
  std::string s = Pattern(size, seed);
  if (size > 3) s.replace(0, 3, "\t\n\\");
  return Value::Bytes(s);
}

Record MakeRecord(const std::vector<FieldDef>& fields, uint32_t i) {
  Record r;
  for (const FieldDef& f : fields) {
    const bool null = (i + f.name.size()) % 7 == 0;
    switch (f.type) {
      case FieldType::Alpha:
        r.push_back(null ? Value::Null() : Value::Bytes("A\x87\xC6o \xE9 #" + std::to_string(i)));
        break;
      case FieldType::Number:
        r.push_back(null ? Value::Null() : Value::Double((static_cast<double>(i) - 75) * 1.25e10 / 7));
        break;
      case FieldType::Money:
        r.push_back(null ? Value::Null() : Value::Double(i * 0.01 - 0.5));
        break;
      case FieldType::Date:
        r.push_back(null ? Value::Null() : Value::DateDays(DaysFromCivil(1950 + i % 90, 1 + i % 12, 1 + i % 28)));
        break;
      case FieldType::Short:
        r.push_back(null ? Value::Null() : Value::Int(static_cast<int64_t>(i) * 437 % 65535 - 32767));
        break;
      case FieldType::Long:
        r.push_back(null ? Value::Null() : Value::Int(static_cast<int64_t>(i) * 12345677 % 3999999999 - 1999999999));
        break;
      case FieldType::AutoInc:
        r.push_back(Value::Null());  // numbered by the table
        break;
      case FieldType::Logical:
        r.push_back(i % 3 == 0 ? Value::Null() : Value::Bool(i % 3 == 1));
        break;
      case FieldType::Time:
        r.push_back(null ? Value::Null() : Value::TimeMs(static_cast<int64_t>(i) * 600001 % 86400000));
        break;
      case FieldType::Timestamp:
        r.push_back(null ? Value::Null() : Value::TimestampMs(DaysFromCivil(2001, 1, 1) * 86400000.0 + i * 1001.0));
        break;
      case FieldType::Bcd: {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%s%u.%04u", i % 2 ? "-" : "", i * 31, (i * 7) % 10000);
        r.push_back(null ? Value::Null() : Value::Bcd(buf));
        break;
      }
      case FieldType::Bytes:
        r.push_back(null ? Value::Null() : Value::Bytes(std::string("\0\x01", 2) + Pattern(6, i)));
        break;
      default: {
        const size_t size = kBlobSizes[(i + f.name.size()) % std::size(kBlobSizes)];
        r.push_back(BlobValue(size, i * 131 + static_cast<uint32_t>(f.type)));
      }
    }
  }
  return r;
}

// Records as the table gives them back: autoincrement filled in.
void Number(const std::vector<FieldDef>& fields, Record* r, int64_t serial) {
  for (size_t k = 0; k < fields.size(); ++k) {
    if (fields[k].type == FieldType::AutoInc) (*r)[k] = Value::Int(serial);
  }
}

void ExpectSame(const std::vector<FieldDef>& fields, const std::vector<Record>& got, const std::vector<Record>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), want[i].size());
    for (size_t k = 0; k < got[i].size(); ++k) {
      if (!(got[i][k] == want[i][k])) {
        ADD_FAILURE() << "record " << i << " field " << fields[k].name << ": got "
                      << FormatValue(fields[k], got[i][k]).substr(0, 80) << ", want "
                      << FormatValue(fields[k], want[i][k]).substr(0, 80);
        return;
      }
    }
  }
}

struct Layout {
  int level;
  int block_kb;
  bool keyed;
};

class RoundTrip : public ::testing::TestWithParam<Layout> {};

TEST_P(RoundTrip, EveryFieldTypeSurvivesWritesAndChanges) {
  const Layout layout = GetParam();
  TempDir dir;
  const std::string path = dir / "ROUND.DB";
  TableSpec design;
  design.level = layout.level;
  design.block_size_kb = layout.block_kb;
  design.fields = FieldsForLevel(layout.level);
  design.key_field_count = layout.keyed ? 1 : 0;
  design.code_page = 850;
  // A keyed table is written in key order and refuses a repeated key: its
  // keys are unique and rise with the records, and an update keeps them.
  auto key = [&](Record* r, uint32_t i) {
    if (!layout.keyed) return;
    const std::string text = (*r)[0].is_null() ? "" : " " + (*r)[0].s;
    (*r)[0] = Value::Bytes("K" + std::to_string(100000 + i) + text);
  };

  std::vector<Record> want;
  {
    auto table = Table::Create(path, design, vexo::engine::testing::Opening());
    for (uint32_t i = 0; i < 150; ++i) {
      Record r = MakeRecord(design.fields, i);
      key(&r, i);
      table->Append(r);
      Number(design.fields, &r, i + 1);
      want.push_back(r);
    }
    ExpectSame(design.fields, ReadAll(*table), want);  // before the write, from memory
    table->Flush();
  }
  {
    auto table = Table::Open(path, vexo::engine::testing::Opening());
    EXPECT_EQ(table->info().level, layout.level);
    EXPECT_EQ(table->info().block_size_kb, layout.block_kb);
    EXPECT_EQ(table->info().code_page, layout.level >= 4 ? 850 : 437);
    EXPECT_EQ(table->info().file_type, layout.keyed ? 0 : 2);
    EXPECT_EQ(table->info().fields.size(), design.fields.size());
    for (size_t k = 0; k < design.fields.size(); ++k) {
      EXPECT_EQ(table->info().fields[k].name, design.fields[k].name);
      EXPECT_EQ(table->info().fields[k].type, design.fields[k].type);
      EXPECT_EQ(table->info().fields[k].size, design.fields[k].size);
    }
    ExpectSame(design.fields, ReadAll(*table), want);
  }
  const std::string image = ReadFile(path);
  EXPECT_NO_THROW(ParseTableImage(image));
  const DbHeader header = ParseDbHeader(image, path);
  EXPECT_EQ(image.size(), header.info.header_size + size_t{header.file_blocks} * layout.block_kb * 1024);

  // Change some, delete some, add some.
  {
    auto table = Table::Open(path, Exclusive());
    for (uint32_t i : {0u, 7u, 64u, 149u}) {
      Record r = MakeRecord(design.fields, 1000 + i);
      if (layout.keyed) r[0] = want[i][0];
      table->Update(i, r);
      Number(design.fields, &r, i + 1);  // an update keeps the serial number
      want[i] = r;
    }
    for (uint32_t i : {148u, 100u, 3u, 2u, 1u}) {
      table->Delete(i);
      want.erase(want.begin() + i);
    }
    for (uint32_t i = 0; i < 12; ++i) {
      Record r = MakeRecord(design.fields, 2000 + i);
      key(&r, 2000 + i);
      table->Append(r);
      Number(design.fields, &r, 151 + i);
      want.push_back(r);
    }
    table->Flush();
    ExpectSame(design.fields, ReadAll(*table), want);
  }
  // Read a little at a time, smaller than a block or across two, the file
  // gives the same records.
  for (size_t window : {size_t{700}, size_t{1024} * layout.block_kb + 300}) {
    OpenOptions small = vexo::engine::testing::Opening();
    small.read_window = window;
    ExpectSame(design.fields, ReadAll(*Table::Open(path, small)), want);
  }
  auto table = Table::Open(path, vexo::engine::testing::Opening());
  ExpectSame(design.fields, ReadAll(*table), want);
  EXPECT_EQ(table->info().auto_increment, layout.level >= 5 ? 162u : 0u);
  // A keyed table got its .PX with its first write.
  EXPECT_EQ(VerifyTableFiles(path, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
  EXPECT_EQ(FindIndexFiles(path, vexo::engine::testing::RealEnv()).primary.empty(), !layout.keyed);
}

std::vector<Layout> AllLayouts() {
  std::vector<Layout> out;
  for (int level : {3, 4, 5, 7}) {
    for (int kb : {1, 2, 3, 4, 8, 16, 32}) {
      if (BlockSizeAllowed(level, kb)) out.push_back({level, kb, (kb + level) % 2 == 0});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(LevelsAndBlockSizes, RoundTrip, ::testing::ValuesIn(AllLayouts()),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           return "Level" + std::to_string(info.param.level) + "_" +
                                  std::to_string(info.param.block_kb) + "KB" + (info.param.keyed ? "_keyed" : "");
                         });

TEST(Tables, TextInEachCodePageComesBackAsAnsi) {
  const std::string ansi = "Fa\xE7" "ade \xFC\xF1 caf\xE9 \xC9";  // Façade üñ café É
  for (uint16_t cp : {437, 850, 1252}) {
    TempDir dir;
    TableSpec design;
    design.code_page = cp;
    design.fields = {{"Text", FieldType::Alpha, 40}, {"Memo", FieldType::Memo, 11}};
    {
      auto table = Table::Create(dir / "t.db", design, vexo::engine::testing::Opening());
      const std::string native = AnsiToNative(ansi, cp);
      table->Append({Value::Bytes(native), Value::Bytes(native + native)});
      table->Flush();
    }
    auto table = Table::Open(dir / "t.db", vexo::engine::testing::Opening());
    EXPECT_EQ(TextCodePage(table->info()), cp);
    const Record r = table->ReadRecord(0);
    EXPECT_EQ(NativeToAnsi(r[0].s, cp), ansi) << cp;
    EXPECT_EQ(NativeToAnsi(r[1].s, cp), ansi + ansi) << cp;
  }
}

TEST(Tables, BadSpecsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(TableSpec*)> change;
  };
  const Case cases[] = {
      {"level 6", [](TableSpec* s) { s->level = 6; }},
      {"3 KB blocks at level 7", [](TableSpec* s) { s->block_size_kb = 3; }},
      {"32 KB blocks at level 4", [](TableSpec* s) { s->level = 4; s->block_size_kb = 32; s->fields = {{"A", FieldType::Alpha, 9}}; }},
      {"a long integer at level 4", [](TableSpec* s) { s->level = 4; }},
      {"a memo at level 3", [](TableSpec* s) { s->level = 3; s->fields = {{"M", FieldType::Memo, 20}}; }},
      {"no fields", [](TableSpec* s) { s->fields.clear(); }},
      {"a name used twice", [](TableSpec* s) { s->fields.push_back({"id", FieldType::Short, 2}); }},
      {"an empty name", [](TableSpec* s) { s->fields[0].name = ""; }},
      {"alpha of 0", [](TableSpec* s) { s->fields[0] = {"A", FieldType::Alpha, 0}; }},
      {"a short of 4 bytes", [](TableSpec* s) { s->fields[0] = {"A", FieldType::Short, 4}; }},
      {"a memo in the key", [](TableSpec* s) { s->fields[0] = {"M", FieldType::Memo, 20}; s->key_field_count = 1; }},
      {"records larger than a block", [](TableSpec* s) { s->block_size_kb = 1;
         for (int i = 0; i < 5; ++i) s->fields.push_back({"F" + std::to_string(i), FieldType::Alpha, 255}); }},
      {"an unknown sort order", [](TableSpec* s) { s->sort_order = "klingon"; }},
      {"more key fields than fields", [](TableSpec* s) { s->key_field_count = 3; }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    TableSpec design;
    design.fields = {{"Id", FieldType::Long, 4}, {"Name", FieldType::Alpha, 20}};
    c.change(&design);
    try {
      Table::Create(dir / "bad.db", design, vexo::engine::testing::Opening());
      ADD_FAILURE() << "accepted " << c.what;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.status(), Status::InvalidParameter) << c.what;
      EXPECT_NE(std::string(e.what()).find("bad.db"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "bad.db")) << c.what;
  }
}

TEST(Tables, RecordsThatDoNotSuitTheTableAreRefused) {
  TempDir dir;
  TableSpec design;
  design.fields = {{"Id", FieldType::Short, 2}, {"Notes", FieldType::Memo, 20}};
  auto table = Table::Create(dir / "t.db", design, vexo::engine::testing::Opening());
  EXPECT_THROW(table->Append({Value::Int(1)}), EngineError);
  EXPECT_THROW(table->Append({Value::Int(40000), Value::Null()}), EngineError);
  EXPECT_THROW(table->Append({Value::Int(1), Value::Int(2)}), EngineError);
  EXPECT_EQ(table->RecordCount(), 0u);
  EXPECT_THROW(table->ReadRecord(0), EngineError);
  EXPECT_THROW(table->Delete(0), EngineError);
}

TEST(Tables, MissingTableIsNotFound) {
  TempDir dir;
  try {
    Table::Open(dir / "nothing.db", vexo::engine::testing::Opening());
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.status(), Status::NotFound);
    EXPECT_NE(std::string(e.what()).find("nothing.db"), std::string::npos);
  }
}

TEST(Tables, ClosingWritesPendingChangesAndDestroyingDropsThem) {
  TempDir dir;
  TableSpec design;
  design.fields = {{"Id", FieldType::Short, 2}};
  {
    auto table = Table::Create(dir / "t.db", design, vexo::engine::testing::Opening());
    table->Append({Value::Int(5)});
    table->Close();
  }
  // A destructor could not report a failed write, so it writes nothing.
  Table::Open(dir / "t.db", Exclusive())->Append({Value::Int(6)});
  auto table = Table::Open(dir / "t.db", vexo::engine::testing::Opening());
  ASSERT_EQ(table->RecordCount(), 1u);
  EXPECT_EQ(table->ReadRecord(0)[0], Value::Int(5));
}

TEST(Tables, CreateReplacesAnOldTable) {
  TempDir dir;
  TableSpec design;
  design.fields = {{"Id", FieldType::Short, 2}};
  {
    auto table = Table::Create(dir / "t.db", design, vexo::engine::testing::Opening());
    table->Append({Value::Int(5)});
    table->Flush();
  }
  design.fields = {{"Name", FieldType::Alpha, 5}, {"N", FieldType::Memo, 11}};
  Table::Create(dir / "t.db", design, vexo::engine::testing::Opening()).reset();
  auto table = Table::Open(dir / "t.db", vexo::engine::testing::Opening());
  EXPECT_EQ(table->RecordCount(), 0u);
  EXPECT_EQ(table->info().fields.size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(dir / "t.mb"));
}

// The real file system, failing the n-th time a file is renamed (from 1).
class FailingRenameEnv : public platform::EnvWrapper {
 public:
  explicit FailingRenameEnv(int fail_at) : fail_at_(fail_at) {}
  void Rename(const std::string& from, const std::string& to) override {
    if (++renames_ == fail_at_) throw platform::IoError(from, ENOSPC);
    EnvWrapper::Rename(from, to);
  }

 private:
  int fail_at_;
  int renames_ = 0;
};

// The .DB, .MB and .PX are written as one group; whichever rename fails,
// writing at Flush or at Close, every file is as it was and the error
// reaches the caller.
TEST(Tables, AFailedWriteLeavesTheOldFilesAndNoLeftovers) {
  for (bool close : {false, true}) {
    for (int fail_at : {1, 2, 3}) {
      SCOPED_TRACE(std::string(close ? "Close" : "Flush") + ", rename " + std::to_string(fail_at));
      TempDir dir;
      const std::string path = testing::CopySample("fields/memo.db", dir.path());
      const std::string db = ReadFile(path), mb = ReadFile(dir / "memo.mb"), px = ReadFile(dir / "memo.px");
      FailingRenameEnv env(fail_at);
      OpenOptions o = Exclusive();
      o.engine.env = &env;
      auto table = Table::Open(path, o);
      Record r = table->ReadRecord(0);
      r[1] = Value::Bytes(std::string(5000, 'w'));
      table->Update(0, r);
      try {
        close ? table->Close() : table->Flush();
        ADD_FAILURE() << "the write did not fail";
      } catch (const EngineError& e) {
        EXPECT_EQ(e.status(), Status::Io);
        EXPECT_NE(std::string(e.what()).find(dir.path()), std::string::npos) << e.what();
      }
      EXPECT_EQ(ReadFile(path), db);
      EXPECT_EQ(ReadFile(dir / "memo.mb"), mb);
      EXPECT_EQ(ReadFile(dir / "memo.px"), px);
      size_t files = 0;
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
      EXPECT_EQ(files, 3u);  // memo.db, memo.mb, memo.px
      EXPECT_EQ(table->ReadRecord(0), r);  // the change is still there to write
    }
  }
}

// Only regular files are a table's files, and only files are what its
// writes leave behind: directories named like those leftovers stay as they
// are while the table opens, changes and closes beside them; anything else
// under the name of one of its files makes its open fail, naming it.
TEST(Tables, OnlyRegularFilesAreATablesFilesOrItsLeftovers) {
  TempDir dir;
  const std::string path = testing::CopySample("fields/memo.db", dir.path());
  const std::vector<std::string> look_alikes = {"memo.db.0123456789ab.vexo-commit", "memo.px.0123456789ab.vexo-old",
                                                "memo.mb.0123456789ab.vexo-tmp"};
  for (const std::string& name : look_alikes) {
    std::filesystem::create_directory(dir / name);
    testing::WriteFile(dir / name + "/keep", "kept");
  }
  Record changed;
  {
    auto table = Table::Open(path, Exclusive());
    changed = table->ReadRecord(0);
    changed[1] = Value::Bytes(std::string(5000, 'c'));
    table->Update(0, changed);
    table->Close();
  }
  EXPECT_EQ(Table::Open(path, vexo::engine::testing::Opening())->ReadRecord(0), changed);
  for (const std::string& name : look_alikes) EXPECT_EQ(ReadFile(dir / name + "/keep"), "kept") << name;

  for (const std::string name : {"memo.X02", "MEMO.YG0", "memo.VAL", "memo.px"}) {
    SCOPED_TRACE(name);
    std::filesystem::path moved;
    if (std::filesystem::exists(dir / name)) {
      // The file itself, made a directory: Windows has one name in any case.
      moved = std::filesystem::path(dir / name).replace_extension(".was");
      std::filesystem::rename(dir / name, moved);
    }
    std::filesystem::create_directory(dir / name);
    for (const bool exclusive : {false, true}) {
      try {
        Table::Open(path, exclusive ? Exclusive() : vexo::engine::testing::Opening());
        ADD_FAILURE() << "opened";
      } catch (const EngineError& e) {
        EXPECT_EQ(platform::HostFileNameOf(e.file()), name) << e.what();
        EXPECT_NE(e.detail().find("a directory"), std::string::npos) << e.what();
      }
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir / name));
    std::filesystem::remove(dir / name);
    if (!moved.empty()) std::filesystem::rename(moved, dir / name);
  }
  EXPECT_EQ(Table::Open(path, vexo::engine::testing::Opening())->ReadRecord(0), changed);
}

// A keyed sample with eight 16 KB blocks.
class SampleChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = testing::CopySample("geog/County.DB", dir_.path());
    original_ = ReadAll(*Table::Open(path_, vexo::engine::testing::Opening()));
    before_ = Blocks(path_);
  }
  static DbBlocks Blocks(const std::string& path) {
    const std::string bytes = ReadFile(path);
    return ReadDbBlocks(bytes, ParseDbHeader(bytes, path), 0, path);
  }
  TempDir dir_;
  std::string path_;
  std::vector<Record> original_;
  DbBlocks before_;
};

TEST_F(SampleChanges, AnUpdateLeavesEveryRecordInItsBlock) {
  std::vector<Record> want = original_;
  {
    auto table = Table::Open(path_, Exclusive());
    Record r = want[1000];
    r[1] = Value::Bytes("Renamed County");
    table->Update(1000, r);
    want[1000] = r;
    table->Close();
  }
  auto table = Table::Open(path_, vexo::engine::testing::Opening());
  EXPECT_EQ(ReadAll(*table), want);
  const DbBlocks after = Blocks(path_);
  EXPECT_EQ(after.chain, before_.chain);
  EXPECT_EQ(after.counts, before_.counts);
  // The companion index still describes the table: same blocks, same first keys.
  const size_t rs = table->info().record_size;
  size_t at = 0;
  for (size_t k = 0; k < after.chain.size(); ++k) {
    EXPECT_EQ(after.records.substr(at, rs), before_.records.substr(at, rs)) << "first record of block " << k;
    at += after.counts[k] * rs;
  }
  EXPECT_EQ(VerifyTableFiles(path_, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
}

TEST_F(SampleChanges, DeletesAndAppendsKeepTheOtherBlocks) {
  std::vector<Record> want = original_;
  {
    auto table = Table::Open(path_, Exclusive());
    table->Delete(5);
    want.erase(want.begin() + 5);
    Record r = want.back();
    r[0] = Value::Int(99999);
    table->Append(r);
    want.push_back(r);
    table->Flush();
  }
  EXPECT_EQ(ReadAll(*Table::Open(path_, vexo::engine::testing::Opening())), want);
  const DbBlocks after = Blocks(path_);
  ASSERT_EQ(after.chain.size(), before_.chain.size());
  EXPECT_EQ(after.counts[0], before_.counts[0] - 1);
  EXPECT_EQ(after.counts.back(), before_.counts.back() + 1);
  EXPECT_EQ(VerifyTableFiles(path_, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
}

TEST_F(SampleChanges, EmptyingABlockRewritesTheTableWithNothingLost) {
  std::vector<Record> want = original_;
  {
    auto table = Table::Open(path_, Exclusive());
    for (int i = 0; i < before_.counts[0]; ++i) table->Delete(0);
    want.erase(want.begin(), want.begin() + before_.counts[0]);
    // New keys above every key there is, so that key order is this order.
    for (int i = 0; i < 500; ++i) {
      Record r = original_[i];
      r[0] = Value::Int(200000 + i);
      table->Append(r);
      want.push_back(r);
    }
    table->Close();
  }
  EXPECT_EQ(ReadAll(*Table::Open(path_, vexo::engine::testing::Opening())), want);
  EXPECT_NO_THROW(ParseTableImage(ReadFile(path_)));
  EXPECT_EQ(VerifyTableFiles(path_, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
}

TEST(Memos, ChangedMemosGoBehindTheOldOnesSoTheOldTableStillReads) {
  TempDir dir;
  const std::string path = testing::CopySample("db/CUSTOMER.DB", dir.path());
  const std::string mb = dir / "CUSTOMER.MB";
  const std::string old_db = ReadFile(path);
  const std::string old_mb = ReadFile(mb);
  const std::vector<Record> original = ReadAll(*Table::Open(path, vexo::engine::testing::Opening()));
  std::vector<Record> want = original;
  {
    auto table = Table::Open(path, Exclusive());
    want[1][8] = Value::Bytes(Pattern(5000, 1));
    want[2][8] = Value::Bytes("short now");
    want[3][8] = Value::Null();
    want[4][8] = Value::Bytes(Pattern(300, 2));
    for (uint32_t i : {1u, 2u, 3u, 4u}) table->Update(i, want[i]);
    Record added = original[0];
    added[0] = Value::Null();  // autoincrement: 45
    added[8] = Value::Bytes(Pattern(1500, 3));
    table->Append(added);
    added[0] = Value::Int(45);
    want.push_back(added);
    table->Close();
  }
  EXPECT_EQ(ReadAll(*Table::Open(path, vexo::engine::testing::Opening())), want);
  const std::string new_mb = ReadFile(mb);
  ASSERT_GT(new_mb.size(), old_mb.size());
  EXPECT_EQ(new_mb.substr(5, old_mb.size() - 5), old_mb.substr(5));  // only the header's count changed
  // A crash between the two renames leaves the old table with the new memo file.
  testing::WriteFile(path, old_db);
  EXPECT_EQ(ReadAll(*Table::Open(path, vexo::engine::testing::Opening())), original);
}

TEST(Encryption, OpensOnlyWithItsPassword) {
  TempDir dir;
  const std::string path = dir / "secret.db";
  TableSpec design;
  design.password = "Tamber9";
  design.fields = {{"Id", FieldType::Long, 4}, {"Name", FieldType::Alpha, 30}, {"Notes", FieldType::Memo, 11}};
  std::vector<Record> want;
  {
    auto table = Table::Create(path, design, vexo::engine::testing::Opening());
    for (int i = 0; i < 40; ++i) {
      Record r = {Value::Int(i), Value::Bytes("PLAINTEXT-NAME-" + std::to_string(i)),
                  Value::Bytes(std::string(i * 150 + 1, 'q') + "PLAINTEXT-MEMO")};
      table->Append(r);
      want.push_back(r);
    }
    table->Close();
  }
  EXPECT_EQ(ReadFile(path).find("PLAINTEXT"), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "secret.mb").find("PLAINTEXT"), std::string::npos);

  for (const char* password : {"", "tamber9", "Tamber"}) {
    OpenOptions o = vexo::engine::testing::Opening();
    o.password = password;
    try {
      Table::Open(path, o);
      ADD_FAILURE() << "opened with \"" << password << "\"";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.status(), Status::BadPassword);
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
  OpenOptions right = vexo::engine::testing::Opening();
  right.password = "Tamber9";
  EXPECT_EQ(ReadAll(*Table::Open(path, right)), want);
  OpenOptions below = vexo::engine::testing::Opening();
  below.ignore_password = true;
  EXPECT_EQ(ReadAll(*Table::Open(path, below)), want);

  // Rewritten, it stays encrypted with the same key.
  {
    auto table = Table::Open(path, Exclusive("Tamber9"));
    want[3][2] = Value::Bytes(std::string(7000, 'z') + "PLAINTEXT");
    table->Update(3, want[3]);
    table->Delete(0);
    want.erase(want.begin());
    table->Close();
  }
  EXPECT_EQ(ReadFile(path).find("PLAINTEXT"), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "secret.mb").find("PLAINTEXT"), std::string::npos);
  EXPECT_EQ(ReadAll(*Table::Open(path, right)), want);
  // Unscrambled block by block, a read that takes the file a little at a
  // time gives the same.
  right.read_window = 333;
  EXPECT_EQ(ReadAll(*Table::Open(path, right)), want);
  EXPECT_THROW(Table::Open(path, vexo::engine::testing::Opening()), EngineError);
}

// The samples were encrypted by Paradox with a password not known here;
// they are decoded with the key in their header, and a rewrite keeps the
// header, auxiliary passwords included, as it was.
TEST(Encryption, RewrittenSamplesKeepTheirHeaderAndKey) {
  for (const char* sample : {"encrypt/encrypted.db", "encrypt/encrypted35.db", "encrypt/encryptedmemo.db"}) {
    SCOPED_TRACE(sample);
    TempDir dir;
    const std::string path = testing::CopySample(sample, dir.path());
    OpenOptions o = Exclusive();
    o.ignore_password = true;
    const std::string old_header = ReadFile(path).substr(0, 0x800);
    std::vector<Record> want;
    {
      auto table = Table::Open(path, o);
      want = ReadAll(*table);
      Record r = want.back();
      for (size_t k = 0; k < r.size(); ++k) {
        const FieldType t = table->info().fields[k].type;
        if (t == FieldType::Alpha) r[k] = Value::Bytes("changed");
        if (t == FieldType::Memo) r[k] = Value::Bytes("changed memo" + std::string(3000, '#'));
      }
      table->Update(static_cast<uint32_t>(want.size() - 1), r);
      want.back() = r;
      table->Close();
    }
    o.lock_mode = FileLock::Mode::Shared;
    EXPECT_EQ(ReadAll(*Table::Open(path, o)), want);
    EXPECT_THROW(Table::Open(path, vexo::engine::testing::Opening()), EngineError);
    const std::string new_header = ReadFile(path).substr(0, 0x800);
    for (size_t i = 0; i < 0x800; ++i) {
      if (i == dbh::kChangeCount1) continue;
      EXPECT_EQ(new_header[i], old_header[i]) << "header byte " << i;
    }
  }
}

}  // namespace
}  // namespace vexo::engine
