#include "engine/table/restructure_steps.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "engine/files/file_io.h"
#include "engine/files/storage.h"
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

using platform::kMsPerDay;

namespace {

bool IsInteger(FieldType t) { return t == FieldType::Short || t == FieldType::Long || t == FieldType::AutoInc; }
bool IsFloat(FieldType t) { return t == FieldType::Number || t == FieldType::Money; }
bool IsNumeric(FieldType t) { return IsInteger(t) || IsFloat(t) || t == FieldType::Bcd; }
bool IsBinaryBlob(FieldType t) { return t == FieldType::Binary || t == FieldType::Graphic || t == FieldType::Ole; }

// A value as a refusal shows it: its start, on one line. A memo's whole text
// would bury the message.
constexpr size_t kSampleChars = 24;
std::string Sample(const std::string& text) { return platform::QuotedVisibly(text, kSampleChars); }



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
    *why = Sample(text) + " is not a number";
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
    *why = Sample(raw) + " is not " + what;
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
          *why = "the text " + Sample(v.s) + " is longer than " + std::to_string(to.size) + " characters";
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
      *why = "the text " + Sample(text) + " is longer than " + std::to_string(to.size) + " characters";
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

}  // namespace vexo::engine
