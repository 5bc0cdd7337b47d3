// The text of a record written straight from its stored bytes
// (Table::AppendRecordText) is the text FormatRecord gives for the record
// ReadRecord decodes, for every field type, null and blob storage case, and
// whatever order the records, and so their blobs, are read in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "engine/format/text_form.h"
#include "engine/table/table.h"
#include "tests/support/engine_test_util.h"
#include "tests/support/tables.h"
#include "tests/support/engine_options.h"

namespace vexo::engine {
namespace {

using testing::Exclusive;
using testing::kSamples;
using testing::TempDir;

std::string Line(const Table& table, uint32_t n) {
  std::string out = "before|";  // appended to, not replaced
  table.AppendRecordText(n, &out);
  EXPECT_EQ(out.rfind("before|", 0), 0u);
  return out.substr(7);
}

TEST(RecordText, EverySampleTableGivesWhatItsDecodedRecordsGive) {
  for (const std::string& relative : testing::SampleTables()) {
    SCOPED_TRACE(relative);
    OpenOptions options = vexo::engine::testing::Opening();
    options.ignore_password = relative.rfind("encrypt/", 0) == 0;
    const auto table = Table::Open(kSamples + "/" + relative, options);
    for (uint32_t i = 0; i < table->RecordCount(); ++i) {
      ASSERT_EQ(Line(*table, i), FormatRecord(table->info().fields, table->ReadRecord(i))) << "record " << i;
    }
  }
}

std::vector<FieldDef> EveryType() {
  return {{"Key", FieldType::Alpha, 12},     {"Name", FieldType::Alpha, 30},     {"Amount", FieldType::Number, 8},
          {"Price", FieldType::Money, 8},    {"Day", FieldType::Date, 4},        {"Qty", FieldType::Short, 2},
          {"Notes", FieldType::Memo, 30},    {"Data", FieldType::Binary, 10},    {"Styled", FieldType::FmtMemo, 15},
          {"Object", FieldType::Ole, 10},    {"Picture", FieldType::Graphic, 20}, {"Count", FieldType::Long, 4},
          {"Serial", FieldType::AutoInc, 4}, {"Done", FieldType::Logical, 1},    {"At", FieldType::Time, 4},
          {"Stamp", FieldType::Timestamp, 8}, {"Exact", FieldType::Bcd, 4},      {"Whole", FieldType::Bcd, 0},
          {"Raw", FieldType::Bytes, 8}};
}

// Blob sizes for every storage case: in the leader, in a shared block, at
// the edges of both, in blocks of their own, and one larger than the most
// the memo file is read ahead.
const size_t kBlobSizes[] = {0, 1, 9, 20, 21, 200, 2048, 2049, 4087, 4088, 9000, 70000};

std::string Bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  // The bytes the text form escapes, also at the ends of 8-byte words.
  const char kEscaped[] = "\t\n\r\\";
  for (size_t k = 0; k < n; k += 7) s[k] = kEscaped[(k / 7 + seed) % 4];
  return s;
}

Record MakeRecord(const std::vector<FieldDef>& fields, uint32_t i) {
  const double kDoubles[] = {0.1, -0.0, 1e300, -2.5e-310, std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), 123456789.125, -7.0};
  Record r;
  for (size_t k = 0; k < fields.size(); ++k) {
    const FieldDef& f = fields[k];
    if ((i + k) % 9 == 0 && f.type != FieldType::AutoInc && k != 0) {
      r.push_back(Value::Null());
      continue;
    }
    switch (f.type) {
      case FieldType::Alpha:
        // The key orders the records against the order they were added in,
        // so that their blobs are read backwards through the memo file.
        r.push_back(Value::Bytes(k == 0 ? "K" + std::to_string(900000 - i)
                                        : std::string("a\tb\\c\r\nd \xE9") + std::to_string(i) + "\t"));
        break;
      case FieldType::Number:
      case FieldType::Money:
        r.push_back(Value::Double(kDoubles[(i + k) % std::size(kDoubles)] * (1 + i)));
        break;
      case FieldType::Date:
        r.push_back(Value::DateDays(i % 2 ? DaysFromCivil(1, 1, 1 + i % 28) : DaysFromCivil(2024, 2, 29) + i));
        break;
      case FieldType::Short:
        r.push_back(Value::Int(i % 2 ? -32767 + static_cast<int64_t>(i) : 32767 - static_cast<int64_t>(i)));
        break;
      case FieldType::Long:
        r.push_back(Value::Int(i % 2 ? -2147483647 + static_cast<int64_t>(i) : static_cast<int64_t>(i) * 7));
        break;
      case FieldType::AutoInc:
        r.push_back(Value::Null());
        break;
      case FieldType::Logical:
        r.push_back(Value::Bool(i % 2 == 0));
        break;
      case FieldType::Time:
        r.push_back(Value::TimeMs(static_cast<int64_t>(i) * 600001 % 86400000));
        break;
      case FieldType::Timestamp:
        r.push_back(Value::TimestampMs(DaysFromCivil(1999, 12, 31) * 86400000.0 + i * 1001.5));
        break;
      case FieldType::Bcd:
        r.push_back(Value::Bcd((i % 2 ? "-" : "") + std::to_string(i * 31) + (f.size ? ".0" + std::to_string(i % 10) + "07" : "")));
        break;
      case FieldType::Bytes:
        r.push_back(Value::Bytes(std::string("\0\x01", 2) + Bytes(6, i)));
        break;
      default: {
        const size_t size = kBlobSizes[(i + k) % std::size(kBlobSizes)];
        r.push_back(size ? Value::Bytes(Bytes(size, i * 131 + static_cast<uint32_t>(k))) : Value::Null());
      }
    }
  }
  return r;
}

