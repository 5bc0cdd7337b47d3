#include "platform/dates.h"

#include <cmath>

namespace vexo::platform {

namespace {

constexpr int64_t kDaysFrom0001To1970 = 719162;  // 0001-01-01 .. 1970-01-01

}  // namespace

int64_t DaysFromCivil(int year, int month, int day) {
  int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (month + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t unix_days = era * 146097 + doe - 719468;
  return unix_days + kDaysFrom0001To1970 + 1;
}

void CivilFromDays(int64_t days, int* year, int* month, int* day) {
  int64_t z = days - 1 - kDaysFrom0001To1970 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  *year = static_cast<int>(y);
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

bool IsCivilDate(int year, int month, int day) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

int64_t TDateTimeEpochDays() {
  static const int64_t days = DaysFromCivil(1899, 12, 30);
  return days;
}

double JoinTDateTime(int64_t days, int64_t ms) {
  const double d = static_cast<double>(days - TDateTimeEpochDays());
  const double frac = static_cast<double>(ms) / kMsPerDay;
  return d < 0 ? d - frac : d + frac;
}

void SplitTDateTime(double value, int64_t* days, int64_t* ms) {
  const double whole = std::trunc(value);
  int64_t m = std::llround(std::fabs(value - whole) * kMsPerDay);
  int64_t d = static_cast<int64_t>(whole);
  if (m >= kMsPerDay) {
    m -= kMsPerDay;
    d += value < 0 ? -1 : 1;
  }
  *days = d + TDateTimeEpochDays();
  *ms = m;
}

bool ReadDigits(std::string_view s, size_t* pos, size_t min, size_t max, int* value, size_t* count) {
  size_t n = 0;
  int v = 0;
  while (*pos + n < s.size() && n < max && s[*pos + n] >= '0' && s[*pos + n] <= '9') v = v * 10 + (s[*pos + n++] - '0');
  if (n == 0 || n < min) return false;
  *pos += n;
  *value = v;
  if (count != nullptr) *count = n;
  return true;
}

std::optional<int64_t> ParseDate(std::string_view s, size_t* pos, DateText form) {
  size_t i = *pos;
  int year = 0, month = 0, day = 0;
  if (form == DateText::kIsoOrMonthFirst) {
    int first = 0;
    if (!ReadDigits(s, &i, 1, 4, &first) || i >= s.size()) return std::nullopt;
    const char sep = s[i];
    if (sep != '-' && sep != '/') return std::nullopt;
    int second = 0;
    ++i;
    if (!ReadDigits(s, &i, 1, 2, &second) || i >= s.size() || s[i] != sep) return std::nullopt;
    ++i;
    if (sep == '-') {
      year = first, month = second;
      if (!ReadDigits(s, &i, 1, 2, &day)) return std::nullopt;
    } else {
      month = first, day = second;
      if (!ReadDigits(s, &i, 4, 4, &year)) return std::nullopt;
    }
  } else {
    size_t year_digits = 0;
    if (!ReadDigits(s, &i, 1, 2, &day) || i >= s.size() || s[i] != '/') return std::nullopt;
    ++i;
    if (!ReadDigits(s, &i, 1, 2, &month) || i >= s.size() || s[i] != '/') return std::nullopt;
    ++i;
    if (!ReadDigits(s, &i, 1, 4, &year, &year_digits)) return std::nullopt;
    if (year_digits == 2) {
      year += year < 50 ? 2000 : 1900;
    } else if (year_digits != 4) {
      return std::nullopt;
    }
  }
  if (!IsCivilDate(year, month, day)) return std::nullopt;
  *pos = i;
  return DaysFromCivil(year, month, day);
}

std::optional<int64_t> ParseTimeOfDay(std::string_view s, size_t* pos, TimeText form) {
  const size_t min = form == TimeText::kTwoDigitFields ? 2 : 1;
  size_t i = *pos;
  int h = 0, m = 0, sec = 0, ms = 0;
  if (!ReadDigits(s, &i, 1, 2, &h) || i >= s.size() || s[i] != ':') return std::nullopt;
  ++i;
  if (!ReadDigits(s, &i, min, 2, &m)) return std::nullopt;
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (!ReadDigits(s, &i, min, 2, &sec)) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t digits = 0;
      if (!ReadDigits(s, &i, 1, 3, &ms, &digits)) return std::nullopt;
      for (; digits < 3; ++digits) ms *= 10;
    }
  }
  if (h > 23 || m > 59 || sec > 59) return std::nullopt;
  *pos = i;
  return ((static_cast<int64_t>(h) * 60 + m) * 60 + sec) * 1000 + ms;
}

}  // namespace vexo::platform
