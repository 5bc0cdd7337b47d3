// pxcreate: writes a table with pxlib, so that our engine's reading of a
// table made by another writer can be checked.
//
//   pxcreate CASE OUT.db [--level 5|7] [--block-kb N] [--password P]
//
// CASE is one of:
//   types  every field type pxlib writes, with nulls, negatives, extremes,
//          Windows-1252 text and memos kept in the record, in a sub-allocated
//          block and in blocks of their own (writes OUT.mb beside OUT.db);
//   many   1000 records over many data blocks, each with a memo;
//   plain  the non-blob types only (pxlib writes the .MB unencrypted, so
//          this is the case to use with --password).
// It prints the canonical dump lines of what it wrote on standard output.
//
// pxlib writes level 7 tables (file version byte 0x0C); --level 5 makes it
// write version 0x0B instead. pxlib leaves the last block of the .MB short
// (the file ends where the last blob does); pxcreate pads it to the 4 KB
// that Paradox's blocks have. Graphic fields are left out: pxlib writes them
// with the 9-byte blob header of the other blob types, not the one a
// graphic has, so the result is not a Paradox graphic.
// Exit status: 0 done, 1 usage or failure.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <paradox.h>
}

#include "tests/oracle/canonical.h"

namespace {

using namespace vexo::oracle;
using namespace std::string_literals;

bool g_failed = false;

void ErrorHandler(pxdoc_t*, int level, const char* msg, void*) {
  std::fprintf(stderr, "pxlib%s: %s\n", level == PX_Warning ? " warning" : "", msg);
  if (level != PX_Warning) g_failed = true;
}

struct Field {
  const char* name;
  int type;
  int len;     // bytes in the record
  int scale;   // BCD only
};

// A value to write: nullopt is a null. Numbers are kept as text so that the
// same literal gives both the stored value and the expected dump text.
struct Cell {
  std::optional<std::string> text;  // alpha, memo, bytes, blobs: the bytes
  double number = 0;                // number, money, timestamp (ms)
  long integer = 0;                 // short, long, autoinc, date (days), time (ms), logical
};

Cell Null() { return {}; }
Cell Text(std::string s) { Cell c; c.text = std::move(s); return c; }
Cell Int(long v) { Cell c; c.text = ""; c.integer = v; return c; }
Cell Num(double v) { Cell c; c.text = ""; c.number = v; return c; }
Cell Date(int y, int m, int d) { return Int(static_cast<long>(DayNumberFromCivil(y, m, d))); }
Cell Time(int h, int mi, int s, int ms) { return Int(((h * 60L + mi) * 60L + s) * 1000L + ms); }
Cell Stamp(int y, int m, int d, int h, int mi, int s, int ms) {
  return Num(static_cast<double>(DayNumberFromCivil(y, m, d)) * 86400000.0 +
             static_cast<double>(((h * 60L + mi) * 60L + s) * 1000L + ms));
}

std::string Expected(const Field& f, const Cell& c) {
  if (!c.text) return std::string(kNull);
  switch (f.type) {
    case pxfAlpha:
    case pxfMemoBLOb:
    case pxfFmtMemoBLOb: return EscapeText(*c.text);
    case pxfBytes: {
      std::string bytes = *c.text;
      bytes.resize(static_cast<size_t>(f.len), '\0');
      return Hex(bytes);
    }
    case pxfBLOb:
    case pxfOLE: return Hex(*c.text);
    case pxfDate: return FormatDayNumber(c.integer);
    case pxfShort:
    case pxfLong:
    case pxfAutoInc: return std::to_string(c.integer);
    case pxfCurrency:
    case pxfNumber: return FormatDouble(c.number);
    case pxfLogical: return c.integer ? "true" : "false";
    case pxfTime: return FormatTime(c.integer);
    case pxfTimestamp: return FormatTimestampMs(c.number);
    case pxfBCD: return *c.text;
  }
  return "?";
}

bool Put(pxdoc_t* doc, const Field& f, const Cell& c, char* data) {
  if (!c.text) {
    std::memset(data, 0, static_cast<size_t>(f.len));
    return true;
  }
  switch (f.type) {
    case pxfAlpha: PX_put_data_alpha(doc, data, f.len, const_cast<char*>(c.text->c_str())); break;
    case pxfBytes: {
      std::string bytes = *c.text;
      bytes.resize(static_cast<size_t>(f.len), '\0');
      PX_put_data_bytes(doc, data, f.len, bytes.data());
      break;
    }
    case pxfDate:
    case pxfLong:
    case pxfAutoInc:
    case pxfTime: PX_put_data_long(doc, data, 4, static_cast<int>(c.integer)); break;
    case pxfShort: PX_put_data_short(doc, data, 2, static_cast<short>(c.integer)); break;
    case pxfLogical: PX_put_data_byte(doc, data, 1, static_cast<char>(c.integer)); break;
    case pxfCurrency:
    case pxfNumber:
    case pxfTimestamp: PX_put_data_double(doc, data, 8, c.number); break;
    case pxfBCD: PX_put_data_bcd(doc, data, f.scale, const_cast<char*>(c.text->c_str())); break;
    case pxfMemoBLOb:
    case pxfFmtMemoBLOb:
    case pxfBLOb:
    case pxfOLE: {
      std::string bytes = *c.text;
      return PX_put_data_blob(doc, data, f.len, bytes.data(), static_cast<int>(bytes.size())) == 0;
    }
    default: return false;
  }
  return true;
}

// Memo text of `n` bytes with line ends, tabs, backslashes and
// Windows-1252 letters among ordinary words.
std::string LongText(size_t n, int seed) {
  static const char* kPieces[] = {"Paradox ", "memo\r\n", "\xe7\xe3o ", "tab\there ", "back\\slash ",
                                  "\xc9t\xe9 ", "line\n", "\xfc\xdf ", "12345 "};
  std::string s;
  for (size_t i = static_cast<size_t>(seed); s.size() < n; ++i) s += kPieces[i % 9];
  s.resize(n);
  return s;
}

std::string AllBytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>((i * 7 + 1) & 0xFF);
  return s;
}

