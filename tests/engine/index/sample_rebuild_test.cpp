// For every sample table that came with index files written by Paradox:
// copy the table without them, build the same indexes with our engine (the
// table opened once, all its indexes added while it is open) and compare
// with what Paradox wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "engine/index/index.h"
#include "engine/table/indexing.h"
#include "engine/table/table.h"
#include "platform/coding.h"
#include "tests/engine/index/index_test_util.h"
#include "tests/support/engine_options.h"

namespace vexo::engine {

using platform::DecodeFixed16;
using platform::DecodeFixed32;
namespace {

using namespace testing;

// What describes a secondary index in its .X header.
struct XFacts {
  uint16_t record_size, field_count, key_fields, code_page;
  uint8_t file_type, block_kb, index_field, sort_id, version, flags;
  uint32_t record_count;
  std::vector<std::pair<int, int>> fields;  // type, size
  std::vector<std::string> names;
  std::vector<uint16_t> numbers;
  std::string sort_order, index_name;
};

XFacts FactsOf(const std::string& path) {
  const std::string bytes = ReadFile(path);
  const px::SecondaryHeader sh = px::ParseSecondaryHeader(bytes, path);
  const size_t hs = DecodeFixed16(bytes.data() + dbh::kHeaderSize);
  const DbHeader h = ParseDbHeader(px::AsTableHeader(bytes.substr(0, hs)), path);
  XFacts f;
  f.record_size = DecodeFixed16(bytes.data());
  f.file_type = static_cast<uint8_t>(bytes[4]);
  f.block_kb = static_cast<uint8_t>(bytes[5]);
  f.record_count = DecodeFixed32(bytes.data() + 6);
  f.field_count = DecodeFixed16(bytes.data() + 0x21);
  f.key_fields = DecodeFixed16(bytes.data() + 0x23);
  f.index_field = sh.index_field;
  f.sort_id = static_cast<uint8_t>(bytes[0x29]);
  f.version = static_cast<uint8_t>(bytes[0x39]);
  f.flags = sh.flags;
  f.code_page = h.info.code_page;
  for (const auto& fd : h.info.fields) {
    f.fields.emplace_back(static_cast<int>(fd.type), fd.size);
    f.names.push_back(fd.name);
  }
  f.numbers = sh.field_numbers;
  f.sort_order = h.info.sort_order;
  f.index_name = sh.index_name;
  return f;
}

void ExpectSameFacts(const XFacts& want, const XFacts& got, bool same_count, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(got.record_size, want.record_size);
  EXPECT_EQ(got.file_type, want.file_type);
  EXPECT_EQ(got.block_kb, want.block_kb);
  if (same_count) {
    EXPECT_EQ(got.record_count, want.record_count);
  }
  EXPECT_EQ(got.field_count, want.field_count);
  EXPECT_EQ(got.key_fields, want.key_fields);
  EXPECT_EQ(got.index_field, want.index_field);
  EXPECT_EQ(got.sort_id, want.sort_id);
  EXPECT_EQ(got.version, want.version);
  EXPECT_EQ(got.flags, want.flags);
  EXPECT_EQ(got.code_page, want.code_page);
  EXPECT_EQ(got.fields, want.fields);
  EXPECT_EQ(got.names, want.names);
  EXPECT_EQ(got.numbers, want.numbers);
  EXPECT_EQ(got.sort_order, want.sort_order);
  EXPECT_EQ(got.index_name, want.index_name);
}

// Where our files cannot be Paradox's, and why.
struct Departure {
  // case.x01 is a non-maintained index that Paradox left out of date (no
  // entries for the table's one record); built anew it holds the record.
  bool stale_secondary = false;
  // These .px files use 4 KB blocks where Paradox's other index files use
  // 2 KB; nothing in the table says which, and we write 2 KB.
  bool primary_block_size = false;
};

Departure DepartureFor(const std::string& table) {
  Departure d;
  if (table == "joins/case.db") d.stale_secondary = true;
  if (table.rfind("fields/", 0) == 0) d.primary_block_size = true;
  return d;
}

std::vector<std::string> TablesWithIndexes() {
  std::vector<std::string> out;
  for (const auto& t : SampleTables()) {
    const auto set = FindIndexFiles(kSamples + "/" + t, vexo::engine::testing::RealEnv());
    if (!set.primary.empty() || !set.secondary.empty()) out.push_back(t);
  }
  return out;
}

class SampleRebuildTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SampleRebuildTest, RebuildsWhatParadoxWrote) {
  const std::string rel = GetParam();
  const std::string original = kSamples + "/" + rel;
  const Departure departure = DepartureFor(rel);
  TempDir dir;
  const std::string copy = CopyTableOnly(rel, dir.path());
  const std::vector<IndexDef> defs = ReadIndexDefs(original, vexo::engine::testing::RealEnv());
  ASSERT_FALSE(defs.empty());
  {
    OpenOptions options = vexo::engine::testing::Opening();
    options.lock_mode = platform::FileLock::Mode::Exclusive;
    auto table = Table::Open(copy, options);
    for (const IndexDef& def : defs) AddIndex(*table, def, vexo::engine::testing::RealOptions());
  }

