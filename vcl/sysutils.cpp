/*
 * Works on Windows-1252 text one byte at a time: folding letter case, comparing texts, and
 * converting between text and numbers or dates. The case helpers share the two byte mappings at
 * the top, and both comparisons fold to small letters before they look at a difference. The StrTo
 * functions trim a copy, require the whole of it to match, and report a failure through NotValid
 * with the caller's untrimmed text. Dates and times go through the platform parsers and become a
 * TDateTime, which the Decode functions split again.
 */
#include "vcl/sysutils.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "platform/dates.h"
#include "platform/text.h"
#include "vcl/charset.h"

namespace vexo::vcl {
namespace {

// Small letter of a Windows-1252 byte, or the byte itself.
unsigned char FoldByte(unsigned char b) {
  if (b >= 'A' && b <= 'Z') return b + 32;
  if (b >= 0xC0 && b <= 0xDE && b != 0xD7) return b + 32;  // À..Þ but ×
  switch (b) {
    case 0x8A: return 0x9A;  // Š
    case 0x8C: return 0x9C;  // Œ
    case 0x8E: return 0x9E;  // Ž
    case 0x9F: return 0xFF;  // Ÿ
    default: return b;
  }
}

unsigned char UpperByte(unsigned char b) {
  if (b >= 'a' && b <= 'z') return b - 32;
  // 0xFF stays out of this range: subtracting 32 would give 0xDF, which is ß, so ÿ has its own
  // case below.
  if (b >= 0xE0 && b <= 0xFE && b != 0xF7) return b - 32;  // à..þ but ÷
  switch (b) {
    case 0x9A: return 0x8A;
    case 0x9C: return 0x8C;
    case 0x9E: return 0x8E;
    case 0xFF: return 0x9F;
    default: return b;  // ß has no capital in the code page
  }
}

// Folds each byte before widening it, so wcscoll never gets to weigh a difference of letter case.
std::wstring FoldedWide(std::string_view s) {
  std::wstring w;
  w.reserve(s.size());
  for (char c : s) {
    w += static_cast<wchar_t>(AnsiToCodePoint(FoldByte(static_cast<unsigned char>(c))));
  }
  return w;
}

}  // namespace

void Abort() { throw EAbort(); }

// The cast also matches classes derived from EAbort.
bool IsSilent(const std::exception& e) { return dynamic_cast<const EAbort*>(&e) != nullptr; }

std::string AnsiUpperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(UpperByte(static_cast<unsigned char>(c)));
  return out;
}

std::string AnsiLowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(FoldByte(static_cast<unsigned char>(c)));
  return out;
}

int AnsiCompareText(std::string_view a, std::string_view b) {
  // wcscoll stops at a NUL; the texts of this system hold none.
  int r = std::wcscoll(FoldedWide(a).c_str(), FoldedWide(b).c_str());
  if (r != 0) return r < 0 ? -1 : 1;
  // Collation may rank different texts as equal. The folded bytes then decide, which keeps the
  // order total and makes 0 agree with AnsiSameText.
  std::string fa = AnsiLowerCase(a), fb = AnsiLowerCase(b);
  int c = fa.compare(fb);  // std::string compares as unsigned bytes
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool AnsiSameText(std::string_view a, std::string_view b) {
  // Folding maps one byte to one byte, so texts of different length can't match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldByte(static_cast<unsigned char>(a[i])) != FoldByte(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string DateTimeToStr(const platform::LocalTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", t.day, t.month, t.year);
  std::string text = buf;
  if (t.hour != 0 || t.minute != 0 || t.second != 0) {
    std::snprintf(buf, sizeof buf, " %02d:%02d:%02d", t.hour, t.minute, t.second);
    text += buf;
  }
  return text;
}

namespace {

// Never returns, so callers may use a parsed value straight after their check.
[[noreturn]] void NotValid(std::string_view s, const char* what) {
  throw EConvertError("'" + std::string(s) + "' is not a valid " + what);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string Trim(std::string_view s) { return std::string(platform::TrimControls(s)); }

int32_t StrToInt(std::string_view s) {
  const std::string t = Trim(s);
  size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  // Refuses an empty text and a lone sign, both of which strtoll would turn into 0.
  if (i == t.size()) NotValid(s, "integer value");
  for (size_t k = i; k < t.size(); ++k) {
    if (!IsDigit(t[k])) NotValid(s, "integer value");
  }
  // strtoll sets errno only on failure; an ERANGE left by an earlier call would otherwise reject a
  // good number.
  errno = 0;
  const long long v = std::strtoll(t.c_str(), nullptr, 10);
  // ERANGE covers texts beyond 64 bits, the bounds those beyond 32: -2147483648 passes, 2147483648
  // does not.
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) NotValid(s, "integer value");
  return static_cast<int32_t>(v);
}

double StrToFloat(std::string_view s) {
  const std::string t = Trim(s);
  // Only plain decimal notation: strtod would also take hex, "inf" and "nan".
  size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  // Counts digits on both sides of the point, so "5." and ".5" pass but "." fails.
  size_t digits = 0;
  for (; i < t.size() && IsDigit(t[i]); ++i) ++digits;
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && IsDigit(t[i]); ++i) ++digits;
  }
  if (digits == 0) NotValid(s, "floating point value");
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    size_t exp = 0;
    for (; i < t.size() && IsDigit(t[i]); ++i) ++exp;
    if (exp == 0) NotValid(s, "floating point value");
  }
  if (i != t.size()) NotValid(s, "floating point value");
  const double v = std::strtod(t.c_str(), nullptr);
  // An exponent can overflow the type: "1e999" is well formed but yields infinity.
  if (!std::isfinite(v)) NotValid(s, "floating point value");
  return v;
}

