// vexo-demo-data: writes a realistic data directory of the application's
// tables for demos, tests and benchmarks. The same seed gives the same files.
#include <getopt.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "engine/format/db_file.h"
#include "engine/format/index_file.h"
#include "engine/table/table.h"
#include "platform/commit.h"
#include "platform/env.h"
#include "platform/settings.h"
#include "platform/system.h"
#include "platform/version.h"
#include "tools/demo_schema.h"
#include "tools/engine_options.h"
#include "tools/engine_options.h"

namespace {

using vexo::engine::FieldDef;
using vexo::engine::FieldType;
using vexo::engine::Record;
using vexo::engine::Value;
using vexo::tools::DemoTable;
using vexo::tools::Volume;

// splitmix64: the same sequence on every platform and library version.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int64_t Range(int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(Next() % static_cast<uint64_t>(hi - lo + 1)); }
  bool Chance(int percent) { return Range(1, 100) <= percent; }
  template <typename T, size_t N>
  const T& Pick(const T (&items)[N]) { return items[Next() % N]; }

 private:
  uint64_t state_;
};

struct DemoField {
  FieldDef def;
  bool added_by_upgrade = false;
};

FieldDef MakeField(const std::string& name, const std::string& type) {
  FieldDef f;
  f.name = name;
  char code = type[0];
  int n = type.size() > 1 ? std::atoi(type.c_str() + 1) : 0;
  switch (code) {
    case 'A': f.type = FieldType::Alpha; f.size = n; break;
    case 'N': f.type = FieldType::Number; f.size = 8; break;
    case '$': f.type = FieldType::Money; f.size = 8; break;
    case 'S': f.type = FieldType::Short; f.size = 2; break;
    case 'I': f.type = FieldType::Long; f.size = 4; break;
    case '+': f.type = FieldType::AutoInc; f.size = 4; break;
    case 'D': f.type = FieldType::Date; f.size = 4; break;
    case 'T': f.type = FieldType::Time; f.size = 4; break;
    case '@': f.type = FieldType::Timestamp; f.size = 8; break;
    case 'L': f.type = FieldType::Logical; f.size = 1; break;
    case 'M': f.type = FieldType::Memo; f.size = n; break;
    case 'F': f.type = FieldType::FmtMemo; f.size = n; break;
    case 'B': f.type = FieldType::Binary; f.size = n; break;
    case 'O': f.type = FieldType::Ole; f.size = n; break;
    case 'G': f.type = FieldType::Graphic; f.size = n; break;
    case '#': f.type = FieldType::Bcd; f.size = n; break;
    case 'Y': f.type = FieldType::Bytes; f.size = n; break;
    default:
      std::fprintf(stderr, "vexo-demo-data: bad field type %s for %s\n", type.c_str(), name.c_str());
      std::exit(1);
  }
  return f;
}

std::vector<DemoField> ParseFields(const char* text) {
  std::vector<DemoField> fields;
  std::string all = text;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    std::string item = all.substr(start, end - start);
    size_t colon = item.rfind(':');
    DemoField f;
    std::string type = item.substr(colon + 1);
    if (!type.empty() && type.back() == '!') {
      f.added_by_upgrade = true;
      type.pop_back();
    }
    f.def = MakeField(item.substr(0, colon), type);
    fields.push_back(f);
    start = end + 1;
  }
  return fields;
}

const int64_t kBaseDay = vexo::engine::DaysFromCivil(2019, 1, 1);

std::string Fit(std::string text, size_t size) {
  if (text.size() > size) text.resize(size);
  return text;
}

// Key values grow with `ordinal`, so records written in ordinal order are in
// key order whatever the field's type.
Value KeyValue(const FieldDef& f, int64_t ordinal) {
  char buf[32];
  switch (f.type) {
    case FieldType::Alpha: {
      if (f.size >= 8) {
        std::snprintf(buf, sizeof buf, "K%07" PRId64, ordinal);
        return Value::Bytes(buf);
      }
      // Short codes: fixed-width base 36, whose digits sort as the numbers do.
      std::string code(f.size, '0');
      for (int64_t n = ordinal, i = f.size - 1; n > 0 && i >= 0; n /= 36, --i)
        code[static_cast<size_t>(i)] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[n % 36];
      return Value::Bytes(code);
    }
    case FieldType::Date: return Value::DateDays(kBaseDay + ordinal);
    case FieldType::Time: return Value::TimeMs(ordinal * 60000 % 86400000);
    case FieldType::Timestamp: return Value::TimestampMs((kBaseDay + ordinal) * 86400000.0);
    case FieldType::Number:
    case FieldType::Money: return Value::Double(static_cast<double>(ordinal));
    default: return Value::Int(ordinal);
  }
}

