// Our engine against pxlib, a second reader and writer of Paradox tables.
//
// Both readers print tables in the same canonical form (canonical.h):
// `vexo-table dump` ours, pxdump pxlib's. pxlib runs in child processes only,
// so a crash inside it fails one comparison and not the test program.
//
//  - Every sample table written by real Paradox dumps the same with both.
//  - Tables our engine creates (each level, several block sizes, every field
//    type, nulls, long memos, Windows-1252 text) are read by pxlib with the
//    values we wrote.
//  - Tables pxlib creates are read by us with the values pxlib wrote.
//  - Tables our engine restructures (fields added before and after every
//    type a level holds) are read by pxlib with the values they had.
//  - Encrypted tables: the samples decode to pxlib's values, pxlib reads the
//    ones we encrypt, we read the ones pxlib encrypts, with the password only.
//
// pxlib 0.6.8 has flaws of its own; kSampleFlaws and FlawOfType name them,
// and there the value is checked against the record bytes instead.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/format/status.h"
#include "engine/format/text_form.h"
#include "engine/table/indexing.h"
#include "engine/table/restructure.h"
#include "engine/table/table.h"
#include "engine/format/value.h"
#include "tests/oracle/canonical.h"
#include "tests/support/temp_dir.h"
#include "tests/support/engine_options.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using vexo::engine::FieldDef;
using vexo::engine::FieldType;
using vexo::engine::Record;
using vexo::engine::Value;
using namespace vexo::oracle;

const std::string kPxdump = VEXO_PXDUMP;
const std::string kPxcreate = VEXO_PXCREATE;
const std::string kVexoTable = VEXO_TABLE_TOOL;
const fs::path kSamples = VEXO_SAMPLES_DIR;

