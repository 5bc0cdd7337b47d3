#include "engine/table/restructure.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "engine/files/file_io.h"
#include "engine/files/table_checks.h"
#include "engine/files/table_files.h"
#include "engine/format/crypt.h"
#include "engine/format/db_file.h"
#include "engine/format/field_codec.h"
#include "engine/format/memo_file.h"
#include "engine/format/text_form.h"
#include "engine/index/build.h"
#include "engine/index/definition.h"
#include "engine/index/image.h"
#include "engine/index/key_order.h"
#include "platform/dates.h"
#include "platform/path.h"
#include "platform/text.h"

namespace vexo::engine {

namespace {

using platform::kMsPerDay;

bool IsInteger(FieldType t) { return t == FieldType::Short || t == FieldType::Long || t == FieldType::AutoInc; }
bool IsFloat(FieldType t) { return t == FieldType::Number || t == FieldType::Money; }
bool IsNumeric(FieldType t) { return IsInteger(t) || IsFloat(t) || t == FieldType::Bcd; }
bool IsBinaryBlob(FieldType t) { return t == FieldType::Binary || t == FieldType::Graphic || t == FieldType::Ole; }

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Whether a value of one field is stored alike in the other (a rename only).
bool SameShape(const FieldDef& a, const FieldDef& b) { return a.type == b.type && a.size == b.size; }

// The shortest decimal text that reads back as `d`, without an exponent.
std::string ShortestFixed(double d) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
}

// The same, as short as possible (an exponent where it is shorter).
std::string ShortestText(double d) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
}

// Whether `text` is a plain decimal number: an optional sign, digits, and
// an optional point with digits.
bool IsDecimal(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) ++digits;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) ++digits;
  }
  return digits > 0 && i == text.size();
}

// Decimal text (IsDecimal) as BCD of `scale` decimals, or why not: a digit
// beyond the scale that is not 0 would be rounded away.
std::optional<std::string> DecimalToBcd(const std::string& text, int scale, std::string* why) {
  const size_t point = text.find('.');
  if (point != std::string::npos) {
    std::string fraction = text.substr(point + 1);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (fraction.size() > static_cast<size_t>(scale)) {
      *why = text + " has more decimals than the field's " + std::to_string(scale);
      return std::nullopt;
    }
  }
  unsigned char out[17];
  if (!EncodeBcd(text, scale, out)) {
    *why = text + " has more digits than the field holds";
    return std::nullopt;
  }
  return DecodeBcd(out, scale);
}

// A whole number from a numeric value, or why not.
std::optional<int64_t> WholeNumber(const Value& v, std::string* why) {
  switch (v.kind) {
    case Value::Kind::Int:
      return v.i;
    case Value::Kind::Double:
      if (!std::isfinite(v.d) || v.d != std::floor(v.d) || std::fabs(v.d) > 9.0e15) {
        *why = ShortestText(v.d) + " is not a whole number";
        return std::nullopt;
      }
      return static_cast<int64_t>(v.d);
    case Value::Kind::Bcd:
    case Value::Kind::Bytes: {
      const std::string text = v.s;
      if (!IsDecimal(text)) break;
      const size_t point = text.find('.');
      const std::string whole = text.substr(0, point);
      if (point != std::string::npos && text.find_first_not_of('0', point + 1) != std::string::npos) {
        *why = text + " is not a whole number";
        return std::nullopt;
      }
      int64_t n = 0;
      const char* b = whole.data() + (whole[0] == '+' ? 1 : 0);
      const auto r = std::from_chars(b, whole.data() + whole.size(), n);
      if (r.ec != std::errc() || r.ptr != whole.data() + whole.size()) {
        *why = text + " is out of range";
        return std::nullopt;
      }
      return n;
    }
    default:
      break;
  }
  *why = "the value is not a number";
  return std::nullopt;
}

std::optional<double> AsDouble(const Value& v, std::string* why) {
  if (v.kind == Value::Kind::Int) return static_cast<double>(v.i);
  if (v.kind == Value::Kind::Double) return v.d;
  if ((v.kind == Value::Kind::Bcd || v.kind == Value::Kind::Bytes) && IsDecimal(v.s)) {
    double d = 0;
    const char* b = v.s.data() + (v.s[0] == '+' ? 1 : 0);
    const auto r = std::from_chars(b, v.s.data() + v.s.size(), d);
    if (r.ec == std::errc() && std::isfinite(d)) return d;
  }
  *why = "the value is not a number";
  return std::nullopt;
}

// The decimal text of a numeric value.
std::string DecimalText(const Value& v) {
  if (v.kind == Value::Kind::Int) return std::to_string(v.i);
  if (v.kind == Value::Kind::Double) return ShortestFixed(v.d);
  return v.s;
}

std::optional<Value> NumberAs(const Value& v, const FieldDef& to, std::string* why) {
  if (IsInteger(to.type)) {
    const auto n = WholeNumber(v, why);
    if (!n) return std::nullopt;
    const int64_t limit = to.type == FieldType::Short ? 32767 : 2147483647;
    if (*n < -limit || *n > limit) {
      *why = std::to_string(*n) + " is out of the range of a " + FieldTypeName(to.type) + " field";
      return std::nullopt;
    }
    return Value::Int(*n);
  }
  if (IsFloat(to.type)) {
    const auto d = AsDouble(v, why);
    if (!d) return std::nullopt;
    return Value::Double(*d);
  }
  const std::string text = DecimalText(v);
  if (!IsDecimal(text)) {
    *why = Quoted(text) + " is not a number";
    return std::nullopt;
  }
  const auto bcd = DecimalToBcd(text, to.size, why);
  if (!bcd) return std::nullopt;
  return Value::Bcd(*bcd);
}

// Dates and times typed for a field: ISO or month-first dates, two-digit
// minutes and seconds.
constexpr platform::DateText kDateText = platform::DateText::kIsoOrMonthFirst;
constexpr platform::TimeText kTimeText = platform::TimeText::kTwoDigitFields;

std::optional<Value> TextAs(const std::string& raw, const FieldDef& to, std::string* why) {
  const std::string text(platform::Trim(raw, platform::kBlankOrTab));
  if (text.empty()) return Value::Null();
  const auto bad = [&](const char* what) -> std::optional<Value> {
    *why = Quoted(raw) + " is not " + what;
    return std::nullopt;
  };
  if (IsNumeric(to.type)) {
    if (!IsDecimal(text)) return bad("a number");
    return NumberAs(Value::Bytes(text), to, why);
  }
  size_t at = 0;
  switch (to.type) {
    case FieldType::Date: {
      const auto d = platform::ParseDate(text, &at, kDateText);
      if (!d || at != text.size()) return bad("a date (YYYY-MM-DD or M/D/YYYY)");
      return Value::DateDays(*d);
    }
    case FieldType::Time: {
      const auto t = platform::ParseTimeOfDay(text, &at, kTimeText);
      if (!t || at != text.size()) return bad("a time (HH:MM:SS.mmm)");
      return Value::TimeMs(*t);
    }
    case FieldType::Timestamp: {
      const auto d = platform::ParseDate(text, &at, kDateText);
      if (!d) return bad("a timestamp (YYYY-MM-DD HH:MM:SS.mmm)");
      int64_t ms = 0;
      if (at < text.size()) {
        while (at < text.size() && text[at] == ' ') ++at;
        const auto t = platform::ParseTimeOfDay(text, &at, kTimeText);
        if (!t) return bad("a timestamp (YYYY-MM-DD HH:MM:SS.mmm)");
        ms = *t;
      }
      if (at != text.size()) return bad("a timestamp (YYYY-MM-DD HH:MM:SS.mmm)");
      return Value::TimestampMs(static_cast<double>(*d) * kMsPerDay + static_cast<double>(ms));
    }
    case FieldType::Logical: {
      const std::string upper = platform::AsciiUpper(text);
      if (upper == "TRUE" || upper == "T" || upper == "YES" || upper == "Y") return Value::Bool(true);
      if (upper == "FALSE" || upper == "F" || upper == "NO" || upper == "N") return Value::Bool(false);
      return bad("True or False");
    }
    default:
      break;
  }
  *why = "not a conversion the engine offers";
  return std::nullopt;
}