  // The same index files, whatever their letter case.
  const IndexFileSet want = FindIndexFiles(original, vexo::engine::testing::RealEnv());
  const IndexFileSet got = FindIndexFiles(copy, vexo::engine::testing::RealEnv());
  ASSERT_EQ(want.primary.empty(), got.primary.empty());
  ASSERT_EQ(want.secondary.size(), got.secondary.size());

  // The table keeps every record; a keyed one in the same order.
  const auto want_records = RecordsOf(original);
  auto got_records = RecordsOf(copy);
  if (!want.primary.empty()) {
    EXPECT_EQ(got_records, want_records);
  } else {
    auto a = want_records, b = got_records;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
  }

  auto compare_index_form = [&](const std::string& w, const std::string& g, bool block_size) {
    SCOPED_TRACE(g);
    const px::IndexFile a = px::ParseIndexFile(ReadFile(w), w);
    const px::IndexFile b = px::ParseIndexFile(ReadFile(g), g);
    EXPECT_EQ(b.file_type, a.file_type);
    EXPECT_EQ(b.record_size, a.record_size);
    EXPECT_EQ(b.version, a.version);
    EXPECT_EQ(b.sort_id, a.sort_id);
    ASSERT_EQ(b.key_fields.size(), a.key_fields.size());
    for (size_t i = 0; i < a.key_fields.size(); ++i) {
      EXPECT_EQ(b.key_fields[i].type, a.key_fields[i].type);
      EXPECT_EQ(b.key_fields[i].size, a.key_fields[i].size);
    }
    if (block_size) {
      EXPECT_EQ(b.block_size, a.block_size);
    }
    const auto la = LeafEntries(a), lb = LeafEntries(b);
    ASSERT_EQ(lb.size(), la.size());
    for (size_t i = 0; i < la.size(); ++i) {
      EXPECT_EQ(lb[i].key, la[i].key) << "entry " << i;
      EXPECT_EQ(lb[i].block, la[i].block) << "entry " << i;
      EXPECT_EQ(lb[i].count, la[i].count) << "entry " << i;
    }
    // Blocks as full as Paradox leaves them, level by level, wherever they
    // stand in the file (ZIPCODES.PX grew by inserts, its root third).
    if (b.block_size == a.block_size) {
      EXPECT_EQ(TreeFill(b), TreeFill(a));
    }
    // One block or none, as Paradox made them: the same shape throughout.
    if (a.levels <= 1) {
      EXPECT_EQ(b.levels, a.levels);
      EXPECT_EQ(b.record_count, a.record_count);
    }
  };

  if (!want.primary.empty()) compare_index_form(want.primary, got.primary, !departure.primary_block_size);

  for (const auto& ws : want.secondary) {
    const std::string name = std::filesystem::path(ws.x).filename().string();
    const std::string gx = FindNoCase(dir.path(), name);
    ASSERT_FALSE(gx.empty()) << name << " was not made";
    ExpectSameFacts(FactsOf(ws.x), FactsOf(gx), !departure.stale_secondary, name);
    if (departure.stale_secondary) {
      EXPECT_EQ(RecordsOf(gx).size(), want_records.size()) << name;
    } else {
      EXPECT_EQ(RecordsOf(gx), RecordsOf(ws.x)) << name;
      const std::string gy = FindNoCase(dir.path(), std::filesystem::path(ws.y).filename().string());
      ASSERT_FALSE(gy.empty());
      compare_index_form(ws.y, gy, true);
    }
  }

  EXPECT_EQ(VerifyTableFiles(copy, vexo::engine::testing::RealOptions()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Samples, SampleRebuildTest, ::testing::ValuesIn(TablesWithIndexes()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           for (char c : info.param) name.push_back(isalnum(static_cast<unsigned char>(c)) ? c : '_');
                           return name;
                         });

// Paradox's own files pass our checks (so the checks hold to the format,
// not to our way of writing it).
TEST(SampleVerifyTest, ParadoxFilesAreSound) {
  for (const auto& rel : SampleTables()) {
    const auto problems = VerifyTableFiles(kSamples + "/" + rel, vexo::engine::testing::RealOptions());
    if (rel == "areas/STATES.DB") {
      // A keyed table that came without its .PX.
      ASSERT_EQ(problems.size(), 1u);
      EXPECT_NE(problems[0].find(".PX file is missing"), std::string::npos);
      continue;
    }
    EXPECT_EQ(problems, std::vector<std::string>{}) << rel;
  }
}

}  // namespace
}  // namespace vexo::engine