const char* const kWords[] = {"Brake", "Pad", "Filter", "Oil", "Clutch", "Kit", "Lamp", "Hose",
                              "Belt", "Pump", "Mirror", "Wiper", "Seal", "Gasket", "Valve", "Bulb"};
// Windows-1252 text, as the shop's own staff would type it.
const char* const kNames[] = {"Jo\xE3o Ara\xFAjo", "Ren\xE9" " Fran\xE7ois", "M\xFCller GmbH", "Smith & Sons",
                              "O'Brien Motors", "Ana Concei\xE7\xE3o", "Nordic \xC5" "se AB", "Ace Garage"};

// `short_memos`: no long notes, so that a table at the size limit keeps its
// .MB within the 4 GB that a memo file can address.
Value RandomValue(const FieldDef& f, Rng& rng, bool short_memos = false) {
  if (f.type != FieldType::Logical && rng.Chance(4)) return Value::Null();
  switch (f.type) {
    case FieldType::Alpha: {
      std::string s = rng.Chance(30) ? rng.Pick(kNames) : std::string(rng.Pick(kWords)) + " " + rng.Pick(kWords);
      if (rng.Chance(50)) s += " " + std::to_string(rng.Range(1, 999));
      return Value::Bytes(Fit(s, f.size));
    }
    case FieldType::Number: return Value::Double(static_cast<double>(rng.Range(0, 100000)) / 100.0);
    case FieldType::Money: return Value::Double(static_cast<double>(rng.Range(0, 5000000)) / 100.0);
    case FieldType::Short: return Value::Int(rng.Range(0, 30000));
    case FieldType::Long: return Value::Int(rng.Range(0, 2000000000));
    case FieldType::AutoInc: return Value::Int(rng.Range(1, 1000000));
    case FieldType::Date: return Value::DateDays(kBaseDay + rng.Range(0, 2500));
    case FieldType::Time: return Value::TimeMs(rng.Range(0, 86399) * 1000);
    case FieldType::Timestamp: return Value::TimestampMs((kBaseDay + rng.Range(0, 2500)) * 86400000.0 + rng.Range(0, 86399) * 1000.0);
    case FieldType::Logical: return Value::Bool(rng.Chance(50));
    case FieldType::Bcd: {
      std::string digits = std::to_string(rng.Range(0, 99999));
      std::string frac;
      for (int i = 0; i < f.size; ++i) frac += static_cast<char>('0' + rng.Range(0, 9));
      return Value::Bcd(f.size ? digits + "." + frac : digits);
    }
    case FieldType::Memo:
    case FieldType::FmtMemo: {
      std::string s;
      int64_t words = !short_memos && rng.Chance(20) ? rng.Range(100, 900) : rng.Range(1, 30);
      for (int64_t i = 0; i < words; ++i) {
        s += i ? (rng.Chance(10) ? "\r\n" : " ") : "";
        s += rng.Chance(10) ? rng.Pick(kNames) : rng.Pick(kWords);
      }
      return Value::Bytes(s);
    }
    case FieldType::Binary:
    case FieldType::Ole:
    case FieldType::Graphic:
    case FieldType::Bytes: {
      size_t n = f.type == FieldType::Bytes ? f.size : static_cast<size_t>(rng.Range(1, 3000));
      std::string s(n, '\0');
      for (auto& c : s) c = static_cast<char>(rng.Next());
      return Value::Bytes(s);
    }
  }
  return Value::Null();
}

struct Options {
  std::string dir;
  int64_t records = 1000;
  uint64_t seed = 1;
  bool old_structure = false;
  bool with_faults = false;
  bool with_deleted = false;
  bool at_size_limit = false;
};

// A .DB's header counts its blocks in 16 bits and a block is at most 32 KB:
// 65535 blocks of 32 KB is the most a table can hold.
constexpr int kLargestBlockKb = 32;
constexpr int64_t kMostBlocks = 0xFFFF;