// The text of a value of field `from` as an alpha field shows it.
std::string TextOf(const Value& v, const FieldDef& from) {
  switch (v.kind) {
    case Value::Kind::Int: return std::to_string(v.i);
    case Value::Kind::Double: return ShortestText(v.d);
    case Value::Kind::Bool: return v.b ? "True" : "False";
    case Value::Kind::Bytes:
      return from.type == FieldType::Bytes ? FormatValue(from, v) : v.s;
    default:
      return FormatValue(from, v);
  }
}

// `s` cut to `size` bytes when what is cut is all `pad`; nullopt otherwise.
std::optional<std::string> CutTo(const std::string& s, size_t size, char pad) {
  if (s.size() <= size) return s;
  for (size_t i = size; i < s.size(); ++i) {
    if (s[i] != pad) return std::nullopt;
  }
  std::string out = s.substr(0, size);
  return out;
}

std::string Where(uint32_t record, const FieldDef& field) {
  return "record " + std::to_string(record + 1) + ", field " + Quoted(field.name);
}

// ---- The restructure --------------------------------------------------------

struct Plan {
  std::string path;
  platform::Env* env = nullptr;
  Image old;
  std::unique_ptr<BlobReader> blobs;  // the old .MB; null when the table has none
  std::vector<NewField> fields;
  std::vector<int> new_of_old;        // 1-based new position of each old field (index: old 1-based); 0 dropped
  int nk = 0;
  bool fields_unchanged = false;      // the same fields, in place, nothing converted
  bool fields_in_place = false;       // the old fields unchanged and first; new ones only after them
  uint32_t key = 0;
  std::string header;                 // the new .DB header
  TableInfo info;                     // what it says
  std::vector<size_t> offsets;        // of each new field in a record
  bool has_blobs = false;
  uint16_t mod = 1;
  bool lock_others = false;           // lock the other tables of links edited (a real run)
};

[[noreturn]] void Refuse(const Plan& p, Status status, const std::string& why) {
  throw EngineError(status, p.path, why);
}

// The old value of field `i` (0-based) of record `r`, blobs read whole.
Value OldValue(const Plan& p, uint32_t r, size_t i) {
  const FieldDef& f = p.old.info().fields[i];
  const char* at = p.old.rec(r) + p.old.offsets[i];
  if (!IsBlob(f.type)) return DecodeField(f, at);
  const BlobRef ref = ReadBlobRef(f, at);
  if (ref.length == 0) return Value::Null();
  const bool graphic = f.type == FieldType::Graphic;
  size_t size = ref.length;
  if (graphic && ref.block_offset != 0) {
    if (size < kGraphicPrefix) ThrowCorrupt(p.path, Where(r, f) + ": a graphic lacks its prefix");
    size -= kGraphicPrefix;
  }
  if (size <= LeaderSize(f)) return Value::Bytes(std::string(at, size));
  if (ref.block_offset == 0) {
    ThrowCorrupt(p.path, Where(r, f) + ": a blob of " + std::to_string(ref.length) +
                             " bytes is said to be in the record, whose field holds only " +
                             std::to_string(LeaderSize(f)));
  }
  if (!p.blobs) throw EngineError(Status::NotFound, p.path, Where(r, f) + ": the memo file of the table is missing");
  std::string data = p.blobs->Read(ref, Where(r, f));
  if (graphic) data.erase(0, kGraphicPrefix);
  return Value::Bytes(std::move(data));
}

// The value of new field `j` for old record `r` (autoincrement numbers of
// new fields excepted: they are given later).
Value NewValue(const Plan& p, uint32_t r, size_t j) {
  const NewField& nf = p.fields[j];
  if (nf.source == 0) return Value::Null();
  const FieldDef& from = p.old.info().fields[static_cast<size_t>(nf.source - 1)];
  Value v = OldValue(p, r, static_cast<size_t>(nf.source - 1));
  if (SameShape(from, nf.def) || v.is_null()) return v;
  std::string why;
  std::optional<Value> out = ConvertFieldValue(v, from, nf.def, &why);
  if (!out) {
    throw EngineError(Status::DataLoss, p.path,
                      Where(r, nf.def) + ": " + FieldTypeName(from.type) + " value cannot become " +
                          FieldTypeName(nf.def.type) + " without loss: " + why);
  }
  return std::move(*out);
}

// Every new blob of every record laid out in a fresh .MB, in record order:
// `emit` gets the file's bytes block by block after its header, `set_ref`
// each blob's pointer. Run twice, it lays the blobs out the same way both
// times, so that the pointers of the first run match the file of the second.
void LayOutBlobs(const Plan& p, const std::function<void(std::string)>& emit,
                 const std::function<void(uint32_t, size_t, const std::string&, const BlobRef&)>& set_ref) {
  BlobAppender appender(kMbBlock, p.mod);
  for (uint32_t r = 0; r < p.old.count(); ++r) {
    for (size_t j = 0; j < p.fields.size(); ++j) {
      const FieldDef& f = p.fields[j].def;
      if (!IsBlob(f.type)) continue;
      const Value v = NewValue(p, r, j);
      if (v.is_null() || v.s.empty()) continue;
      const bool graphic = f.type == FieldType::Graphic;
      BlobRef ref;
      if (!graphic && v.s.size() <= LeaderSize(f)) {
        ref.length = static_cast<uint32_t>(v.s.size());
      } else {
        try {
          ref = appender.Add(graphic ? GraphicPrefix(v.s.size()) + v.s : v.s, graphic);
        } catch (const EngineError& e) {
          throw EngineError(e.status(), p.path, Where(r, f) + ": " + e.detail());
        }
        std::string done = appender.TakeDone();
        if (!done.empty()) emit(std::move(done));
      }
      if (set_ref) set_ref(r, j, v.s, ref);
    }
  }
  std::string done = appender.TakeDone(/*close=*/true);
  if (!done.empty()) emit(std::move(done));
}

void ResolveFields(Plan* p, const RestructurePlan& plan) {
  const auto& old = p->old.info().fields;
  if (plan.fields.empty()) {
    for (size_t i = 0; i < old.size(); ++i) p->fields.push_back({old[i], static_cast<int>(i + 1)});
  } else {
    p->fields = plan.fields;
  }
  p->new_of_old.assign(old.size() + 1, 0);
  for (size_t j = 0; j < p->fields.size(); ++j) {
    const NewField& nf = p->fields[j];
    if (nf.source < 0 || nf.source > static_cast<int>(old.size())) {
      Refuse(*p, Status::InvalidParameter,
             "new field " + Quoted(nf.def.name) + " names old field " + std::to_string(nf.source) +
                 ", which the table lacks (it has " + std::to_string(old.size()) + ")");
    }
    if (nf.source == 0) continue;
    if (p->new_of_old[static_cast<size_t>(nf.source)] != 0) {
      Refuse(*p, Status::InvalidParameter, "old field " + std::to_string(nf.source) + " is named by two new fields");
    }
    p->new_of_old[static_cast<size_t>(nf.source)] = static_cast<int>(j + 1);
    const FieldDef& from = old[static_cast<size_t>(nf.source - 1)];
    if (from.type != nf.def.type && !ConversionOffered(from.type, nf.def.type)) {
      Refuse(*p, Status::InvalidParameter,
             "field " + Quoted(from.name) + " cannot change from " + FieldTypeName(from.type) + " to " +
                 FieldTypeName(nf.def.type));
    }
  }
  p->fields_in_place = p->fields.size() >= old.size();
  for (size_t i = 0; p->fields_in_place && i < old.size(); ++i) {
    p->fields_in_place = p->fields[i].source == static_cast<int>(i + 1) && p->fields[i].def == old[i];
  }
  for (size_t j = old.size(); p->fields_in_place && j < p->fields.size(); ++j) {
    p->fields_in_place = p->fields[j].source == 0;
  }
  p->fields_unchanged = p->fields_in_place && p->fields.size() == old.size();

  const int old_nk = Keyed(p->old) ? p->old.info().key_field_count : 0;
  if (plan.key_field_count < 0) {
    for (int k = 1; k <= old_nk; ++k) {
      if (p->new_of_old[static_cast<size_t>(k)] != k) {
        Refuse(*p, Status::InvalidParameter,
               "key field " + Quoted(old[static_cast<size_t>(k - 1)].name) +
                   " no longer stands where the primary key needs it (the table's first fields, in order); "
                   "drop the key or declare it anew");
      }
    }
    p->nk = old_nk;
  } else {
    p->nk = plan.key_field_count;
    if (p->nk > kMaxKeyFields || p->nk > static_cast<int>(p->fields.size())) {
      Refuse(*p, Status::InvalidParameter, "a primary key of " + std::to_string(p->nk) + " fields is out of range");
    }
  }
}