// ---------------------------------------------------------------------------
// Child processes

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out, err;
  bool ok() const { return exit_code == 0; }
  std::string Describe() const {
    std::string s = signal ? "killed by signal " + std::to_string(signal)
                           : "exit code " + std::to_string(exit_code);
    return s + "; stderr: " + err.substr(0, 2000);
  }
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `args` with standard output and error going to files, and kills it
// after two minutes so that a hang fails the test instead of stalling it.
RunResult RunProgram(const std::vector<std::string>& args) {
  RunResult r;
  char out_name[] = "/tmp/vexo_oracle_out_XXXXXX";
  char err_name[] = "/tmp/vexo_oracle_err_XXXXXX";
  const int out_fd = mkstemp(out_name);
  const int err_fd = mkstemp(err_name);
  if (out_fd < 0 || err_fd < 0) {
    r.err = "cannot create temporary files";
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // Nothing to read: a program that would ask for a password finds nobody.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_fd);
  close(err_fd);
  if (spawned != 0) {
    r.err = "cannot start " + args[0];
  } else {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.out = ReadFile(out_name);
    r.err += ReadFile(err_name);
  }
  unlink(out_name);
  unlink(err_name);
  return r;
}

using vexo::test_support::TempDir;

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Copies the table and every file beside it with the same stem (.MB, .PX,
// ...) into `dir`, so that nothing we run can touch the samples.
fs::path CopyTable(const fs::path& db, const fs::path& dir) {
  const std::string stem = Lower(db.stem().string());
  for (const auto& entry : fs::directory_iterator(db.parent_path()))
    if (entry.is_regular_file() && Lower(entry.path().stem().string()) == stem)
      fs::copy_file(entry.path(), dir / entry.path().filename());
  return dir / db.filename();
}

// ---------------------------------------------------------------------------
// pxlib's view

struct PxField {
  std::string name;
  int type = 0;
  int size = 0;  // the header's size byte (the scale for BCD)
};

struct PxHeader {
  std::map<std::string, std::string> facts;
  std::vector<PxField> fields;
  int Fact(const std::string& key) const {
    auto it = facts.find(key);
    return it == facts.end() ? -1 : std::stoi(it->second);
  }
};

PxHeader ReadPxHeader(const fs::path& db) {
  PxHeader h;
  RunResult r = RunProgram({kPxdump, "--header", db.string()});
  EXPECT_TRUE(r.ok()) << "pxdump --header " << db << ": " << r.Describe();
  for (const auto& line : ParseDump(r.out)) {
    if (line.size() == 4 && line[0] == "field")
      h.fields.push_back({line[1], std::stoi(line[2]), std::stoi(line[3])});
    else if (line.size() == 2)
      h.facts[line[0]] = line[1];
  }
  return h;
}

// ---------------------------------------------------------------------------
// pxlib 0.6.8's flaws, and the value checked in their place.

enum class Flaw {
  None,
  // PX_get_data_long tests a 4-byte value for null through a 64-bit long,
  // so it reads 4 bytes beyond the field; a null (all-zero) long integer,
  // autoincrement, date or time comes back as a value (-2147483648,
  // "0000-00-00", "-596:31:23.648"). Checked: all-zero record bytes are
  // null; any other value is pxlib's.
  NullInt32,
  // PX_get_data_bcd always writes the decimal point, also for scale 0
  // ("1." where the canonical form is "1"). Checked: pxlib's digits.
  BcdScale0,
  // PX_get_data_bcd prints whatever nibbles it finds; where Paradox left
  // nibbles that are not decimal digits in a BCD value, pxlib's text holds
  // ':'..'?' characters. Checked: the value decoded from the record bytes,
  // with the digits up to the first nibble that is not one, zeros after it.
  BcdRaw,
};

struct SampleFlaw {
  const char* sample;  // path under the samples directory
  const char* field;
  Flaw flaw;
  const char* why;
};

// The places in the samples where pxlib is wrong (found by running this
// test; each is checked as the Flaw says).
const SampleFlaw kSampleFlaws[] = {
    {"fields/long.db", "LONG", Flaw::NullInt32, "record 3 is null; pxlib reads -2147483648"},
    {"fields/date7.db", "DATE", Flaw::NullInt32, "record 4 is null; pxlib reads 0000-00-00"},
    {"fields/date7.db", "TIME", Flaw::NullInt32, "record 5 is null; pxlib reads -596:31:23.648"},
    {"fields/time.db", "Time", Flaw::NullInt32, "record 2 is null; pxlib reads -596:31:23.648"},
    {"geog/tblAC.DB", "Effective", Flaw::NullInt32, "null in most records; pxlib reads 0000-00-00"},
    {"geog/tblsttes.DB", "Date Admitted", Flaw::NullInt32, "records 4, 9, 12, 14, ... are null; pxlib reads 0000-00-00"},
    {"geog/tblsttes.DB", "Area SQ MI Land", Flaw::NullInt32, "records 4, 12, ... are null; pxlib reads -2147483648"},
    {"geog/tblsttes.DB", "Area SQ MI Water", Flaw::NullInt32, "as Area SQ MI Land"},
    {"geog/tblsttes.DB", "Area SQ MI Land + Water", Flaw::NullInt32, "as Area SQ MI Land"},
    {"geog/tblsttes.DB", "Rank in Area", Flaw::NullInt32, "as Area SQ MI Land"},
    {"joins/fk4.db", "FK1", Flaw::NullInt32, "null in both records; pxlib reads -2147483648"},
    {"joins/fk4.db", "FK", Flaw::NullInt32, "null in both records; pxlib reads -2147483648"},
    {"fields/bcd.db", "B", Flaw::BcdScale0, "scale 0: pxlib prints \"1.\" and \"-1.\""},
    {"fields/bcd.db", "C", Flaw::BcdRaw,
     "scale 32: Paradox wrote 19 digits and left non-digit nibbles after them "
     "(e01229999999999999980b00e00000bf4a); pxlib prints them as ':', ';', '>', '?'; "
     "the value is 0.1229999999999999980 with zeros to 32 places"},
};

Flaw SampleFlawOf(const std::string& sample, const std::string& field) {
  for (const auto& f : kSampleFlaws)
    if (sample == f.sample && field == f.field) return f.flaw;
  return Flaw::None;
}

// Tables made here: every field of a flawed type is checked the flawed way.
Flaw FlawOfType(const PxField& f) {
  switch (f.type) {
    case 0x02: case 0x04: case 0x14: case 0x16: return Flaw::NullInt32;
    case 0x17: return f.size == 0 ? Flaw::BcdScale0 : Flaw::None;
    default: return Flaw::None;
  }
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

bool AllZero(const std::string& raw_hex) {
  return std::all_of(raw_hex.begin(), raw_hex.end(), [](char c) { return c == '0'; });
}

// A BCD value from its 17 record bytes: byte 0 is the sign (bit 7 set:
// positive; a negative value has all its digit nibbles complemented), a
// flag (bit 6) and the scale (bits 0-5); 32 digit nibbles follow, the last
// `scale` of them after the point.
std::string DecodeBcd(const std::string& raw_hex, int scale) {
  const std::string b = Unhex(raw_hex);
  if (b.size() != 17 || b[0] == 0) return std::string(kNull);
  const bool negative = !(static_cast<unsigned char>(b[0]) & 0x80);
  std::string digits;
  bool valid = true;
  for (int i = 2; i < 34; ++i) {
    int nibble = (static_cast<unsigned char>(b[i / 2]) >> (i % 2 ? 0 : 4)) & 15;
    if (negative) nibble ^= 15;
    if (nibble > 9) valid = false;
    digits += valid ? static_cast<char>('0' + nibble) : '0';
  }
  std::string whole = digits.substr(0, 32 - scale);
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
  if (whole.empty()) whole = "0";
  std::string text = whole;
  if (scale > 0) text += "." + digits.substr(32 - scale);
  const bool zero = text.find_first_not_of("0.") == std::string::npos;
  return (negative && !zero ? "-" : "") + text;
}

// What the value of one field should be, given pxlib's reading of it and
// the field's record bytes.
std::string Oracle(Flaw flaw, const PxField& f, const std::string& pxlib, const std::string& raw_hex) {
  switch (flaw) {
    case Flaw::None: return pxlib;
    case Flaw::NullInt32: return AllZero(raw_hex) ? std::string(kNull) : pxlib;
    case Flaw::BcdScale0:
      return !pxlib.empty() && pxlib.back() == '.' ? pxlib.substr(0, pxlib.size() - 1) : pxlib;
    case Flaw::BcdRaw: return DecodeBcd(raw_hex, f.size);
  }
  return pxlib;
}

// pxlib's view of a table, its flaws replaced by the values checked in
// their place.
struct PxView {
  PxHeader header;
  Dump records;
  std::string error;  // empty when pxlib read the table
};

template <typename FlawOf>
PxView ReadWithPxlib(const fs::path& db, FlawOf flaw_of) {
  PxView v;
  v.header = ReadPxHeader(db);
  RunResult r = RunProgram({kPxdump, db.string()});
  if (!r.ok()) {
    v.error = "pxdump " + db.string() + ": " + r.Describe();
    return v;
  }
  v.records = ParseDump(r.out);
  std::vector<Flaw> flaws;
  bool any = false;
  for (const auto& f : v.header.fields) {
    flaws.push_back(flaw_of(f));
    any = any || flaws.back() != Flaw::None;
  }
  if (!any) return v;
  RunResult raw = RunProgram({kPxdump, "--raw", db.string()});
  if (!raw.ok()) {
    v.error = "pxdump --raw " + db.string() + ": " + raw.Describe();
    return v;
  }
  const Dump raw_records = ParseDump(raw.out);
  if (raw_records.size() != v.records.size()) {
    v.error = "pxdump --raw gave another record count";
    return v;
  }
  for (size_t r2 = 0; r2 < v.records.size(); ++r2)
    for (size_t i = 0; i < flaws.size() && i < v.records[r2].size() && i < raw_records[r2].size(); ++i)
      v.records[r2][i] = Oracle(flaws[i], v.header.fields[i], v.records[r2][i], raw_records[r2][i]);
  return v;
}

std::string Clip(const std::string& s) { return s.size() > 160 ? s.substr(0, 160) + "...(" + std::to_string(s.size()) + " chars)" : s; }

// Value-for-value differences of two dumps, described for a failure
// message (at most 12 of them).
std::string Differences(const Dump& expected, const Dump& got, const std::vector<PxField>& fields,
                        const char* expected_name, const char* got_name) {
  std::ostringstream s;
  int shown = 0;
  if (expected.size() != got.size())
    s << expected.size() << " records from " << expected_name << ", " << got.size() << " from " << got_name << "\n";
  for (size_t r = 0; r < std::min(expected.size(), got.size()) && shown < 12; ++r) {
    if (expected[r].size() != got[r].size()) {
      s << "record " << r + 1 << ": " << expected[r].size() << " fields from " << expected_name << ", "
        << got[r].size() << " from " << got_name << "\n";
      ++shown;
      continue;
    }
    for (size_t i = 0; i < expected[r].size() && shown < 12; ++i) {
      if (expected[r][i] == got[r][i]) continue;
      s << "record " << r + 1 << ", field " << (i < fields.size() ? fields[i].name : std::to_string(i + 1))
        << ": " << expected_name << " [" << Clip(expected[r][i]) << "] " << got_name << " [" << Clip(got[r][i])
        << "]\n";
      ++shown;
    }
  }
  return s.str();
}

// Our reading of a table: `vexo-table dump`. `password` "*" stands for a
// table whose password is not known here: the engine reads it with the key
// in its header (the tool will not) into the same text form.
RunResult DumpWithVexo(const fs::path& db, const std::string& password = {}) {
  if (password == "*") {
    RunResult r;
    try {
      vexo::engine::OpenOptions options = vexo::engine::testing::Opening();
      options.ignore_password = true;
      options.lock = false;
      auto table = vexo::engine::Table::Open(db.string(), options);
      for (uint32_t i = 0; i < table->RecordCount(); ++i) {
        r.out += vexo::engine::FormatRecord(table->info().fields, table->ReadRecord(i)) + "\n";
      }
      r.exit_code = 0;
    } catch (const std::exception& e) {
      r.err = e.what();
    }
    return r;
  }
  std::vector<std::string> args = {kVexoTable, "dump", db.string()};
  if (!password.empty()) {
    args.push_back("--password");
    args.push_back(password);
  }
  return RunProgram(args);
}

// How our engine's open of a table ends: Ok or the status it failed with.
vexo::engine::Status OpenStatus(const fs::path& db, const std::string& password) {
  vexo::engine::OpenOptions options = vexo::engine::testing::Opening();
  options.password = password;
  options.lock = false;
  try {
    vexo::engine::Table::Open(db.string(), options);
    return vexo::engine::Status::Ok;
  } catch (const vexo::engine::EngineError& e) {
    return e.status();
  }
}

// ---------------------------------------------------------------------------
// The samples

std::vector<std::string> SampleTables() {
  std::vector<std::string> tables;
  for (const auto& e : fs::recursive_directory_iterator(kSamples))
    if (e.is_regular_file() && Lower(e.path().extension().string()) == ".db")
      tables.push_back(fs::relative(e.path(), kSamples).generic_string());
  std::sort(tables.begin(), tables.end());
  return tables;
}

bool IsEncryptedSample(const std::string& sample) { return sample.rfind("encrypt/", 0) == 0; }

std::string TestName(const std::string& s) {
  std::string n;
  for (char c : s) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n;
}

class SampleTable : public ::testing::TestWithParam<std::string> {};

TEST_P(SampleTable, DumpEqualsPxlibs) {
  const std::string sample = GetParam();
  TempDir dir;
  const fs::path db = CopyTable(kSamples / sample, dir.path());
  PxView px = ReadWithPxlib(db, [&](const PxField& f) { return SampleFlawOf(sample, f.name); });
  ASSERT_TRUE(px.error.empty()) << px.error;
  ASSERT_EQ(px.records.size(), static_cast<size_t>(px.header.Fact("records")));

  // The encrypted samples' password is not known here: they need it, and
  // are decoded with the key in their header instead (as pxlib does).
  const bool encrypted = IsEncryptedSample(sample);
  EXPECT_EQ(px.header.facts["encryption"] != "00000000", encrypted);
  if (encrypted) {
    EXPECT_EQ(OpenStatus(db, ""), vexo::engine::Status::BadPassword);
    EXPECT_FALSE(DumpWithVexo(db).ok());
  }
  RunResult ours = DumpWithVexo(db, encrypted ? "*" : "");
  ASSERT_TRUE(ours.ok()) << "vexo-table dump " << sample << ": " << ours.Describe();
  const Dump got = ParseDump(ours.out);
  EXPECT_TRUE(got == px.records) << sample << "\n" << Differences(px.records, got, px.header.fields, "pxlib", "ours");
}

// The header as our engine reads it equals pxlib's reading.
TEST_P(SampleTable, HeaderEqualsPxlibs) {
  const std::string sample = GetParam();
  TempDir dir;
  const fs::path db = CopyTable(kSamples / sample, dir.path());
  PxHeader px = ReadPxHeader(db);
  vexo::engine::OpenOptions options = vexo::engine::testing::Opening();
  options.lock = false;
  options.ignore_password = IsEncryptedSample(sample);
  std::unique_ptr<vexo::engine::Table> table;
  try {
    table = vexo::engine::Table::Open(db.string(), options);
  } catch (const std::exception& e) {
    FAIL() << "engine could not open " << sample << ": " << e.what();
  }
  const auto& info = table->info();
  EXPECT_EQ(info.encrypted, px.facts["encryption"] != "00000000");
  EXPECT_EQ(info.level, px.Fact("level"));
  EXPECT_EQ(static_cast<int>(info.file_type), px.Fact("filetype"));
  EXPECT_EQ(info.block_size_kb, px.Fact("blocksize"));
  EXPECT_EQ(info.record_size, px.Fact("recordsize"));
  EXPECT_EQ(info.header_size, px.Fact("headersize"));
  EXPECT_EQ(static_cast<int>(info.record_count), px.Fact("records"));
  EXPECT_EQ(static_cast<int>(table->RecordCount()), px.Fact("records"));
  EXPECT_EQ(info.key_field_count, px.Fact("keyfields"));
  EXPECT_EQ(static_cast<int>(info.auto_increment), px.Fact("autoinc"));
  EXPECT_EQ(static_cast<int>(info.sort_order_id), px.Fact("sortorder"));
  // Level 3 headers have no code page; pxlib says 0 there.
  if (info.level >= 4) {
    EXPECT_EQ(info.code_page, px.Fact("codepage"));
  }
  ASSERT_EQ(info.fields.size(), px.fields.size());
  for (size_t i = 0; i < px.fields.size(); ++i) {
    EXPECT_EQ(EscapeText(info.fields[i].name), px.fields[i].name) << "field " << i + 1;
    EXPECT_EQ(static_cast<int>(info.fields[i].type), px.fields[i].type) << px.fields[i].name;
    EXPECT_EQ(info.fields[i].size, px.fields[i].size) << px.fields[i].name;
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, SampleTable, ::testing::ValuesIn(SampleTables()),
                         [](const auto& info) { return TestName(info.param); });

// Every named flaw still names a field of its sample, so that the list
// stays true as the samples change.
TEST(SampleFlaws, NameRealFields) {
  for (const auto& f : kSampleFlaws) {
    const PxHeader h = ReadPxHeader(kSamples / f.sample);
    const bool found = std::any_of(h.fields.begin(), h.fields.end(), [&](const PxField& p) { return p.name == f.field; });
    EXPECT_TRUE(found) << f.sample << " has no field " << f.field;
  }
}

// The BCD decoder that stands in for pxlib agrees with pxlib where pxlib
// reads BCD right (a scale between 1 and 31, digits only).
TEST(SampleFlaws, BcdDecoderAgreesWithPxlib) {
  const fs::path db = kSamples / "fields/bcd.db";
  const Dump values = ParseDump(RunProgram({kPxdump, db.string()}).out);
  const Dump raw = ParseDump(RunProgram({kPxdump, "--raw", db.string()}).out);
  ASSERT_EQ(values.size(), 3u);
  ASSERT_EQ(raw.size(), values.size());
  for (size_t r = 0; r < values.size(); ++r) EXPECT_EQ(DecodeBcd(raw[r][0], 2), values[r][0]) << "record " << r + 1;
}

// ---------------------------------------------------------------------------
// Tables our engine writes, read by pxlib

// One value and its canonical text, written independently of the engine.
struct Cell {
  Value value;
  std::string text;
};

Cell NullCell() { return {Value::Null(), std::string(kNull)}; }
Cell AlphaCell(std::string s) { return {Value::Bytes(s), EscapeText(s)}; }
Cell BlobCell(std::string s, bool text) { return {Value::Bytes(s), text ? EscapeText(s) : Hex(s)}; }
Cell IntCell(int64_t v) { return {Value::Int(v), std::to_string(v)}; }
Cell DoubleCell(double v) { return {Value::Double(v), FormatDouble(v)}; }
Cell BoolCell(bool v) { return {Value::Bool(v), v ? "true" : "false"}; }
Cell DateCell(int y, int m, int d) { return {Value::DateDays(DayNumberFromCivil(y, m, d)), FormatDate(y, m, d)}; }
Cell TimeCell(int64_t ms) { return {Value::TimeMs(ms), FormatTime(ms)}; }
Cell StampCell(int y, int m, int d, int64_t ms) {
  const double stored = static_cast<double>(DayNumberFromCivil(y, m, d)) * 86400000.0 + static_cast<double>(ms);
  return {Value::TimestampMs(stored), FormatDate(y, m, d) + " " + FormatTime(ms)};
}
Cell BcdCell(std::string decimal) { return {Value::Bcd(decimal), decimal}; }

// Memo text: line ends, tabs, backslashes and Windows-1252 letters among
// ordinary words.
std::string MemoText(size_t n, int seed) {
  static const char* kPieces[] = {"Paradox ", "memo\r\n", "\xe7\xe3o ", "tab\there ", "back\\slash ",
                                  "\xc9t\xe9 ", "line\n", "\xfc\xdf ", "12345 "};
  std::string s;
  for (size_t i = static_cast<size_t>(seed); s.size() < n; ++i) s += kPieces[i % 9];
  s.resize(n);
  return s;
}

std::string BinaryBytes(size_t n, int seed) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>((i * 13 + static_cast<size_t>(seed)) & 0xFF);
  return s;
}

struct Column {
  FieldDef def;
  int min_level;
  Cell (*make)(int row);
};

constexpr int kRows = 30;
constexpr int kNullRow = 2;  // every field but the autoincrement is null there

const Column kColumns[] = {
    {{"Name", FieldType::Alpha, 20}, 3,
     [](int row) {
       switch (row) {
         case 0: return AlphaCell("A\xe7\xe3o \xe9 \xfc\xdf \x80");
         case 1: return AlphaCell("tab\tx back\\ \r\n");
         case 3: return AlphaCell("ABCDEFGHIJKLMNOPQRST");
         default: return AlphaCell("row " + std::to_string(row) + " \xe9");
       }
     }},
    {{"Ratio", FieldType::Number, 8}, 3,
     [](int row) {
       switch (row) {
         case 0: return DoubleCell(0.1);
         case 1: return DoubleCell(-2.5e-300);
         case 3: return DoubleCell(1e300);
         case 4: return DoubleCell(0);
         default: return DoubleCell(row * 1.25 - 7);
       }
     }},
    {{"Price", FieldType::Money, 8}, 3,
     [](int row) { return DoubleCell(row == 1 ? -0.01 : row * 1234.56); }},
    {{"Born", FieldType::Date, 4}, 3,
     [](int row) {
       switch (row) {
         case 0: return DateCell(1996, 2, 29);
         case 1: return DateCell(1, 1, 1);
         case 3: return DateCell(9999, 12, 31);
         default: return DateCell(2000 + row, 1 + row % 12, 1 + row % 28);
       }
     }},
    {{"Count", FieldType::Short, 2}, 3,
     [](int row) { return IntCell(row == 0 ? 32767 : row == 1 ? -32767 : row * 100 - 500); }},
    {{"Notes", FieldType::Memo, 20}, 4,
     [](int row) {
       switch (row) {
         case 0: return BlobCell("short", true);
         case 1: return BlobCell(MemoText(5000, 1), true);
         case 3: return BlobCell(MemoText(70000, 3), true);
         default: return BlobCell(MemoText(1 + static_cast<size_t>(row * 53 % 900), row), true);
       }
     }},
    {{"Styled", FieldType::FmtMemo, 15}, 4,
     [](int row) { return BlobCell(MemoText(row % 3 == 0 ? 3000 + static_cast<size_t>(row) : 40 + static_cast<size_t>(row), row), true); }},
    {{"Data", FieldType::Binary, 10}, 4,
     [](int row) { return BlobCell(BinaryBytes(row == 1 ? 20000 : 1 + static_cast<size_t>(row * 97 % 600), row), false); }},
    {{"Object", FieldType::Ole, 12}, 4,
     [](int row) { return BlobCell(BinaryBytes(200 + static_cast<size_t>(row), row + 1), false); }},
    {{"Picture", FieldType::Graphic, 10}, 4,
     [](int row) { return BlobCell("BM" + BinaryBytes(row == 0 ? 10000 : 300 + static_cast<size_t>(row * 41), row), false); }},
    {{"Big", FieldType::Long, 4}, 5,
     [](int row) { return IntCell(row == 0 ? 2147483647 : row == 1 ? -2147483647 : row == 3 ? 0 : row * 100003 - 5); }},
    {{"Active", FieldType::Logical, 1}, 5, [](int row) { return BoolCell(row % 2 == 0); }},
    {{"At", FieldType::Time, 4}, 5,
     [](int row) { return TimeCell(row == 0 ? 0 : row == 1 ? 86399999 : row * 2800001); }},
    {{"Stamp", FieldType::Timestamp, 8}, 5,
     [](int row) {
       return row == 0 ? StampCell(1, 1, 1, 0) : StampCell(1990 + row, 1 + row % 12, 1 + row % 27, row * 2345678);
     }},
    {{"Amount", FieldType::Bcd, 2}, 5,
     [](int row) {
       switch (row) {
         case 0: return BcdCell("123.45");
         case 1: return BcdCell("-987.65");
         case 3: return BcdCell("999999999999999999999999999999.99");
         case 4: return BcdCell("0.00");
         default: return BcdCell(std::to_string(row * 7) + "." + std::to_string(10 + row));
       }
     }},
    {{"Whole", FieldType::Bcd, 0}, 5,
     [](int row) { return BcdCell(row == 1 ? "-42" : std::to_string(row * 11)); }},
    {{"Raw", FieldType::Bytes, 8}, 5,
     [](int row) { return BlobCell("\x01\x00\xff"s + BinaryBytes(5, row), false); }},
};

// AutoInc last, so that a null row still has it (Paradox always fills it).
const Column kAutoInc = {{"Seq", FieldType::AutoInc, 4}, 5, [](int row) { return IntCell(row + 1); }};

struct Generated {
  vexo::engine::TableSpec design;
  std::vector<Record> records;
  Dump expected;
};

Generated MakeTable(int level, int block_kb, bool with_blobs = true) {
  Generated g;
  g.design.level = level;
  g.design.block_size_kb = block_kb;
  g.design.code_page = 1252;
  std::vector<const Column*> cols;
  for (const auto& c : kColumns)
    if (level >= c.min_level && (with_blobs || !vexo::engine::IsBlob(c.def.type))) cols.push_back(&c);
  if (level >= kAutoInc.min_level) cols.push_back(&kAutoInc);
  for (const Column* c : cols) g.design.fields.push_back(c->def);
  for (int row = 0; row < kRows; ++row) {
    Record rec;
    std::vector<std::string> texts;
    for (const Column* c : cols) {
      Cell cell = row == kNullRow && c != &kAutoInc ? NullCell() : c->make(row);
      rec.push_back(cell.value);
      texts.push_back(cell.text);
    }
    g.records.push_back(std::move(rec));
    g.expected.push_back(std::move(texts));
  }
  return g;
}

void WriteWithEngine(const fs::path& db, const Generated& g) {
  auto table = vexo::engine::Table::Create(db.string(), g.design, vexo::engine::testing::Opening());
  for (const auto& rec : g.records) table->Append(rec);
  table->Flush();
}

struct LevelBlock {
  int level;
  int block_kb;
};

void PrintTo(const LevelBlock& p, std::ostream* os) { *os << "level " << p.level << ", " << p.block_kb << " KB blocks"; }

class EngineWritesPxlibReads : public ::testing::TestWithParam<LevelBlock> {};

TEST_P(EngineWritesPxlibReads, SameValues) {
  const auto [level, block_kb] = GetParam();
  TempDir dir;
  const fs::path db = dir / "ROUND.DB";
  const Generated g = MakeTable(level, block_kb);
  try {
    WriteWithEngine(db, g);
  } catch (const std::exception& e) {
    FAIL() << "engine could not write the table: " << e.what();
  }
  PxView px = ReadWithPxlib(db, FlawOfType);
  ASSERT_TRUE(px.error.empty()) << px.error;
  EXPECT_EQ(px.header.Fact("level"), level);
  EXPECT_EQ(px.header.Fact("blocksize"), block_kb);
  EXPECT_EQ(px.header.Fact("records"), kRows);
  ASSERT_EQ(px.header.fields.size(), g.design.fields.size());
  for (size_t i = 0; i < g.design.fields.size(); ++i) {
    EXPECT_EQ(px.header.fields[i].name, g.design.fields[i].name);
    EXPECT_EQ(px.header.fields[i].type, static_cast<int>(g.design.fields[i].type)) << g.design.fields[i].name;
    EXPECT_EQ(px.header.fields[i].size, g.design.fields[i].size) << g.design.fields[i].name;
  }
  EXPECT_TRUE(px.records == g.expected) << Differences(g.expected, px.records, px.header.fields, "written", "pxlib");

  // And our own reading of it, for good measure.
  RunResult ours = DumpWithVexo(db);
  ASSERT_TRUE(ours.ok()) << ours.Describe();
  const Dump got = ParseDump(ours.out);
  EXPECT_TRUE(got == g.expected) << Differences(g.expected, got, px.header.fields, "written", "ours");
}

INSTANTIATE_TEST_SUITE_P(LevelsAndBlocks, EngineWritesPxlibReads,
                         ::testing::Values(LevelBlock{3, 1}, LevelBlock{3, 2}, LevelBlock{3, 4},
                                           LevelBlock{4, 1}, LevelBlock{4, 2}, LevelBlock{4, 4},
                                           LevelBlock{5, 2}, LevelBlock{5, 16}, LevelBlock{5, 32},
                                           LevelBlock{7, 1}, LevelBlock{7, 2}, LevelBlock{7, 4},
                                           LevelBlock{7, 8}, LevelBlock{7, 16}, LevelBlock{7, 32}),
                         [](const auto& info) {
                           return "Level" + std::to_string(info.param.level) + "_" +
                                  std::to_string(info.param.block_kb) + "K";
                         });

// ---------------------------------------------------------------------------
// Tables our engine restructures, read by pxlib: every field of every type a
// level holds keeps its values when a field is added before and after them.

class EngineRestructuresPxlibReads : public ::testing::TestWithParam<int> {};

TEST_P(EngineRestructuresPxlibReads, EveryFieldKeepsItsValuesThroughAddedFields) {
  const int level = GetParam();
  TempDir dir;
  const fs::path db = dir / "GROWN.DB";
  const Generated g = MakeTable(level, 2);
  try {
    WriteWithEngine(db, g);
    vexo::engine::OpenOptions options = vexo::engine::testing::Opening();
    options.lock_mode = vexo::platform::FileLock::Mode::Exclusive;
    auto table = vexo::engine::Table::Open(db.string(), options);
    vexo::engine::RestructurePlan plan;
    plan.fields.push_back({{"Added", FieldType::Alpha, 10}, 0});
    for (size_t i = 0; i < g.design.fields.size(); ++i) plan.fields.push_back({g.design.fields[i], static_cast<int>(i + 1)});
    plan.fields.push_back({{"Last", FieldType::Short, 2}, 0});
    vexo::engine::RestructureTable(*table, plan, vexo::engine::testing::RealOptions());
    table->Close();
  } catch (const std::exception& e) {
    FAIL() << "engine could not write or restructure the table: " << e.what();
  }
  Dump expected = g.expected;
  for (auto& row : expected) {
    row.insert(row.begin(), std::string(kNull));
    row.push_back(std::string(kNull));
  }
  PxView px = ReadWithPxlib(db, FlawOfType);
  ASSERT_TRUE(px.error.empty()) << px.error;
  EXPECT_EQ(px.header.Fact("level"), level);
  EXPECT_EQ(px.header.Fact("records"), kRows);
  ASSERT_EQ(px.header.fields.size(), g.design.fields.size() + 2);
  EXPECT_EQ(px.header.fields.front().name, "Added");
  EXPECT_EQ(px.header.fields.back().name, "Last");
  EXPECT_TRUE(px.records == expected) << Differences(expected, px.records, px.header.fields, "restructured", "pxlib");
}

INSTANTIATE_TEST_SUITE_P(Levels, EngineRestructuresPxlibReads, ::testing::Values(3, 4, 5, 7),
                         [](const auto& info) { return "Level" + std::to_string(info.param); });

// ---------------------------------------------------------------------------
// A table keyed and given a case-insensitive composite index by our engine
// (its records put in key order, its index text upper-cased), read by pxlib
// with the values written: the shape of the application's tables, two Long
// and two Alpha fields in the index, lower-case and accented letters.

TEST(EngineIndexesPxlibReads, SameValuesInKeyOrder) {
  TempDir dir;
  const fs::path db = dir / "KEYED.DB";
  vexo::engine::TableSpec design;
  design.level = 5;
  design.sort_order = "DBWINUS0";
  design.fields = {{"Id", FieldType::Long, 4}, {"Part", FieldType::Long, 4}, {"Bin", FieldType::Long, 4},
                   {"Ref", FieldType::Alpha, 24}, {"Note", FieldType::Alpha, 12}};
  constexpr int kKeyed = 700;
  std::map<int, std::vector<std::string>> by_id;
  try {
    auto table = vexo::engine::Table::Create(db.string(), design, vexo::engine::testing::Opening());
    for (int id = kKeyed; id >= 1; --id) {
      const std::vector<Cell> cells = {IntCell(id), IntCell(id % 7), IntCell(id % 3),
                                       AlphaCell("50,0l-7,2x" + std::to_string(id) + "/229"),
                                       AlphaCell(id % 2 ? "a\xe7\xe3o \xe9t\xe9" : "M\xfc\xdfig \xff")};
      Record rec;
      for (const Cell& c : cells) {
        rec.push_back(c.value);
        by_id[id].push_back(c.text);
      }
      table->Append(rec);
    }
    table->Close();
    vexo::engine::OpenOptions options = vexo::engine::testing::Opening();
    options.lock_mode = vexo::platform::FileLock::Mode::Exclusive;
    auto keyed = vexo::engine::Table::Open(db.string(), options);
    vexo::engine::IndexDef key;
    key.primary = key.unique = true;
    key.fields = {1};
    vexo::engine::AddIndex(*keyed, key, vexo::engine::testing::RealOptions());
    vexo::engine::IndexDef ci;
    ci.name = "PartBinRef";
    ci.fields = {2, 3, 4, 5};
    ci.case_insensitive = true;
    vexo::engine::AddIndex(*keyed, ci, vexo::engine::testing::RealOptions());
    keyed->Close();
  } catch (const std::exception& e) {
    FAIL() << "engine could not write or index the table: " << e.what();
  }
  ASSERT_TRUE(fs::exists(dir / "KEYED.PX") && fs::exists(dir / "KEYED.XG0") && fs::exists(dir / "KEYED.YG0"));
  const std::string xg = ReadFile(dir / "KEYED.XG0");
  for (const char* upper : {"50,0L-7,2X700/229", "A\xc7\xc3O \xc9T\xc9", "M\xdc\xdfIG \x9f"}) {
    EXPECT_NE(xg.find(upper), std::string::npos) << upper;
  }
  EXPECT_EQ(xg.find("50,0l-7,2x"), std::string::npos);
  Dump expected;
  for (const auto& [id, texts] : by_id) expected.push_back(texts);
  PxView px = ReadWithPxlib(db, FlawOfType);
  ASSERT_TRUE(px.error.empty()) << px.error;
  EXPECT_EQ(px.header.Fact("records"), kKeyed);
  EXPECT_TRUE(px.records == expected) << Differences(expected, px.records, px.header.fields, "written", "pxlib");
  RunResult ours = DumpWithVexo(db);
  ASSERT_TRUE(ours.ok()) << ours.Describe();
  EXPECT_TRUE(ParseDump(ours.out) == expected);
  RunResult verified = RunProgram({kVexoTable, "verify", db.string()});
  EXPECT_TRUE(verified.ok()) << verified.Describe() << verified.out;
}

// A header whose counts lie misleads another reader that trusts them;
// verify names it and repair writes the counts right, so that pxlib reads
// every record again.
TEST(HeaderCounts, RepairWritesThemRightForOtherReaders) {
  struct Lie {
    const char* what;
    size_t offset;  // of a 16-bit count in the .DB header
    uint16_t value;
    const char* says;
  };
  const Lie lies[] = {
      {"blocks in the file", 0x0C, 1, "the header counts 1 block in the file, the file holds 8"},
      {"blocks in use", 0x0A, 3, "the header counts 3 blocks in use, the chain holds 8"},
  };
  for (const Lie& lie : lies) {
    SCOPED_TRACE(lie.what);
    TempDir dir;
    const fs::path db = CopyTable(kSamples / "db/ORDERS.DB", dir.path());
    const Dump sound = ParseDump(DumpWithVexo(db).out);
    ASSERT_EQ(sound.size(), 224u);
    {
      std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(lie.offset));
      const char bytes[2] = {static_cast<char>(lie.value & 0xFF), static_cast<char>(lie.value >> 8)};
      f.write(bytes, 2);
    }
    RunResult verified = RunProgram({kVexoTable, "verify", db.string()});
    EXPECT_EQ(verified.exit_code, 1) << verified.Describe();
    EXPECT_NE(verified.out.find(lie.says), std::string::npos) << verified.out;
    RunResult repaired = RunProgram({kVexoTable, "repair", db.string()});
    ASSERT_TRUE(repaired.ok()) << repaired.Describe() << repaired.out;
    PxView px = ReadWithPxlib(db, FlawOfType);
    ASSERT_TRUE(px.error.empty()) << px.error;
    EXPECT_TRUE(px.records == sound) << Differences(sound, px.records, px.header.fields, "sound", "pxlib");
    EXPECT_TRUE(RunProgram({kVexoTable, "verify", db.string()}).ok());
  }
}

// Records holding a value no reader takes (a NaN amount, a date past 9999)
// go to the problems table beside the repaired one; pxlib reads both, the
// repaired table as we do, the problems table with every value but the bad
// ones as we read them.
TEST(ProblemsTable, PxlibReadsItBesideTheRepairedTable) {
  TempDir dir;
  const fs::path db = CopyTable(kSamples / "db/ORDERS.DB", dir.path());
  const Dump sound = ParseDump(DumpWithVexo(db).out);
  ASSERT_EQ(sound.size(), 224u);
  // ORDERS.DB: 28 records of 71 bytes in each 2 KB block behind a 2 KB
  // header, in key order; "Sale Date" at byte 16 of a record, "Total
  // Invoice" at byte 31.
  struct Plant {
    size_t record, field, offset;
    std::string bytes;
  };
  const Plant plants[] = {{30, 5, 31, "\xff\xf8\x00\x00\x00\x00\x00\x00"s}, {100, 2, 16, "\xff\xff\xff\xff"s}};
  {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    for (const Plant& p : plants) {
      f.seekp(static_cast<std::streamoff>(2048 + p.record / 28 * 2048 + 6 + p.record % 28 * 71 + p.offset));
      f.write(p.bytes.data(), static_cast<std::streamsize>(p.bytes.size()));
    }
  }
  RunResult repaired = RunProgram({kVexoTable, "repair", db.string()});
  ASSERT_TRUE(repaired.ok()) << repaired.Describe() << repaired.out;
  Dump rest = sound;
  rest.erase(rest.begin() + 100);
  rest.erase(rest.begin() + 30);
  PxView px = ReadWithPxlib(db, FlawOfType);
  ASSERT_TRUE(px.error.empty()) << px.error;
  EXPECT_TRUE(px.records == rest) << Differences(rest, px.records, px.header.fields, "ours", "pxlib");

  const fs::path problems = fs::path(dir.path()) / "ORDERS.problems.DB";
  PxView bad = ReadWithPxlib(problems, FlawOfType);
  ASSERT_TRUE(bad.error.empty()) << bad.error;
  ASSERT_EQ(bad.records.size(), 2u);
  EXPECT_EQ(bad.header.fields.size(), px.header.fields.size());
  for (size_t k = 0; k < 2; ++k) {
    const Plant& p = plants[k];
    ASSERT_EQ(bad.records[k].size(), sound[p.record].size());
    for (size_t i = 0; i < sound[p.record].size(); ++i) {
      if (i != p.field) {
        EXPECT_EQ(bad.records[k][i], sound[p.record][i]) << "record " << p.record << ", field " << i;
      }
    }
  }
  EXPECT_TRUE(RunProgram({kVexoTable, "verify", db.string()}).ok());
}

// ---------------------------------------------------------------------------
// Tables pxlib writes, read by our engine

struct PxcreateCase {
  const char* name;
  std::vector<std::string> args;  // after CASE OUT.db
};

void PrintTo(const PxcreateCase& c, std::ostream* os) {
  *os << "pxcreate " << c.name;
  for (const auto& a : c.args) *os << " " << a;
}

class PxlibWritesEngineReads : public ::testing::TestWithParam<PxcreateCase> {};

TEST_P(PxlibWritesEngineReads, SameValues) {
  const PxcreateCase& c = GetParam();
  TempDir dir;
  const fs::path db = dir / "PXMADE.db";
  std::vector<std::string> args = {kPxcreate, c.name, db.string()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  RunResult made = RunProgram(args);
  ASSERT_TRUE(made.ok()) << "pxcreate: " << made.Describe();
  const Dump expected = ParseDump(made.out);
  ASSERT_FALSE(expected.empty());

  RunResult ours = DumpWithVexo(db);
  ASSERT_TRUE(ours.ok()) << "vexo-table dump: " << ours.Describe();
  const Dump got = ParseDump(ours.out);
  EXPECT_TRUE(got == expected) << Differences(expected, got, ReadPxHeader(db).fields, "pxlib wrote", "ours");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PxlibWritesEngineReads,
    ::testing::Values(PxcreateCase{"types", {}}, PxcreateCase{"types", {"--level", "5"}},
                      PxcreateCase{"types", {"--block-kb", "1"}}, PxcreateCase{"many", {}},
                      PxcreateCase{"many", {"--level", "5", "--block-kb", "32"}},
                      PxcreateCase{"plain", {"--block-kb", "2"}}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (const auto& a : info.param.args) n += "_" + TestName(a);
      return TestName(n);
    });

// ---------------------------------------------------------------------------
// Encryption

// The encrypted samples (encrypt/) are compared with pxlib's values by
// SampleTable above, decoded with the key in their header.

// pxlib reads a table we encrypt, memos included, with the key in its header.
TEST(Encryption, PxlibReadsTablesWeEncrypt) {
  for (int level : {4, 7}) {
    SCOPED_TRACE("level " + std::to_string(level));
    TempDir dir;
    const fs::path db = dir / "SECRET.DB";
    Generated g = MakeTable(level, 2);
    g.design.password = "Tamber9573";
    ASSERT_NO_THROW(WriteWithEngine(db, g));
    PxView px = ReadWithPxlib(db, FlawOfType);
    ASSERT_TRUE(px.error.empty()) << px.error;
    EXPECT_NE(px.header.facts["encryption"], "00000000");
    EXPECT_TRUE(px.records == g.expected) << Differences(g.expected, px.records, px.header.fields, "written", "pxlib");

    // Only the password opens it for us.
    EXPECT_EQ(OpenStatus(db, ""), vexo::engine::Status::BadPassword);
    EXPECT_EQ(OpenStatus(db, "Tamber9572"), vexo::engine::Status::BadPassword);
    EXPECT_FALSE(DumpWithVexo(db).ok());
    RunResult ours = DumpWithVexo(db, "Tamber9573");
    ASSERT_TRUE(ours.ok()) << ours.Describe();
    EXPECT_TRUE(ParseDump(ours.out) == g.expected);
  }
}

// We read a table pxlib encrypts, with its password only.
TEST(Encryption, WeReadTablesPxlibEncrypts) {
  for (const char* level : {"5", "7"}) {
    SCOPED_TRACE(std::string("level ") + level);
    TempDir dir;
    const fs::path db = dir / "PXSECRET.db";
    RunResult made = RunProgram({kPxcreate, "plain", db.string(), "--level", level, "--password", "open sesame"});
    ASSERT_TRUE(made.ok()) << made.Describe();
    EXPECT_EQ(OpenStatus(db, ""), vexo::engine::Status::BadPassword);
    EXPECT_EQ(OpenStatus(db, "open sesam"), vexo::engine::Status::BadPassword);
    EXPECT_FALSE(DumpWithVexo(db).ok());
    RunResult ours = DumpWithVexo(db, "open sesame");
    ASSERT_TRUE(ours.ok()) << ours.Describe();
    EXPECT_TRUE(ParseDump(ours.out) == ParseDump(made.out))
        << Differences(ParseDump(made.out), ParseDump(ours.out), ReadPxHeader(db).fields, "pxlib wrote", "ours");
  }
}

}  // namespace