struct Case {
  std::vector<Field> fields;
  std::vector<std::vector<Cell>> records;
  bool blobs = false;
};

Case Plain() {
  Case c;
  c.fields = {{"Name", pxfAlpha, 24, 0},    {"Born", pxfDate, 4, 0},      {"Count", pxfShort, 2, 0},
              {"Big", pxfLong, 4, 0},       {"Price", pxfCurrency, 8, 0}, {"Ratio", pxfNumber, 8, 0},
              {"Active", pxfLogical, 1, 0}, {"At", pxfTime, 4, 0},        {"Stamp", pxfTimestamp, 8, 0},
              {"Seq", pxfAutoInc, 4, 0},    {"Amount", pxfBCD, 17, 2},    {"Raw", pxfBytes, 6, 0}};
  c.records = {
      {Text("A\xe7\xe3o \xe9 \xfc\xdf"), Date(1996, 2, 29), Int(12), Int(100000), Num(1234.56),
       Num(0.1), Int(1), Time(13, 45, 30, 250), Stamp(2020, 2, 1, 1, 0, 1, 0), Int(1),
       Text("123.45"), Text("\x01\x02\x00\xff\x7f"s)},
      {Text("tab\there back\\slash"), Date(1899, 12, 30), Int(-12), Int(-100000), Num(-1234.5),
       Num(-2.5e-300), Int(0), Time(0, 0, 0, 1), Stamp(1601, 1, 1, 23, 59, 59, 999), Int(2),
       Text("-987.65"), Text("\xff\xfe\xfd\xfc\xfb\xfa")},
      {Null(), Null(), Null(), Null(), Null(), Null(), Null(), Null(), Null(), Null(), Null(), Null()},
      {Text("XXXXXXXXXXXXXXXXXXXXXXXX"), Date(1, 1, 1), Int(32767), Int(2147483647), Num(0),
       Num(1e300), Int(1), Time(23, 59, 59, 999), Stamp(9999, 12, 31, 12, 0, 0, 500), Int(4),
       Text("0.01"), Text("z")},
      {Text("x"), Date(9999, 12, 31), Int(-32767), Int(-2147483647), Num(0.01),
       Num(3.141592653589793), Int(0), Time(12, 0, 0, 0), Stamp(1, 1, 1, 0, 0, 0, 0), Int(5),
       Text("99999999999999.99"), Text("\x80")},
  };
  return c;
}

Case Types() {
  Case c = Plain();
  c.blobs = true;
  c.fields.push_back({"Notes", pxfMemoBLOb, 20, 0});
  c.fields.push_back({"Styled", pxfFmtMemoBLOb, 20, 0});
  c.fields.push_back({"Data", pxfBLOb, 20, 0});
  c.fields.push_back({"Object", pxfOLE, 20, 0});
  // Kept in the record (leader of 10), sub-allocated, a block of its own.
  const std::vector<std::vector<Cell>> blobs = {
      {Text("short"), Text(LongText(300, 1)), Text(AllBytes(256)), Text(AllBytes(40))},
      {Text(LongText(5000, 2)), Text("\xe9t\xe9\r\n"), Text(AllBytes(9000)), Text(AllBytes(10))},
      {Null(), Null(), Null(), Null()},
      {Text(LongText(2047, 3)), Text(LongText(2049, 4)), Text(AllBytes(100)), Text(AllBytes(3000))},
      {Text(LongText(11, 5)), Text(LongText(64, 6)), Text(AllBytes(17)), Null()},
  };
  for (size_t i = 0; i < c.records.size(); ++i)
    c.records[i].insert(c.records[i].end(), blobs[i].begin(), blobs[i].end());
  return c;
}