// The new header: the table as TableSpec describes it, with what the old
// header carries over (name, sort order, change counts, the stamp its .VAL
// repeats).
void BuildHeader(Plan* p) {
  const TableInfo& old = p->old.info();
  TableSpec wanted;
  for (const NewField& f : p->fields) wanted.fields.push_back(f.def);
  wanted.key_field_count = p->nk;
  wanted.level = old.level;
  wanted.code_page = old.code_page;
  wanted.sort_order_id = old.sort_order_id;
  wanted.sort_order = !old.sort_order.empty() ? old.sort_order : SortOrderName(old.sort_order_id);
  if (wanted.sort_order.empty()) wanted.sort_order = "ascii";
  // A record that outgrows the blocks takes the next block size the level allows.
  size_t rs = 0;
  for (const auto& f : wanted.fields) rs += RecordBytes(f);
  wanted.block_size_kb = old.block_size_kb;
  while (rs > static_cast<size_t>(wanted.block_size_kb) * 1024 - kBlockHeader &&
         BlockSizeAllowed(old.level, wanted.block_size_kb * 2)) {
    wanted.block_size_kb *= 2;
  }
  const std::string name = old.table_name.empty() ? platform::HostFileNameOf(p->path) : old.table_name;
  std::string h = BuildDbHeader(wanted, name, p->key, p->path);
  const std::string& raw = p->old.header.raw;
  h[dbh::kChangeCount1] = raw[dbh::kChangeCount1];
  h[dbh::kChangeCount2] = raw[dbh::kChangeCount2];
  if (old.level >= 4 && raw.size() >= dbh::kFixedV4) {
    std::memcpy(h.data() + dbh::kTableStamp, raw.data() + dbh::kTableStamp, 4);
  }
  p->header = std::move(h);
  p->info = ParseDbHeader(p->header, p->path).info;
  size_t off = 0;
  for (const auto& f : p->info.fields) {
    p->offsets.push_back(off);
    off += RecordBytes(f);
    p->has_blobs = p->has_blobs || IsBlob(f.type);
  }
}

// The records of the new table, in old storage order, blobs pointing into
// the .MB that LayOutBlobs writes; the autoincrement counter for the header.
std::string ConvertRecords(const Plan& p, uint32_t* autoinc) {
  const size_t rs = p.info.record_size;
  const uint32_t n = p.old.count();
  std::string records(static_cast<size_t>(n) * rs, '\0');
  int64_t top = 0;
  bool carried_counter = false;
  std::vector<size_t> numbered;  // new autoincrement fields: every record numbered
  std::vector<size_t> fill;      // converted ones: null values numbered after the rest
  for (size_t j = 0; j < p.fields.size(); ++j) {
    const NewField& nf = p.fields[j];
    if (nf.def.type != FieldType::AutoInc) continue;
    if (nf.source == 0) {
      numbered.push_back(j);
    } else if (p.old.info().fields[static_cast<size_t>(nf.source - 1)].type == FieldType::AutoInc) {
      carried_counter = true;
    } else {
      fill.push_back(j);
    }
  }
  if (carried_counter) top = p.old.info().auto_increment;
  for (uint32_t r = 0; r < n; ++r) {
    char* rec = records.data() + static_cast<size_t>(r) * rs;
    for (size_t j = 0; j < p.fields.size(); ++j) {
      const FieldDef& f = p.info.fields[j];
      if (IsBlob(f.type)) continue;
      Value v = NewValue(p, r, j);
      if (f.type == FieldType::AutoInc && v.kind == Value::Kind::Int) top = std::max(top, v.i);
      try {
        EncodeField(f, v, rec + p.offsets[j], p.path);
      } catch (const EngineError& e) {
        throw EngineError(Status::DataLoss, p.path, "record " + std::to_string(r + 1) + ", " + e.detail());
      }
    }
  }
  for (size_t j : numbered) {
    for (uint32_t r = 0; r < n; ++r) {
      EncodeField(p.info.fields[j], Value::Int(r + 1), records.data() + r * rs + p.offsets[j], p.path);
    }
    top = std::max<int64_t>(top, n);
  }
  for (size_t j : fill) {
    for (uint32_t r = 0; r < n; ++r) {
      char* at = records.data() + r * rs + p.offsets[j];
      if (!DecodeField(p.info.fields[j], at).is_null()) continue;
      if (top >= 2147483647) Refuse(p, Status::DataLoss, Where(r, p.info.fields[j]) + ": autoincrement exhausted");
      EncodeField(p.info.fields[j], Value::Int(++top), at, p.path);
    }
  }
  *autoinc = static_cast<uint32_t>(std::max<int64_t>(top, 0));
  if (p.has_blobs) {
    LayOutBlobs(p, [](std::string) {}, [&](uint32_t r, size_t j, const std::string& data, const BlobRef& ref) {
      const FieldDef& f = p.info.fields[j];
      char* at = records.data() + static_cast<size_t>(r) * rs + p.offsets[j];
      std::memset(at, 0, f.size);
      std::memcpy(at, data.data(), std::min(LeaderSize(f), data.size()));
      WriteBlobRef(f, at, ref);
    });
  }
  return records;
}

// ---- Indexes ------------------------------------------------------------------

struct IndexFiles {
  std::vector<Secondary> secondary;  // placed, with their paths
  FileContents files;                // .PX and .X/.Y contents
  std::vector<std::string> remove;   // index files that go
};

