#include "vcl/sysutils.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "engine/format/value.h"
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
  if (b >= 0xE0 && b <= 0xFE && b != 0xF7) return b - 32;  // à..þ but ÷
  switch (b) {
    case 0x9A: return 0x8A;
    case 0x9C: return 0x8C;
    case 0x9E: return 0x8E;
    case 0xFF: return 0x9F;
    default: return b;  // ß has no capital in the code page
  }
}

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
  std::string fa = AnsiLowerCase(a), fb = AnsiLowerCase(b);
  int c = fa.compare(fb);  // std::string compares as unsigned bytes
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool AnsiSameText(std::string_view a, std::string_view b) {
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

constexpr double kMsPerDay = 86400000.0;

int64_t EpochDays() {
  static const int64_t days = engine::DaysFromCivil(1899, 12, 30);
  return days;
}

[[noreturn]] void NotValid(std::string_view s, const char* what) {
  throw EConvertError("'" + std::string(s) + "' is not a valid " + what);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads 1 to `max` digits at `*pos`; false when there is none.
bool ReadNumber(std::string_view s, size_t* pos, size_t max, int* value, size_t* digits = nullptr) {
  size_t n = 0;
  int v = 0;
  while (*pos + n < s.size() && n < max && IsDigit(s[*pos + n])) v = v * 10 + (s[*pos + n++] - '0');
  if (n == 0) return false;
  *pos += n;
  *value = v;
  if (digits != nullptr) *digits = n;
  return true;
}

bool ValidDay(int year, int month, int day) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// d/m/y from `*pos`: the day as TDateTime days, or false.
bool ParseDate(std::string_view s, size_t* pos, double* days) {
  int day = 0, month = 0, year = 0;
  size_t year_digits = 0;
  if (!ReadNumber(s, pos, 2, &day) || *pos >= s.size() || s[*pos] != '/') return false;
  ++*pos;
  if (!ReadNumber(s, pos, 2, &month) || *pos >= s.size() || s[*pos] != '/') return false;
  ++*pos;
  if (!ReadNumber(s, pos, 4, &year, &year_digits)) return false;
  if (year_digits == 2) {
    year += year < 50 ? 2000 : 1900;
  } else if (year_digits != 4) {
    return false;
  }
  if (!ValidDay(year, month, day)) return false;
  *days = static_cast<double>(engine::DaysFromCivil(year, month, day) - EpochDays());
  return true;
}

// h:n[:s[.z]] from `*pos`: milliseconds after midnight, or false.
bool ParseTime(std::string_view s, size_t* pos, int64_t* ms) {
  int hour = 0, minute = 0, second = 0, milli = 0;
  if (!ReadNumber(s, pos, 2, &hour) || *pos >= s.size() || s[*pos] != ':') return false;
  ++*pos;
  if (!ReadNumber(s, pos, 2, &minute)) return false;
  if (*pos < s.size() && s[*pos] == ':') {
    ++*pos;
    if (!ReadNumber(s, pos, 2, &second)) return false;
    if (*pos < s.size() && s[*pos] == '.') {
      ++*pos;
      size_t digits = 0;
      if (!ReadNumber(s, pos, 3, &milli, &digits)) return false;
      for (; digits < 3; ++digits) milli *= 10;
    }
  }
  if (hour > 23 || minute > 59 || second > 59) return false;
  *ms = ((static_cast<int64_t>(hour) * 60 + minute) * 60 + second) * 1000 + milli;
  return true;
}

// Days and a time of day as one TDateTime: before the epoch the time of day
// still counts forward from midnight.
TDateTime Join(double days, int64_t ms) {
  const double frac = static_cast<double>(ms) / kMsPerDay;
  return days < 0 ? days - frac : days + frac;
}

void Split(TDateTime v, int64_t* days, int64_t* ms) {
  const double whole = std::trunc(v);
  int64_t m = std::llround(std::fabs(v - whole) * kMsPerDay);
  int64_t d = static_cast<int64_t>(whole);
  if (m >= static_cast<int64_t>(kMsPerDay)) {
    m -= static_cast<int64_t>(kMsPerDay);
    d += v < 0 ? -1 : 1;
  }
  *days = d + EpochDays();
  *ms = m;
}

}  // namespace

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

int32_t StrToInt(std::string_view s) {
  const std::string t = Trim(s);
  size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  if (i == t.size()) NotValid(s, "integer value");
  for (size_t k = i; k < t.size(); ++k) {
    if (!IsDigit(t[k])) NotValid(s, "integer value");
  }
  errno = 0;
  const long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) NotValid(s, "integer value");
  return static_cast<int32_t>(v);
}

double StrToFloat(std::string_view s) {
  const std::string t = Trim(s);
  // Only plain decimal notation: strtod would also take hex, "inf" and "nan".
  size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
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
  if (!std::isfinite(v)) NotValid(s, "floating point value");
  return v;
}

TDateTime StrToDate(std::string_view s) {
  const std::string t = Trim(s);
  size_t pos = 0;
  double days = 0;
  if (!ParseDate(t, &pos, &days) || pos != t.size()) NotValid(s, "date");
  return days;
}

TDateTime StrToTime(std::string_view s) {
  const std::string t = Trim(s);
  size_t pos = 0;
  int64_t ms = 0;
  if (!ParseTime(t, &pos, &ms) || pos != t.size()) NotValid(s, "time");
  return static_cast<double>(ms) / kMsPerDay;
}

TDateTime StrToDateTime(std::string_view s) {
  const std::string t = Trim(s);
  size_t pos = 0;
  double days = 0;
  int64_t ms = 0;
  if (!ParseDate(t, &pos, &days)) NotValid(s, "date and time");
  if (pos < t.size()) {
    const size_t before = pos;
    while (pos < t.size() && t[pos] == ' ') ++pos;
    if (pos == before || !ParseTime(t, &pos, &ms) || pos != t.size()) NotValid(s, "date and time");
  }
  return Join(days, ms);
}

void DecodeDate(TDateTime value, uint16_t* year, uint16_t* month, uint16_t* day) {
  int64_t days = 0, ms = 0;
  Split(value, &days, &ms);
  int y = 0, m = 0, d = 0;
  engine::CivilFromDays(days, &y, &m, &d);
  *year = static_cast<uint16_t>(y);
  *month = static_cast<uint16_t>(m);
  *day = static_cast<uint16_t>(d);
}

void DecodeTime(TDateTime value, uint16_t* hour, uint16_t* minute, uint16_t* second, uint16_t* msec) {
  int64_t days = 0, ms = 0;
  Split(value, &days, &ms);
  *hour = static_cast<uint16_t>(ms / 3600000);
  *minute = static_cast<uint16_t>(ms / 60000 % 60);
  *second = static_cast<uint16_t>(ms / 1000 % 60);
  *msec = static_cast<uint16_t>(ms % 1000);
}

}  // namespace vexo::vcl