Case Many() {
  Case c;
  c.blobs = true;
  c.fields = {{"Key", pxfLong, 4, 0}, {"Label", pxfAlpha, 30, 0}, {"Memo", pxfMemoBLOb, 30, 0}};
  for (int i = 0; i < 1000; ++i) {
    // Every seventh memo is long enough for blocks of its own, every fifth
    // fits the record's leader, every eleventh is null, the rest are
    // sub-allocated (pxlib does not bound the 64 entries of a sub-allocated
    // block, so these stay above 20 bytes).
    const size_t len = i % 11 == 0  ? 0
                       : i % 7 == 0 ? 2100 + static_cast<size_t>(i)
                       : i % 5 == 0 ? 1 + static_cast<size_t>(i % 20)
                                    : 21 + static_cast<size_t>(i * 37 % 400);
    c.records.push_back({Int(i * 3 - 1500), Text("record " + std::to_string(i) + " \xe0\xe8"),
                         len == 0 ? Null() : Text(LongText(len, i))});
  }
  return c;
}

int Usage() {
  std::fprintf(stderr,
               "usage: pxcreate types|many|plain OUT.db [--level 5|7] [--block-kb N] [--password P]\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string which = argv[1];
  const std::string out = argv[2];
  int level = 7, block_kb = 0;
  std::string password;
  for (int i = 3; i < argc; ++i) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) return Usage();
    if (opt == "--level") level = std::atoi(argv[++i]);
    else if (opt == "--block-kb") block_kb = std::atoi(argv[++i]);
    else if (opt == "--password") password = argv[++i];
    else return Usage();
  }
  if (level != 5 && level != 7) return Usage();
  if (block_kb != 0 && (block_kb < 1 || block_kb > 32)) return Usage();

  Case c;
  if (which == "types") c = Types();
  else if (which == "many") c = Many();
  else if (which == "plain") c = Plain();
  else return Usage();

  PX_boot();
  pxdoc_t* doc = PX_new3(ErrorHandler, nullptr, nullptr, nullptr, nullptr);
  if (doc == nullptr) return 1;
  // PX_delete frees the field list and names with the document's allocator.
  auto* fields = static_cast<pxfield_t*>(doc->malloc(doc, sizeof(pxfield_t) * c.fields.size(), "fields"));
  for (size_t i = 0; i < c.fields.size(); ++i) {
    fields[i].px_fname = PX_strdup(doc, c.fields[i].name);
    fields[i].px_ftype = static_cast<char>(c.fields[i].type);
    fields[i].px_flen = c.fields[i].len;
    fields[i].px_fdc = c.fields[i].scale;
  }
  if (PX_create_file(doc, fields, static_cast<int>(c.fields.size()), out.c_str(), pxfFileTypNonIndexDB) < 0) {
    std::fprintf(stderr, "pxcreate: %s: pxlib could not create the table\n", out.c_str());
    return 1;
  }
  // pxlib writes the header again on every change below; nothing is in the
  // data blocks yet, so the version and block size may still change.
  if (level == 5) doc->px_head->px_fileversion = 50;
  if (block_kb) doc->px_head->px_maxtablesize = block_kb;
  PX_set_tablename(doc, std::filesystem::path(out).filename().string().c_str());
  if (!password.empty() && PX_set_parameter(doc, "password", password.c_str()) < 0) {
    std::fprintf(stderr, "pxcreate: pxlib could not set the password\n");
    return 1;
  }
  if (c.blobs) {
    const std::string mb = (std::filesystem::path(out).replace_extension(".mb")).string();
    pxblob_t* blob = PX_new_blob(doc);
    if (blob == nullptr || PX_create_blob_file(blob, mb.c_str()) < 0) {
      std::fprintf(stderr, "pxcreate: %s: pxlib could not create the blob file\n", mb.c_str());
      return 1;
    }
  }

  std::vector<char> record(static_cast<size_t>(PX_get_recordsize(doc)));
  std::string expected;
  for (const auto& rec : c.records) {
    std::fill(record.begin(), record.end(), 0);
    std::vector<std::string> texts;
    int offset = 0;
    for (size_t i = 0; i < c.fields.size(); ++i) {
      if (!Put(doc, c.fields[i], rec[i], record.data() + offset)) {
        std::fprintf(stderr, "pxcreate: pxlib could not store field %s\n", c.fields[i].name);
        return 1;
      }
      texts.push_back(Expected(c.fields[i], rec[i]));
      offset += c.fields[i].len;
    }
    if (PX_put_record(doc, record.data()) < 0) {
      std::fprintf(stderr, "pxcreate: pxlib could not write a record\n");
      return 1;
    }
    expected += JoinRecord(texts) + "\n";
  }
  PX_close(doc);
  PX_delete(doc);
  if (g_failed) return 1;
  // pxlib ends the .MB with the bare bytes of its last blob; Paradox files
  // are whole 4 KB blocks, so complete the last one as Paradox would.
  if (c.blobs) {
    const auto mb = std::filesystem::path(out).replace_extension(".mb");
    const auto size = std::filesystem::file_size(mb);
    std::filesystem::resize_file(mb, (size + 4095) / 4096 * 4096);
  }
  std::fwrite(expected.data(), 1, expected.size(), stdout);
  return 0;
}