// The record bytes of `fields` as the current structure has them.
size_t NewRecordSize(const std::vector<DemoField>& fields) {
  size_t rs = 0;
  for (const auto& f : fields) rs += vexo::engine::RecordBytes(f.def);
  return rs;
}

// The big table whose records are largest: the one made to reach the limit.
std::string LargestTable() {
  std::string name;
  size_t most = 0;
  for (const auto& t : vexo::tools::DemoTables()) {
    if (t.volume != Volume::Big) continue;
    const size_t rs = NewRecordSize(ParseFields(t.fields));
    if (rs > most) most = rs, name = t.file_name;
  }
  return name;
}

// Marks a table keyed on its first `key_fields` fields in its header alone,
// as a table damaged elsewhere would be: the engine writes no keyed table
// whose key repeats.
void MarkKeyed(const std::string& path, int key_fields) {
  vexo::platform::Env* env = vexo::platform::Env::Default();
  std::string bytes = vexo::platform::ReadFileToString(env, path);
  vexo::engine::HeaderFields fields = vexo::engine::DecodeHeaderFields(bytes);
  fields.file_type = vexo::engine::px::kKeyedTable;
  fields.key_fields = static_cast<uint16_t>(key_fields);
  vexo::engine::EncodeHeaderFields(fields, &bytes);
  vexo::platform::AtomicWriteFile(env, path, bytes);
}

// Deletes every third record of a written table, as a shop's daily work
// does: the blocks keep the space until the table is packed.
void DeleteEveryThird(const std::string& path, const std::string& password) {
  vexo::engine::OpenOptions options = vexo::tools::Opening();
  options.password = password;
  options.lock_mode = vexo::platform::FileLock::Mode::Exclusive;
  auto table = vexo::engine::Table::Open(path, options);
  for (uint32_t n = table->RecordCount(); n-- > 0;) {
    if (n % 3 == 1) table->Delete(n);
  }
  table->Close();
}

void WriteTable(const Options& opt, const DemoTable& table, const std::string& password, Rng& rng) {
  std::vector<DemoField> fields = ParseFields(table.fields);
  std::string name = table.file_name;
  vexo::engine::TableSpec design;
  design.level = table.level;
  design.block_size_kb = table.volume == Volume::Big ? 8 : (table.level >= 5 ? 4 : 2);
  design.code_page = 1252;
  design.sort_order = "ascii";
  design.password = password;
  // A duplicate primary key in Vat.DB goes into a table written unkeyed.
  const bool duplicate_key = opt.with_faults && name == "Vat.DB";
  design.key_field_count = duplicate_key ? 0 : table.key_fields;
  for (const auto& f : fields) {
    if (f.added_by_upgrade && opt.old_structure) continue;
    // A key field missing from Tuned.DB: the rebuild must report the table.
    if (opt.with_faults && name == "Tuned.DB" && f.def.name == "FromPrice") continue;
    design.fields.push_back(f.def);
  }

  int64_t count = table.volume == Volume::Big ? opt.records : table.volume == Volume::Few ? 12 : 1;
  const bool at_limit = opt.at_size_limit && name == LargestTable();
  if (at_limit) {
    // Every block full in the current structure, so that the old structure
    // upgraded reaches the limit too (its blocks then fill up).
    design.block_size_kb = kLargestBlockKb;
    const int64_t per_block = static_cast<int64_t>((kLargestBlockKb * 1024 - vexo::engine::kBlockHeader) / NewRecordSize(fields));
    count = per_block * kMostBlocks;
  }
  auto out = vexo::engine::Table::Create(opt.dir + "/" + name, design, vexo::tools::Opening());
  // With two key fields the first repeats for a few records; together they
  // stay unique and ascending.
  const int64_t per_first = table.key_fields > 1 ? 3 : 1;
  for (int64_t r = 0; r < count; ++r) {
    Record rec;
    for (int i = 0; i < static_cast<int>(design.fields.size()); ++i) {
      const FieldDef& f = design.fields[i];
      if (i < table.key_fields) {
        int64_t ordinal = i == 0 ? r / per_first + 1 : r % per_first + 1;
        rec.push_back(KeyValue(f, ordinal));
      } else if (f.type == FieldType::AutoInc) {
        rec.push_back(Value::Int(r + 1));
      } else {
        rec.push_back(RandomValue(f, rng, at_limit));
      }
    }
    if (name == "System.DB") {
      rec[0] = Value::Bytes("Vexo Demo Motors");
      rec[1] = Value::Int(1);
    }
    // A duplicate primary key in Vat.DB: the rebuild must report the table.
    if (opt.with_faults && name == "Vat.DB" && r == 1) rec[0] = KeyValue(design.fields[0], 1);
    out->Append(rec);
  }
  out->Close();
  if (opt.with_deleted && table.volume == Volume::Big && count > 0) DeleteEveryThird(opt.dir + "/" + name, password);
  if (duplicate_key) MarkKeyed(opt.dir + "/" + name, table.key_fields);
}