IndexFiles PlanIndexes(const Plan& p, const RestructurePlan& plan, const Image& img) {
  IndexFiles out;
  const IndexFileSet set = FindIndexFiles(p.path, p.env);
  std::vector<Secondary> old;
  if (!set.secondary.empty()) {
    if (p.old.info().level < 4) {
      // Their form is not one we write; they would be left describing the old table.
      Refuse(p, Status::Unsupported, "a level 3 table's secondary indexes cannot be rebuilt; drop them first");
    }
    old = ReadSecondaries(p.env, p.old, set);
  }
  std::set<std::string> dropped;
  for (const auto& name : plan.drop_indexes) {
    bool found = false;
    for (const auto& s : old) found = found || platform::EqualsIgnoreCase(s.def.name, name);
    if (!found) Refuse(p, Status::InvalidParameter, "the table has no secondary index named " + Quoted(name));
    dropped.insert(platform::AsciiUpper(name));
  }
  std::vector<IndexDef> defs;
  for (const auto& s : old) {
    if (dropped.count(platform::AsciiUpper(s.def.name))) continue;
    IndexDef d = s.def;
    const bool named_by_field = UsesSingleFieldFile(p.old.info(), s.def);
    bool lost = false;
    for (int& f : d.fields) {
      f = p.new_of_old[static_cast<size_t>(f)];
      lost = lost || f == 0;
    }
    if (lost) continue;  // an index on a dropped field goes with it
    if (named_by_field) d.name = p.info.fields[static_cast<size_t>(d.fields[0] - 1)].name;
    defs.push_back(d);
  }
  for (const auto& d : plan.add_indexes) {
    if (d.primary) Refuse(p, Status::InvalidParameter, "the primary key is given by the key field count");
    CheckFields(img, d);
    CheckSecondaryLevel(img);
    defs.push_back(d);
  }
  for (const auto& d : defs) {
    CheckFields(img, d);
    Secondary slot = PlaceSecondary(img, d, out.secondary);
    // An index kept in a file of the same name keeps that file's spelling.
    for (const auto& s : set.secondary) {
      if (s.x_ext != slot.x_ext) continue;
      slot.x_path = s.x;
      if (!s.y.empty()) slot.y_path = s.y;
    }
    out.secondary.push_back(std::move(slot));
  }
  const Layout layout = CurrentLayout(img);
  std::set<std::string> written;
  if (p.nk > 0) {
    const std::string px = set.primary.empty() ? TableFiles(p.path).PathFor("PX") : set.primary;
    out.files.emplace_back(px, PrimaryIndexFile(img));
  }
  for (const auto& s : out.secondary) BuildSecondaryFiles(img, layout, p.nk, s, &out.files);
  for (const auto& f : out.files) written.insert(f.first);
  auto go = [&](const std::string& path) {
    if (!path.empty() && !written.count(path)) out.remove.push_back(path);
  };
  go(set.primary);
  for (const auto& s : set.secondary) {
    go(s.x);
    go(s.y);
  }
  return out;
}

// ---- Referential integrity ------------------------------------------------------

// Another table's .VAL as a link edit leaves it.
struct OtherChecks {
  std::string db;    // the other table's .DB
  std::string path;  // its .VAL (existing, or the name a new one gets)
  val::ValFile file;
  Image image;       // its .DB, read once
  std::unique_ptr<platform::FileLock> lock;  // held until the group is written
  bool existed = false;
  bool changed = false;
};

// Field numbers as text ("2, 4").
std::string FieldList(const std::vector<uint16_t>& fields) {
  std::string out;
  for (uint16_t f : fields) out += (out.empty() ? "" : ", ") + std::to_string(f);
  return out;
}

// The .DB named `name` in the table's directory, letter case not counted;
// empty when there is none. A name with a directory is refused: a link's
// two tables are in one directory, and their .VALs name each other by file
// name alone.
std::string FindSibling(const Plan& p, const std::string& name, const std::string& what) {
  if (name.empty()) Refuse(p, Status::InvalidParameter, what + " is not named");
  if (name.find_first_of("/\\:") != std::string::npos) {
    Refuse(p, Status::InvalidParameter,
           what + " " + Quoted(name) + " is named with a directory; it must be in the table's own and named by "
           "its file name");
  }
  std::string file = name;
  const std::string ext = platform::ExtractFileExt(file);
  if (ext.empty()) {
    file += ".DB";
  } else if (!platform::EqualsIgnoreCase(ext, ".db")) {
    Refuse(p, Status::InvalidParameter, what + " " + Quoted(name) + " is not a Paradox table (.DB)");
  }
  const std::string dir = platform::HostDirOf(p.path);
  std::vector<std::string> names;
  for (auto& e : WithIoErrors([&] { return p.env->ListDirectory(dir); })) names.push_back(std::move(e.name));
  // The one spelt as asked first, as the other companions are found.
  const std::string found = platform::FindNameIgnoringCase(names, file);
  if (found.empty()) return "";
  const char last = dir.empty() ? '/' : dir.back();
  return dir + (last == '/' ? "" : "/") + found;
}

// The name a table goes by in links: as its .VAL records its path, where
// that is the same file (Paradox spells it as the table was opened: the
// samples' links name "fk1.DB" and "multiple.DB" for fk1.db and
// multiple.db), else as its file is named.
std::string LinkNameOf(const std::string& recorded_path, const std::string& db) {
  const std::string file = platform::HostFileNameOf(db);
  const size_t cut = recorded_path.find_last_of("\\/:");
  const std::string recorded = cut == std::string::npos ? recorded_path : recorded_path.substr(cut + 1);
  return platform::EqualsIgnoreCase(recorded, file) ? recorded : file;
}

bool SameTableName(const std::string& a, const std::string& b) {
  return platform::EqualsIgnoreCase(a, b);
}

// The other table's .VAL, read once: a new model (from its .DB header) when
// it has none. What cannot be read is refused, never rewritten.
OtherChecks& OtherFor(const Plan& p, std::map<std::string, OtherChecks>* others, const std::string& db) {
  const std::string key = platform::AsciiUpper(db);
  auto it = others->find(key);
  if (it != others->end()) return it->second;
  OtherChecks o;
  o.db = db;
  if (p.lock_others) {
    // Its own interrupted writes are finished first; then nobody may open it
    // while its .VAL is read and replaced.
    FinishInterruptedWrites(p.env, db);
    o.lock = LockTableFile(p.env, db, platform::FileLock::Mode::Exclusive);
  }
  o.image = LoadTable(p.env, db);
  const Image& other = o.image;
  const TableInfo& info = other.info();
  std::optional<TableChecks> existing = ReadTableChecks(db, p.env);
  if (existing) {
    o.path = existing->path;
    o.file = std::move(existing->file);
    o.existed = true;
    if (o.file.fields.size() != info.fields.size()) {
      Refuse(p, Status::Unsupported,
             o.path + " describes " + std::to_string(o.file.fields.size()) + " fields, its table " +
                 std::to_string(info.fields.size()) + "; it is not rewritten");
    }
  } else {
    o.path = TableFiles(db).PathFor("VAL");
    o.file.table_path = platform::HostFileNameOf(db);
    const std::string& raw = other.header.raw;
    o.file.version = static_cast<uint8_t>(raw[dbh::kVersion]);
    o.file.change_count = static_cast<uint8_t>(raw[dbh::kChangeCount2]);
    o.file.table_stamp = info.level >= 4 ? GetLE32(raw.data() + dbh::kTableStamp) : 0;
    o.file.next_field_id = static_cast<uint16_t>(info.fields.size() + 1);
    o.file.key_field_count = static_cast<uint16_t>(Keyed(other) ? info.key_field_count : 0);
    for (size_t i = 0; i < info.fields.size(); ++i) {
      o.file.fields.push_back({static_cast<uint16_t>(i + 1), info.fields[i]});
    }
  }
  return others->emplace(key, std::move(o)).first->second;
}

// The canonical bytes of the values at `fields` (1-based) of record `r`,
// each in the form of the matching field of `as`; nullopt when all are blank.
std::optional<std::string> LinkKey(const Image& img, uint32_t r, const std::vector<uint16_t>& fields,
                                   const std::vector<FieldDef>& as, const std::string& file) {
  std::string out;
  bool any = false;
  for (size_t k = 0; k < fields.size(); ++k) {
    const size_t i = fields[k] - 1u;
    const Value v = DecodeField(img.info().fields[i], img.rec(r) + img.offsets[i]);
    any = any || !v.is_null();
    std::string bytes(RecordBytes(as[k]), '\0');
    EncodeField(as[k], v, bytes.data(), file);
    out += bytes;
  }
  if (!any) return std::nullopt;
  return out;
}

// Whether a detail field can hold the master's key field: the same type and
// size, or a long integer for an autoincrement key.
bool LinkFieldsMatch(const FieldDef& detail, const FieldDef& master) {
  if (master.type == FieldType::AutoInc && detail.type == FieldType::Long) return true;
  return detail.type == master.type && detail.size == master.size;
}