// The shop's fixed formats: day-first dates, minutes and seconds of one or
// two digits.
constexpr platform::DateText kDateText = platform::DateText::kDayFirst;
constexpr platform::TimeText kTimeText = platform::TimeText::kOneOrTwoDigitFields;

TDateTime StrToDate(std::string_view s) {
  const std::string t = Trim(s);
  size_t pos = 0;
  const auto days = platform::ParseDate(t, &pos, kDateText);
  // pos is where the parser stopped; anything left after the date makes the text invalid.
  if (!days || pos != t.size()) NotValid(s, "date");
  // Moves the day count to the TDateTime epoch: 1 January 1900 becomes 2.
  return static_cast<double>(*days - platform::TDateTimeEpochDays());
}

TDateTime StrToTime(std::string_view s) {
  const std::string t = Trim(s);
  size_t pos = 0;
  const auto ms = platform::ParseTimeOfDay(t, &pos, kTimeText);
  if (!ms || pos != t.size()) NotValid(s, "time");
  // Noon is 43200000 ms of 86400000, giving 0.5.
  return static_cast<double>(*ms) / platform::kMsPerDay;
}

TDateTime StrToDateTime(std::string_view s) {
  const std::string t = Trim(s);
  size_t pos = 0;
  const auto days = platform::ParseDate(t, &pos, kDateText);
  if (!days) NotValid(s, "date and time");
  int64_t ms = 0;
  if (pos < t.size()) {
    const size_t before = pos;
    while (pos < t.size() && t[pos] == ' ') ++pos;
    // At least one blank must separate date and time; if pos has not moved, the rest is refused
    // unparsed.
    const auto time = pos == before ? std::nullopt : platform::ParseTimeOfDay(t, &pos, kTimeText);
    if (!time || pos != t.size()) NotValid(s, "date and time");
    ms = *time;
  }
  // The day count goes in as ParseDate gave it, without the epoch subtraction of StrToDate.
  return platform::JoinTDateTime(*days, ms);
}

void DecodeDate(TDateTime value, uint16_t* year, uint16_t* month, uint16_t* day) {
  int64_t days = 0, ms = 0;
  platform::SplitTDateTime(value, &days, &ms);
  int y = 0, m = 0, d = 0;
  platform::CivilFromDays(days, &y, &m, &d);
  *year = static_cast<uint16_t>(y);
  *month = static_cast<uint16_t>(m);
  *day = static_cast<uint16_t>(d);
}

// Uses the same split as DecodeDate, so both results for one value belong together. For example,
// 45296789 ms gives 12, 34, 56 and 789. All four pointers are written unconditionally and must not
// be null.
void DecodeTime(TDateTime value, uint16_t* hour, uint16_t* minute, uint16_t* second, uint16_t* msec) {
  int64_t days = 0, ms = 0;
  platform::SplitTDateTime(value, &days, &ms);
  *hour = static_cast<uint16_t>(ms / 3600000);
  *minute = static_cast<uint16_t>(ms / 60000 % 60);
  *second = static_cast<uint16_t>(ms / 1000 % 60);
  *msec = static_cast<uint16_t>(ms % 1000);
}

}  // namespace vexo::vcl