// `dir` from the root, by its spelling ("data/" -> "/home/me/data/").
std::string AbsolutePath(const std::string& dir) {
  std::string out = vexo::platform::AbsoluteHostPath(dir);
  if (!dir.empty() && vexo::platform::HostFileNameOf(dir).empty() && !vexo::platform::IsHostRoot(out)) {
    out = vexo::platform::JoinHostPath(out, "");
  }
  return out;
}

void WriteAlias(const std::string& dir) {
  auto cfg = vexo::platform::IniFile::Load(vexo::platform::ConfigDir() + "/engine.cfg");
  // An absolute PATH: the data stays where it is whatever directory the
  // program is started from.
  cfg.Set("Tamber4db", "PATH", AbsolutePath(dir));
  cfg.Set("Tamber4db", "DEFAULT DRIVER", "PARADOX");
  cfg.Set("Tamber4db", "ENABLE BCD", "FALSE");
  cfg.Save();
}

void Usage(FILE* to) {
  std::fputs(
      "usage: vexo-demo-data DIR [--records N] [--seed S] [--old-structure] [--with-faults]\n"
      "                      [--with-deleted] [--at-size-limit]\n"
      "Writes the application's tables, encrypted with the table password, into DIR\n"
      "and points the alias Tamber4db in $VEXO_CONFIG_DIR/engine.cfg at it.\n"
      "  --records N       records of the big tables (default 1000)\n"
      "  --seed S          the same seed gives the same files (default 1)\n"
      "  --old-structure   leave out the fields the data level upgrade adds\n"
      "  --with-faults     a duplicate primary key in Vat.DB, a key field missing in Tuned.DB\n"
      "  --with-deleted    delete every third record of the big tables, leaving\n"
      "                    the space a pack gives back\n"
      "  --at-size-limit   the largest big table as large as a table can be: 65535\n"
      "                    blocks of 32 KB (about 2 GB), whatever --records says\n"
      "  --help            show this help and exit\n"
      "  --version         show the version and exit\n",
      to);
}

}  // namespace

int main(int argc, char** argv) {
  vexo::platform::StartProgram(&argc, &argv);
  Options opt;
  static const option kLong[] = {{"records", required_argument, nullptr, 'r'},
                                 {"seed", required_argument, nullptr, 's'},
                                 {"old-structure", no_argument, nullptr, 'o'},
                                 {"with-faults", no_argument, nullptr, 'f'},
                                 {"with-deleted", no_argument, nullptr, 'd'},
                                 {"at-size-limit", no_argument, nullptr, 'L'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, 'V'},
                                 {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "h", kLong, nullptr)) != -1) {
    switch (c) {
      case 'r': opt.records = std::strtoll(optarg, nullptr, 10); break;
      case 's': opt.seed = std::strtoull(optarg, nullptr, 10); break;
      case 'o': opt.old_structure = true; break;
      case 'f': opt.with_faults = true; break;
      case 'd': opt.with_deleted = true; break;
      case 'L': opt.at_size_limit = true; break;
      case 'h': Usage(stdout); return 0;
      case 'V': std::printf("vexo-demo-data %s\n", vexo::platform::kVersion); return 0;
      default: Usage(stderr); return 1;
    }
  }
  if (optind + 1 != argc || opt.records < 0) {
    Usage(stderr);
    return 1;
  }
  opt.dir = argv[optind];
  try {
    vexo::platform::Env::Default()->CreateDirs(opt.dir);
    std::string warning;
    std::string password = vexo::platform::TablePassword(&warning);
    if (!warning.empty()) std::fprintf(stderr, "vexo-demo-data: %s\n", warning.c_str());
    Rng rng(opt.seed);
    for (const auto& table : vexo::tools::DemoTables()) WriteTable(opt, table, password, rng);
    WriteAlias(opt.dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexo-demo-data: %s\n", e.what());
    return 1;
  }
  return 0;
}