// Every record of `img` whose link fields are not all blank must find its
// master record.
void CheckDetailRecords(const Plan& p, const Image& img, const Image& master, const val::DetailLink& link) {
  std::vector<FieldDef> as;
  for (uint16_t f : link.fields) as.push_back(img.info().fields[f - 1u]);
  std::set<std::string> keys;
  for (uint32_t r = 0; r < master.count(); ++r) {
    if (auto k = LinkKey(master, r, link.master_fields, as, master.path)) keys.insert(std::move(*k));
  }
  for (uint32_t r = 0; r < img.count(); ++r) {
    std::optional<std::string> k = LinkKey(img, r, link.fields, as, p.path);
    if (!k || keys.count(*k)) continue;
    std::string values;
    for (uint16_t f : link.fields) {
      const FieldDef& def = img.info().fields[f - 1u];
      values += (values.empty() ? "" : ", ") + FormatValue(def, DecodeField(def, img.rec(r) + img.offsets[f - 1u]));
    }
    Refuse(p, Status::KeyViolation,
           "link " + Quoted(link.name) + " cannot be added: record " + std::to_string(r + 1) + " holds " +
               Quoted(values) + ", which master table " + platform::HostFileNameOf(master.path) +
               " does not have (every record needs its master record, or blank link fields)");
  }
}

// This table's index on `fields` among the new secondary indexes: as a link
// records it, a single-field index by its field, any other by its name.
std::pair<std::string, uint16_t> LinkIndex(const Image& img, const std::vector<Secondary>& secondary,
                                           const std::vector<uint16_t>& fields) {
  for (const Secondary& s : secondary) {
    if (s.def.fields.size() != fields.size()) continue;
    if (!std::equal(fields.begin(), fields.end(), s.def.fields.begin())) continue;
    if (UsesSingleFieldFile(img.info(), s.def)) {
      return {img.info().fields[fields[0] - 1u].name, fields[0]};
    }
    return {s.def.name, 0};
  }
  return {"", 0};
}

void AddLink(const Plan& p, const LinkAdd& add, const Image& img, const std::vector<Secondary>& secondary,
             val::ValFile* m, std::map<std::string, OtherChecks>* others) {
  const std::string what = "link " + Quoted(add.name);
  if (add.name.empty()) Refuse(p, Status::InvalidParameter, "a link added has no name");
  if (add.name.size() >= val::valh::kLinkNameRoom) {
    Refuse(p, Status::InvalidParameter,
           what + ": a link's name has at most " + std::to_string(val::valh::kLinkNameRoom - 1) + " characters");
  }
  for (const auto& l : m->detail_links) {
    if (platform::EqualsIgnoreCase(l.name, add.name)) {
      Refuse(p, Status::InvalidParameter, "the table already has a link named " + Quoted(l.name));
    }
  }
  const std::string master_db = FindSibling(p, add.master, what + "'s master table");
  if (master_db.empty()) {
    Refuse(p, Status::NotFound, what + ": master table " + Quoted(add.master) + " is not in the table's directory");
  }
  if (SameTableName(platform::HostFileNameOf(master_db), platform::HostFileNameOf(p.path))) {
    Refuse(p, Status::InvalidParameter, what + ": a table cannot be its own master");
  }
  OtherChecks& o = OtherFor(p, others, master_db);
  const Image& master = o.image;
  const TableInfo& mi = master.info();
  const std::string master_name = LinkNameOf(o.file.table_path, master_db);
  const size_t nk = Keyed(master) ? mi.key_field_count : 0;
  if (nk == 0) {
    Refuse(p, Status::InvalidParameter, what + ": master table " + master_name + " has no primary key");
  }
  std::vector<uint16_t> master_fields = add.master_fields;
  if (master_fields.empty()) {
    for (size_t i = 1; i <= nk; ++i) master_fields.push_back(static_cast<uint16_t>(i));
  }
  for (size_t k = 0; k < master_fields.size(); ++k) {
    if (master_fields.size() != nk || master_fields[k] != k + 1) {
      Refuse(p, Status::InvalidParameter,
             what + " refers to fields " + FieldList(master_fields) + " of " + master_name +
                 "; a link refers to the master's whole primary key, its first " + std::to_string(nk) + " fields");
    }
  }
  if (add.fields.size() != nk) {
    Refuse(p, Status::InvalidParameter,
           what + " has " + std::to_string(add.fields.size()) + " fields, but the primary key of " + master_name +
               " has " + std::to_string(nk));
  }
  std::set<uint16_t> seen;
  for (size_t k = 0; k < nk; ++k) {
    const uint16_t f = add.fields[k];
    if (f < 1 || f > p.info.fields.size()) {
      Refuse(p, Status::InvalidParameter,
             what + " names field " + std::to_string(f) + " of " + std::to_string(p.info.fields.size()));
    }
    if (!seen.insert(f).second) Refuse(p, Status::InvalidParameter, what + " names field " + std::to_string(f) + " twice");
    const FieldDef& d = p.info.fields[f - 1u];
    const FieldDef& k_def = mi.fields[k];
    if (!LinkFieldsMatch(d, k_def)) {
      Refuse(p, Status::InvalidParameter,
             what + ": field " + Quoted(d.name) + " (" + FieldTypeName(d.type) + " " + std::to_string(d.size) +
                 ") does not match key field " + Quoted(k_def.name) + " of " + master_name + " (" +
                 FieldTypeName(k_def.type) + " " + std::to_string(k_def.size) + ")");
    }
  }
  const auto [index, index_field] = LinkIndex(img, secondary, add.fields);
  if (index.empty()) {
    Refuse(p, Status::InvalidParameter,
           what + ": the table has no secondary index on fields " + FieldList(add.fields) +
               " (in that order); add one first or in the same restructure");
  }
  if (p.info.level != 4 && p.info.level != 5) {
    Refuse(p, Status::Unsupported,
           what + ": the table is of level " + std::to_string(p.info.level) +
               "; the .VAL layout is known for levels 4 and 5");
  }
  if (add.update_rule != val::kUpdateRestrict && add.update_rule != val::kUpdateCascade) {
    Refuse(p, Status::InvalidParameter, what + ": update rule " + std::to_string(add.update_rule) + " is not known");
  }
  if (mi.level != 4 && mi.level != 5) {
    Refuse(p, Status::Unsupported,
           what + ": master table " + master_name + " is of level " + std::to_string(mi.level) +
               "; the .VAL layout is known for levels 4 and 5");
  }

  val::DetailLink link;
  link.name = add.name;
  link.index = index;
  link.index_field = index_field;
  link.master_table = master_name;
  link.update_rule = add.update_rule;
  link.fields = add.fields;
  link.master_fields = master_fields;
  CheckDetailRecords(p, img, master, link);

  val::ValFile& mf = o.file;
  if (!mf.master) {
    mf.master.emplace();
    mf.master->key_fields = master_fields;
  } else if (mf.master->key_fields != master_fields) {
    Refuse(p, Status::Unsupported,
           o.path + " says other tables refer to fields " + FieldList(mf.master->key_fields) +
               " of " + master_name + ", not its primary key " + FieldList(master_fields));
  }
  const std::string detail_name = LinkNameOf(m->table_path, p.path);
  for (const auto& l : mf.master->links) {
    if (platform::EqualsIgnoreCase(l.name, add.name) && SameTableName(l.detail_table, detail_name)) {
      Refuse(p, Status::InvalidParameter,
             o.path + " already has a link named " + Quoted(l.name) + " from this table; drop it first");
    }
  }
  val::MasterLink back;
  back.name = add.name;
  back.detail_table = detail_name;
  back.detail_index = index;
  back.detail_index_field = index_field;
  back.update_rule = add.update_rule;
  back.detail_fields = add.fields;
  // The master's side lists its links as they came.
  mf.master->links.push_back(std::move(back));
  o.changed = true;

  // The detail side keeps its links in order of their names (multiple.val,
  // C.VAL).
  auto at = std::find_if(m->detail_links.begin(), m->detail_links.end(), [&](const val::DetailLink& l) {
    return platform::AsciiUpper(l.name) > platform::AsciiUpper(link.name);
  });
  m->detail_links.insert(at, std::move(link));
}

