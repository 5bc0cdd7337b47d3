#include "engine/format/text_form.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace vexo::engine {

namespace {

void AppendEscaped(std::string* out, const std::string& s) {
  // Runs of plain bytes go in whole; only the four escaped ones one by one.
  size_t from = 0;
  for (size_t at = s.find_first_of("\t\n\r\\"); at != std::string::npos; at = s.find_first_of("\t\n\r\\", from)) {
    out->append(s, from, at - from);
    switch (s[at]) {
      case '\t': *out += "\\t"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      default: *out += "\\\\"; break;
    }
    from = at + 1;
  }
  out->append(s, from, std::string::npos);
}

void AppendHex(std::string* out, const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  for (unsigned char c : s) {
    out->push_back(kDigits[c >> 4]);
    out->push_back(kDigits[c & 15]);
  }
}

constexpr int64_t kMsPerDay = 86400000;

}  // namespace

std::string FormatDate(int64_t days) {
  int y, m, d;
  CivilFromDays(days, &y, &m, &d);
  char buf[48];
  if (y < 0) {
    std::snprintf(buf, sizeof buf, "-%04d-%02d-%02d", -y, m, d);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  }
  return buf;
}

std::string FormatTime(int64_t ms) {
  char buf[64];
  const char* sign = ms < 0 ? "-" : "";
  const uint64_t u = ms < 0 ? static_cast<uint64_t>(-(ms + 1)) + 1 : static_cast<uint64_t>(ms);
  std::snprintf(buf, sizeof buf, "%s%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64 ".%03" PRIu64, sign,
                u / 3600000, u / 60000 % 60, u / 1000 % 60, u % 1000);
  return buf;
}

std::string FormatTimestamp(double ms) {
  // Far outside any calendar the text would be meaningless; show the number.
  if (!std::isfinite(ms) || std::fabs(ms) > 9.0e17) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", ms);
    return buf;
  }
  const int64_t total = std::llround(ms);
  int64_t days = total / kMsPerDay;
  int64_t rest = total % kMsPerDay;
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  return FormatDate(days) + " " + FormatTime(rest);
}

std::string FormatValue(const FieldDef& field, const Value& value) {
  if (value.is_null()) return "\\N";
  std::string out;
  char buf[64];
  switch (value.kind) {
    case Value::Kind::Null:
      return "\\N";
    case Value::Kind::Int:
      std::snprintf(buf, sizeof buf, "%" PRId64, value.i);
      return buf;
    case Value::Kind::Double:
      std::snprintf(buf, sizeof buf, "%.17g", value.d);
      return buf;
    case Value::Kind::Bool:
      return value.b ? "true" : "false";
    case Value::Kind::Date:
      return FormatDate(value.i);
    case Value::Kind::Time:
      return FormatTime(value.i);
    case Value::Kind::Timestamp:
      return FormatTimestamp(value.d);
    case Value::Kind::Bcd:
      return value.s;
    case Value::Kind::Bytes:
      switch (field.type) {
        case FieldType::Alpha:
        case FieldType::Memo:
        case FieldType::FmtMemo:
          AppendEscaped(&out, value.s);
          break;
        default:
          AppendHex(&out, value.s);
      }
      return out;
  }
  return "\\N";
}

std::string FormatRecord(const std::vector<FieldDef>& fields, const Record& record) {
  std::string line;
  for (size_t i = 0; i < record.size(); ++i) {
    if (i) line.push_back('\t');
    static const FieldDef kAnon;
    line += FormatValue(i < fields.size() ? fields[i] : kAnon, record[i]);
  }
  return line;
}

}  // namespace vexo::engine