// Record n of `table` in the three ways: straight from its bytes, and
// through the decoded record, against the record that was written.
void ExpectLines(const Table& table, const std::vector<std::string>& want, const std::vector<uint32_t>& order) {
  ASSERT_EQ(table.RecordCount(), want.size());
  for (uint32_t n : order) {
    ASSERT_EQ(Line(table, n), want[n]) << "record " << n;
    ASSERT_EQ(FormatRecord(table.info().fields, table.ReadRecord(n)), want[n]) << "record " << n;
  }
}

// Text is escaped byte by byte as the plain rule says, however long it is
// and wherever its escapes fall: the fast paths copy 64 and 8 bytes at a
// time up to the next byte to escape, so every length around those and
// escapes at each place of a window, alone or in runs, are tried.
TEST(RecordText, TextIsEscapedAsTheRuleSaysWhereverItsEscapesFall) {
  auto reference = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\t') out += "\\t";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\\') out += "\\\\";
      else out += c;
    }
    return out;
  };
  const FieldDef memo{"Note", FieldType::Memo, 10};
  const char kEscaped[] = "\t\n\r\\";
  std::mt19937 rng(5);
  for (size_t n : {size_t{1}, size_t{7}, size_t{8}, size_t{63}, size_t{64}, size_t{65}, size_t{127}, size_t{128},
                   size_t{200}, size_t{4096}}) {
    for (size_t at = 0; at < n; at += std::max<size_t>(1, n / 37)) {
      for (size_t run : {size_t{1}, size_t{3}, size_t{70}}) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
        for (size_t k = at; k < std::min(n, at + run); ++k) s[k] = kEscaped[(k + run) % 4];
        ASSERT_EQ(FormatValue(memo, Value::Bytes(s)), reference(s)) << "length " << n << ", escapes from " << at;
      }
    }
  }
}

TEST(RecordText, EveryFieldTypeReadInAnyOrderGivesTheTextOfWhatWasWritten) {
  for (const std::string password : {"", "Tamber9"}) {
    SCOPED_TRACE(password.empty() ? "plain" : "encrypted");
    TempDir dir;
    const std::string path = dir / "TEXT.DB";
    TableSpec design;
    design.fields = EveryType();
    design.key_field_count = 1;
    design.password = password;
    std::vector<Record> records;
    {
      auto table = Table::Create(path, design, vexo::engine::testing::Opening());
      for (uint32_t i = 0; i < 120; ++i) {
        Record r = MakeRecord(design.fields, i);
        table->Append(r);
        r[12] = Value::Int(i + 1);  // numbered by the table
        records.push_back(r);
      }
      // One blob larger than the memo file is ever read ahead.
      records[5][6] = Value::Bytes(Bytes((size_t{3} << 19) + 5, 77));
      table->Update(5, records[5]);
      table->Close();
    }
    // Stored in key order: the last added first.
    std::reverse(records.begin(), records.end());
    std::vector<std::string> want;
    for (const Record& r : records) want.push_back(FormatRecord(design.fields, r));

    std::vector<uint32_t> forward(records.size());
    for (uint32_t i = 0; i < forward.size(); ++i) forward[i] = i;
    std::vector<uint32_t> backward(forward.rbegin(), forward.rend());
    std::vector<uint32_t> shuffled = forward;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
    // Held, and read from the file a block at a time.
    for (const auto* order : {&forward, &backward, &shuffled}) {
      for (const bool held : {true, false}) {
        OpenOptions options = vexo::engine::testing::Opening();
        options.password = password;
        if (!held) options.resident_limit = 0;
        ExpectLines(*Table::Open(path, options), want, *order);
      }
    }

    // Changes not yet written are read from the table's memory.
    auto table = Table::Open(path, Exclusive(password));
    for (uint32_t n : {0u, 17u, 119u}) {
      Record r = MakeRecord(design.fields, 500 + n);
      r[0] = records[n][0];
      r[12] = records[n][12];
      table->Update(n, r);
      want[n] = FormatRecord(design.fields, r);
    }
    ExpectLines(*table, want, forward);
    EXPECT_THROW(table->AppendRecordText(static_cast<uint32_t>(want.size()), &want[0]), EngineError);
    table->Close();
  }
}

}  // namespace
}  // namespace vexo::engine