// Removes from the other table's .VAL the side of link `name` that names
// this table; a missing other table or .VAL leaves nothing to do.
void DropOtherSide(const Plan& p, const std::string& other_table, const std::string& name, bool this_is_master,
                   std::map<std::string, OtherChecks>* others) {
  const std::string db = FindSibling(p, other_table, "the other table of link " + Quoted(name));
  if (db.empty()) return;
  OtherChecks& o = OtherFor(p, others, db);
  const std::string me = platform::HostFileNameOf(p.path);
  if (this_is_master) {
    auto& links = o.file.detail_links;
    const size_t before = links.size();
    links.erase(std::remove_if(links.begin(), links.end(), [&](const val::DetailLink& l) {
                  return platform::EqualsIgnoreCase(l.name, name) && SameTableName(l.master_table, me);
                }), links.end());
    o.changed = o.changed || links.size() != before;
  } else if (o.file.master) {
    auto& links = o.file.master->links;
    const size_t before = links.size();
    links.erase(std::remove_if(links.begin(), links.end(), [&](const val::MasterLink& l) {
                  return platform::EqualsIgnoreCase(l.name, name) && SameTableName(l.detail_table, me);
                }), links.end());
    o.changed = o.changed || links.size() != before;
    if (links.empty()) o.file.master.reset();
  }
}

void DropLink(const Plan& p, const LinkDrop& drop, val::ValFile* m, std::map<std::string, OtherChecks>* others) {
  auto other_matches = [&](const std::string& table) {
    if (drop.other.empty()) return true;
    const std::string want = platform::ExtractFileExt(drop.other).empty() ? drop.other + ".DB" : drop.other;
    return SameTableName(table, want);
  };
  if (!drop.as_master) {
    auto& links = m->detail_links;
    auto it = std::find_if(links.begin(), links.end(), [&](const val::DetailLink& l) {
      return platform::EqualsIgnoreCase(l.name, drop.name) && other_matches(l.master_table);
    });
    if (it == links.end()) Refuse(p, Status::NotFound, "the table has no link named " + Quoted(drop.name) + " to a master");
    const std::string master = it->master_table, name = it->name;
    links.erase(it);
    DropOtherSide(p, master, name, /*this_is_master=*/false, others);
    return;
  }
  std::vector<size_t> found;
  if (m->master) {
    for (size_t i = 0; i < m->master->links.size(); ++i) {
      const auto& l = m->master->links[i];
      if (platform::EqualsIgnoreCase(l.name, drop.name) && other_matches(l.detail_table)) found.push_back(i);
    }
  }
  if (found.empty()) Refuse(p, Status::NotFound, "the table is the master of no link named " + Quoted(drop.name));
  if (found.size() > 1) {
    Refuse(p, Status::InvalidParameter,
           "the table is the master of " + std::to_string(found.size()) + " links named " + Quoted(drop.name) +
               "; name the detail table of the one to drop");
  }
  const val::MasterLink l = m->master->links[found[0]];
  m->master->links.erase(m->master->links.begin() + static_cast<std::ptrdiff_t>(found[0]));
  if (m->master->links.empty()) m->master.reset();
  DropOtherSide(p, l.detail_table, l.name, /*this_is_master=*/true, others);
}

// The master side of each link this table keeps names this table's fields
// and index: when they move, the masters' .VALs follow. A master that is
// gone, or whose .VAL cannot be read, is left as it is.
void FollowOnMasterSides(const Plan& p, const val::ValFile& m, std::map<std::string, OtherChecks>* others) {
  const std::string me = platform::HostFileNameOf(p.path);
  for (const auto& l : m.detail_links) {
    const std::string db = FindSibling(p, l.master_table, "the master table of link " + Quoted(l.name));
    if (db.empty()) continue;
    OtherChecks* o = nullptr;
    try {
      o = &OtherFor(p, others, db);
    } catch (const EngineError& e) {
      if (e.status() != Status::Corrupt && e.status() != Status::Unsupported) throw;
      continue;
    }
    if (!o->file.master) continue;
    for (auto& back : o->file.master->links) {
      if (!platform::EqualsIgnoreCase(back.name, l.name) || !SameTableName(back.detail_table, me)) continue;
      if (back.detail_fields == l.fields && back.detail_index == l.index && back.detail_index_field == l.index_field) {
        continue;
      }
      back.detail_fields = l.fields;
      back.detail_index = l.index;
      back.detail_index_field = l.index_field;
      o->changed = true;
    }
  }
}

// ---- Validity checks -----------------------------------------------------------

bool ChecksNothing(const val::FieldCheck& c) {
  return !c.required && !c.lookup && !c.minimum && !c.maximum && !c.default_value && !c.picture;
}

// A check value of field `from` in the record form of field `to`.
std::string CheckValueAs(const Plan& p, const std::string& value, const FieldDef& from, const FieldDef& to,
                         const char* what) {
  if (SameShape(from, to)) return value;
  const Value v = DecodeField(from, value.data());
  std::string why;
  std::optional<Value> out = v.is_null() ? Value::Null() : ConvertFieldValue(v, from, to, &why);
  std::string bytes(RecordBytes(to), '\0');
  if (out) {
    try {
      EncodeField(to, *out, bytes.data(), p.path);
    } catch (const EngineError& e) {
      out.reset();
      why = e.detail();
    }
  }
  if (!out) {
    Refuse(p, Status::DataLoss,
           "the " + std::string(what) + " of field " + Quoted(to.name) + "'s validity check cannot become " +
               FieldTypeName(to.type) + ": " + why);
  }
  return bytes;
}

uint16_t MapField(const Plan& p, uint16_t old_number, const std::string& what) {
  const int n = old_number < p.new_of_old.size() ? p.new_of_old[old_number] : 0;
  if (n == 0) {
    Refuse(p, Status::InvalidParameter,
           what + " uses field " + std::to_string(old_number) +
               ", which the new structure drops; referential integrity is not changed by a restructure");
  }
  return static_cast<uint16_t>(n);
}

struct ChecksOutcome {
  enum class Action { Leave, Write, Remove } action = Action::Leave;
  std::string path;
  std::string bytes;
  size_t checks = 0;
  // The other tables' .VALs that link edits change, with their locks.
  struct Other {
    Action action = Action::Leave;
    std::string path;
    std::string bytes;
    std::unique_ptr<platform::FileLock> lock;
  };
  std::vector<Other> others;
};

bool NothingLeft(const val::ValFile& m) { return m.checks.empty() && m.detail_links.empty() && !m.master; }

// The other tables' .VALs as the link edits left them.
void PlanOtherChecks(std::map<std::string, OtherChecks>* others, ChecksOutcome* out) {
  for (auto& [key, o] : *others) {
    ChecksOutcome::Other done;
    done.lock = std::move(o.lock);
    done.path = o.path;
    if (o.changed) {
      if (o.file.detail_links.empty() && !o.file.master) o.file.links_section = false;
      if (NothingLeft(o.file)) {
        if (o.existed) done.action = ChecksOutcome::Action::Remove;
      } else {
        done.bytes = val::BuildValFile(o.file, o.path);
        val::ParseValFile(done.bytes, o.path);
        done.action = ChecksOutcome::Action::Write;
      }
    }
    out->others.push_back(std::move(done));
  }
}

