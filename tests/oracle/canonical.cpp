#include "tests/oracle/canonical.h"

#include <cmath>
#include <cstdio>

namespace vexo::oracle {

std::string EscapeText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string FormatDate(int year, int month, int day) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

std::string FormatTime(int64_t ms) {
  char buf[64];
  const bool negative = ms < 0;
  if (negative) ms = -ms;
  std::snprintf(buf, sizeof buf, "%s%02lld:%02lld:%02lld.%03lld", negative ? "-" : "",
                static_cast<long long>(ms / 3600000), static_cast<long long>(ms / 60000 % 60),
                static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
  return buf;
}

std::string FormatDouble(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", value);
  return buf;
}

// Days from 1970-01-01 of a proleptic Gregorian date, by 400-year eras.
static int64_t DaysFromEpoch(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Day number of 1970-01-01 when 0001-01-01 is day 1.
static constexpr int64_t kEpochDayNumber = 719163;

int64_t DayNumberFromCivil(int year, int month, int day) {
  return DaysFromEpoch(year, month, day) + kEpochDayNumber;
}

void CivilFromDayNumber(int64_t days, int* year, int* month, int* day) {
  int64_t z = days - kEpochDayNumber + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(yoe + era * 400 + (m <= 2));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

std::string FormatDayNumber(int64_t days) {
  int y, m, d;
  CivilFromDayNumber(days, &y, &m, &d);
  return FormatDate(y, m, d);
}

std::string FormatTimestampMs(double ms) {
  const int64_t total = static_cast<int64_t>(std::llround(ms));
  int64_t days = total / 86400000;
  int64_t rest = total % 86400000;
  if (rest < 0) {
    rest += 86400000;
    --days;
  }
  return FormatDayNumber(days) + " " + FormatTime(rest);
}

Dump ParseDump(std::string_view text) {
  Dump dump;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
      size_t tab = line.find('\t', start);
      if (tab == std::string_view::npos) {
        fields.emplace_back(line.substr(start));
        break;
      }
      fields.emplace_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    dump.push_back(std::move(fields));
    pos = end + 1;
  }
  return dump;
}

std::string JoinRecord(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) line += '\t';
    line += fields[i];
  }
  return line;
}

}  // namespace vexo::oracle