ChecksOutcome PlanChecks(const Plan& p, const RestructurePlan& plan, const Image& img,
                         const std::vector<Secondary>& secondary) {
  ChecksOutcome out;
  const bool link_edits = !plan.add_links.empty() || !plan.drop_links.empty();
  std::optional<TableChecks> existing;
  std::string unreadable;
  Status unreadable_status = Status::Unsupported;
  try {
    existing = ReadTableChecks(p.path, p.env);
  } catch (const EngineError& e) {
    if (e.status() != Status::Unsupported && e.status() != Status::Corrupt) throw;
    unreadable = e.what();
    unreadable_status = e.status();
  }
  const bool same_key = p.nk == (Keyed(p.old) ? p.old.info().key_field_count : 0);
  if (!unreadable.empty()) {
    // What cannot be read is never written: it stays as it is while it
    // still describes the table, else the restructure stops.
    if (p.fields_in_place && same_key && plan.check_edits.empty() && !link_edits) {
      out.path = FindChecksFile(p.path, p.env);
      return out;
    }
    Refuse(p, unreadable_status,
           "its validity checks cannot be read (" + unreadable +
               "), so fields cannot move, change or go, nor checks, links or the key change, without losing them");
  }
  if (existing && !plan.drop_indexes.empty()) {
    // A link needs its index; dropping the link in the same description
    // frees it.
    for (const auto& l : existing->file.detail_links) {
      bool link_dropped = false;
      for (const auto& d : plan.drop_links) {
        link_dropped = link_dropped || (!d.as_master && platform::EqualsIgnoreCase(d.name, l.name));
      }
      for (const auto& name : plan.drop_indexes) {
        if (!link_dropped && platform::EqualsIgnoreCase(name, l.index)) {
          Refuse(p, Status::InvalidParameter,
                 "index " + Quoted(name) + " is the one link " + Quoted(l.name) + " uses; drop the link first");
        }
      }
    }
  }
  if (existing && p.fields_unchanged && same_key && plan.check_edits.empty() && !link_edits) {
    out.path = existing->path;
    out.checks = existing->file.checks.size();
    return out;
  }
  if (!existing && plan.check_edits.empty() && !link_edits) return out;

  val::ValFile m;
  const auto& old_fields = p.old.info().fields;
  if (existing) {
    m = existing->file;
    out.path = existing->path;
    if (m.fields.size() != old_fields.size()) {
      Refuse(p, Status::Unsupported,
             existing->path + " describes " + std::to_string(m.fields.size()) + " fields, the table " +
                 std::to_string(old_fields.size()) + "; it is not rewritten");
    }
  } else {
    out.path = TableFiles(p.path).PathFor("VAL");
    m.table_path = platform::HostFileNameOf(p.path);
  }
  // Checks follow their fields; a dropped field's check goes with it.
  std::map<size_t, val::FieldCheck> checks;  // by new field index
  for (const auto& c : m.checks) {
    const int n = p.new_of_old[static_cast<size_t>(c.field) + 1];
    if (n == 0) continue;
    val::FieldCheck moved = c;
    moved.field = static_cast<uint8_t>(n - 1);
    const FieldDef& from = old_fields[c.field];
    const FieldDef& to = p.info.fields[static_cast<size_t>(n - 1)];
    if (moved.minimum) moved.minimum = CheckValueAs(p, *moved.minimum, from, to, "minimum");
    if (moved.maximum) moved.maximum = CheckValueAs(p, *moved.maximum, from, to, "maximum");
    if (moved.default_value) moved.default_value = CheckValueAs(p, *moved.default_value, from, to, "default");
    checks[static_cast<size_t>(n - 1)] = std::move(moved);
  }
  for (const auto& e : plan.check_edits) {
    if (e.field < 1 || e.field > static_cast<int>(p.info.fields.size())) {
      Refuse(p, Status::InvalidParameter,
             "a validity check names field " + std::to_string(e.field) + ", which the new structure lacks");
    }
    const size_t at = static_cast<size_t>(e.field - 1);
    if (e.op == CheckEdit::Op::Drop || ChecksNothing(e.check)) {
      checks.erase(at);
      continue;
    }
    val::FieldCheck c = e.check;
    c.field = static_cast<uint8_t>(at);
    // A changed check keeps the stored bytes of the one it replaces only
    // where they still fit; the writer fills in the rest.
    checks[at] = std::move(c);
  }
  m.checks.clear();
  for (auto& [at, c] : checks) m.checks.push_back(std::move(c));
  for (auto& link : m.detail_links) {
    for (auto& f : link.fields) f = MapField(p, f, "link " + Quoted(link.name));
    if (link.index_field != 0) {
      link.index_field = MapField(p, link.index_field, "link " + Quoted(link.name));
      link.index = p.info.fields[link.index_field - 1u].name;
    }
  }
  if (m.master) {
    for (auto& f : m.master->key_fields) {
      f = MapField(p, f, "the key other tables' links refer to");
      if (f > p.nk) {
        Refuse(p, Status::InvalidParameter,
               "field " + std::to_string(f) + " is part of the key other tables' links refer to, and the new "
               "primary key does not hold it");
      }
    }
  }
  std::map<std::string, OtherChecks> others;  // by the other .DB's path, upper case
  for (const auto& d : plan.drop_links) DropLink(p, d, &m, &others);
  if (!p.fields_unchanged) FollowOnMasterSides(p, m, &others);
  for (const auto& a : plan.add_links) AddLink(p, a, img, secondary, &m, &others);
  // A .VAL without links has no links section (joinb.val, origin.val).
  if (link_edits && m.detail_links.empty() && !m.master) m.links_section = false;
  PlanOtherChecks(&others, &out);
  if (NothingLeft(m)) {
    if (existing) out.action = ChecksOutcome::Action::Remove;
    return out;
  }
  if (p.info.level != 4 && p.info.level != 5) {
    // The layout is known from files Paradox wrote for level 4 and 5 tables
    // only; another level's would be a guess.
    Refuse(p, Status::Unsupported,
           "validity checks of a level " + std::to_string(p.info.level) +
               " table cannot be written (the .VAL layout is known for levels 4 and 5)");
  }
  m.version = static_cast<uint8_t>(p.header[dbh::kVersion]);
  m.change_count = static_cast<uint8_t>(p.header[dbh::kChangeCount2]);
  m.table_stamp = p.info.level >= 4 ? GetLE32(p.header.data() + dbh::kTableStamp) : 0;
  m.next_field_id = static_cast<uint16_t>(p.info.fields.size() + 1);
  m.key_field_count = static_cast<uint16_t>(p.nk);
  m.fields.clear();
  for (size_t i = 0; i < p.info.fields.size(); ++i) {
    m.fields.push_back({static_cast<uint16_t>(i + 1), p.info.fields[i]});
  }
  out.bytes = val::BuildValFile(m, out.path);
  // What is written must read back as the model it came from.
  val::ParseValFile(out.bytes, out.path);
  out.checks = m.checks.size();
  out.action = ChecksOutcome::Action::Write;
  return out;
}

// ---- Putting it together -------------------------------------------------------

struct Rewrite {
  std::unique_ptr<Plan> plan;
  std::string image;
  IndexFiles indexes;
  ChecksOutcome checks;
  std::string mb_path;
  bool old_mb_exists = false;
  RestructureResult result;
};

Rewrite Prepare(Table& table, const RestructurePlan& rp, platform::Env* env, bool for_real) {
  if (!env) env = platform::Env::Default();
  Rewrite w;
  w.plan = std::make_unique<Plan>();
  Plan& p = *w.plan;
  p.path = table.path();
  p.env = env;
  p.lock_others = for_real;
  p.old = LoadTable(env, p.path);
  const TableInfo& old = p.old.info();
  if (old.file_type != 0 && old.file_type != 2) {
    Refuse(p, Status::ReadOnly, "a secondary index is rebuilt with its table, not restructured");
  }
  if (static_cast<uint8_t>(p.old.header.raw[dbh::kAuxPasswords]) != 0) {
    // Where Paradox keeps auxiliary passwords is not known here: rewriting
    // the table could lose them.
    Refuse(p, Status::NotImplemented, "the table has auxiliary passwords, which a restructure cannot carry over");
  }
  ResolveFields(&p, rp);
  if (rp.password) {
    if (rp.password->size() > 31) Refuse(p, Status::InvalidParameter, "a password has at most 31 characters");
    p.key = rp.password->empty() ? 0 : PasswordKey(*rp.password);
  } else {
    p.key = p.old.header.key;
  }
  BuildHeader(&p);

  bool old_blobs = false;
  for (const auto& f : old.fields) old_blobs = old_blobs || IsBlob(f.type);
  w.mb_path = FindMemoFile(p.path, env);
  // A .MB goes with the table only while the table has blob fields.
  w.old_mb_exists = old_blobs && WithIoErrors([&] { return env->Exists(w.mb_path); });
  if (w.old_mb_exists) {
    p.blobs = WithIoErrors([&] {
      return std::make_unique<BlobReader>(env->OpenForRead(w.mb_path), w.mb_path, p.old.header.key);
    });
    const uint16_t mod = static_cast<uint16_t>(p.blobs->mod_count() + 1);
    p.mod = mod == 0 ? 1 : mod;
  }

  uint32_t autoinc = 0;
  std::string records = ConvertRecords(p, &autoinc);
  const size_t rs = p.info.record_size;
  const uint32_t n = p.old.count();
  std::string ordered;
  if (p.nk > 0) {
    std::vector<const char*> rows(n);
    for (uint32_t r = 0; r < n; ++r) rows[r] = records.data() + static_cast<size_t>(r) * rs;
    const std::vector<uint32_t> order = KeyOrder(p.info, p.nk, rows, p.path);
    ordered.reserve(records.size());
    for (uint32_t r : order) ordered.append(rows[r], rs);
    records = std::string();
  } else {
    ordered = std::move(records);
  }
  const size_t block_size = static_cast<size_t>(p.info.block_size_kb) * 1024;
  const std::vector<uint16_t> counts = FullBlockCounts(n, (block_size - kBlockHeader) / rs, p.path);
  DbBlockCounts c;
  c.records = n;
  c.blocks_in_use = c.file_blocks = c.last_block = static_cast<uint16_t>(counts.size());
  c.first_block = counts.empty() ? 0 : 1;
  SetDbBlockCounts(&p.header, c);
  PutLE32(p.header.data() + dbh::kAutoInc, autoinc);
  w.image.reserve(p.header.size() + counts.size() * block_size);
  w.image = p.header;
  AppendDbBlocks(&w.image, ordered, rs, block_size, counts, p.key);
  ordered = std::string();

  const Image img = TableImageView(p.path, w.image);
  w.indexes = PlanIndexes(p, rp, img);
  w.checks = PlanChecks(p, rp, img, w.indexes.secondary);

  w.result.info = img.info();
  w.result.records = n;
  for (const auto& s : w.indexes.secondary) w.result.secondary.push_back(s.def);
  w.result.checks = w.checks.checks;
  w.result.checks_kept_as_they_were = w.checks.action == ChecksOutcome::Action::Leave && !w.checks.path.empty();
  return w;
}

}  // namespace

bool ConversionOffered(FieldType from, FieldType to) {
  if (from == to) return true;
  if (to == FieldType::Alpha) return !IsBinaryBlob(from);
  if (IsNumeric(from) && IsNumeric(to)) return true;
  if ((from == FieldType::Date && to == FieldType::Timestamp) ||
      (from == FieldType::Timestamp && to == FieldType::Date)) {
    return true;
  }
  if (from == FieldType::Alpha) {
    return IsNumeric(to) || to == FieldType::Date || to == FieldType::Time || to == FieldType::Timestamp ||
           to == FieldType::Logical || to == FieldType::Memo || to == FieldType::FmtMemo;
  }
  return from == FieldType::Memo && to == FieldType::FmtMemo;
}

std::optional<Value> ConvertFieldValue(const Value& v, const FieldDef& from, const FieldDef& to, std::string* why) {
  if (v.is_null()) return Value::Null();
  if (!ConversionOffered(from.type, to.type)) {
    *why = std::string("a ") + FieldTypeName(from.type) + " field cannot become a " + FieldTypeName(to.type) + " field";
    return std::nullopt;
  }
  if (from.type == to.type) {
    switch (to.type) {
      case FieldType::Alpha: {
        auto cut = CutTo(v.s, to.size, ' ');
        if (!cut) {
          *why = "the text " + Quoted(v.s) + " is longer than " + std::to_string(to.size) + " characters";
          return std::nullopt;
        }
        return Value::Bytes(*cut);
      }
      case FieldType::Bytes: {
        auto cut = CutTo(v.s, to.size, '\0');
        if (!cut) {
          *why = "bytes beyond the first " + std::to_string(to.size) + " are not zero";
          return std::nullopt;
        }
        return Value::Bytes(*cut);
      }
      case FieldType::Bcd:
        return NumberAs(v, to, why);
      default:
        return v;
    }
  }
  if (to.type == FieldType::Alpha) {
    std::string text = TextOf(v, from);
    auto cut = CutTo(text, to.size, ' ');
    if (!cut) {
      *why = Quoted(text) + " is longer than " + std::to_string(to.size) + " characters";
      return std::nullopt;
    }
    return Value::Bytes(*cut);
  }
  if (from.type == FieldType::Alpha) {
    if (to.type == FieldType::Memo || to.type == FieldType::FmtMemo) return v;
    return TextAs(v.s, to, why);
  }
  if (from.type == FieldType::Memo) return v;  // to a formatted memo
  if (IsNumeric(from.type)) return NumberAs(v, to, why);
  if (from.type == FieldType::Date) return Value::TimestampMs(static_cast<double>(v.i) * kMsPerDay);
  // Timestamp to date.
  const double days = std::floor(v.d / kMsPerDay);
  if (v.d != days * kMsPerDay) {
    *why = FormatTimestamp(v.d) + " is not at midnight";
    return std::nullopt;
  }
  return Value::DateDays(static_cast<int64_t>(days));
}

RestructureResult PlanRestructure(Table& table, const RestructurePlan& plan, platform::Env* env) {
  return Prepare(table, plan, env, /*for_real=*/false).result;
}

RestructureResult RestructureTable(Table& table, const RestructurePlan& plan, platform::Env* env) {
  table.Flush();
  Rewrite w = Prepare(table, plan, env, /*for_real=*/true);
  const Plan& p = *w.plan;
  const bool new_blobs = p.has_blobs;
  table.Replace(std::move(w.image), [&](platform::FileGroup* group) {
    if (new_blobs) {
      const uint32_t key = p.key;
      group->Put(w.mb_path, [&p, key](platform::WritableFile* out) {
        std::string head = NewMbHeader(p.mod);
        if (key) EncryptMbBytes(head.data(), head.size(), key);
        out->Append(head);
        LayOutBlobs(p, [&](std::string bytes) {
          if (key) EncryptMbBytes(bytes.data(), bytes.size(), key);
          out->Append(bytes);
        }, nullptr);
      });
    } else if (w.old_mb_exists) {
      group->Remove(w.mb_path);
    }
    for (auto& [path, data] : w.indexes.files) group->Put(path, std::move(data));
    for (const auto& path : w.indexes.remove) group->Remove(path);
    if (w.checks.action == ChecksOutcome::Action::Write) group->Put(w.checks.path, std::move(w.checks.bytes));
    if (w.checks.action == ChecksOutcome::Action::Remove) group->Remove(w.checks.path);
    for (auto& o : w.checks.others) {
      if (o.action == ChecksOutcome::Action::Write) group->Put(o.path, std::move(o.bytes));
      if (o.action == ChecksOutcome::Action::Remove) group->Remove(o.path);
    }
  });
  return w.result;
}

}  // namespace vexo::engine
