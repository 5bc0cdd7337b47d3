#include <langinfo.h>
#include <locale.h>
#include <time.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/dates.h"
#include "platform/system.h"

namespace vexo::platform {

namespace {

// `format` applied to `tm` by strftime under the thread's locale.
std::string Strftime(const char* format, const struct tm& tm) {
  if (format == nullptr || *format == '\0') return "";
  for (size_t size = 128; size <= 8192; size *= 4) {
    std::vector<char> buf(size);
    const size_t n = ::strftime(buf.data(), buf.size(), format, &tm);
    if (n > 0) return std::string(buf.data(), n);
  }
  return "";  // nothing, or more than any date
}

// Text in the thread's locale's character set as code points (wchar_t is
// UCS-4 with glibc); a byte that does not decode counts as no character.
std::u32string CodePoints(const std::string& text) {
  std::u32string out;
  mbstate_t state = {};
  for (size_t i = 0; i < text.size();) {
    wchar_t c = 0;
    const size_t n = ::mbrtowc(&c, text.data() + i, text.size() - i, &state);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      out.push_back(U'\uFFFD');
      state = mbstate_t{};
      ++i;
      continue;
    }
    out.push_back(static_cast<char32_t>(c));
    i += n == 0 ? 1 : n;
  }
  return out;
}

struct tm TmOf(const LocalTime& t) {
  struct tm tm = {};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  tm.tm_isdst = -1;
  // Day 1 (1 January of the year 1) was a Monday.
  const int64_t days = DaysFromCivil(t.year, t.month, t.day);
  tm.tm_wday = static_cast<int>(days % 7);
  tm.tm_yday = static_cast<int>(days - DaysFromCivil(t.year, 1, 1));
  // The zone of that moment, for formats that name it.
  struct tm probe = tm;
  if (::mktime(&probe) != static_cast<time_t>(-1)) {
    tm.tm_isdst = probe.tm_isdst;
    tm.tm_gmtoff = probe.tm_gmtoff;
    tm.tm_zone = probe.tm_zone;
  }
  return tm;
}

}  // namespace

std::string ShortDateLongTimeText(const LocalTime& t) {
  // The LC_TIME locale's formats and names, decoded in its own character
  // set (its names are written in that).
  const char* name = ::setlocale(LC_TIME, nullptr);
  locale_t own = ::newlocale(LC_TIME_MASK | LC_CTYPE_MASK, name != nullptr ? name : "C", locale_t{});
  const locale_t before = own != locale_t{} ? ::uselocale(own) : locale_t{};
  const struct tm tm = TmOf(t);
  std::string text = Strftime(::nl_langinfo(D_FMT), tm);
  if (t.hour != 0 || t.minute != 0 || t.second != 0) text += " " + Strftime(::nl_langinfo(T_FMT), tm);
  const std::u32string points = CodePoints(text);
  if (own != locale_t{}) {
    ::uselocale(before);
    ::freelocale(own);
  }
  return FromCodePoints(points, 1252);
}

}  // namespace vexo::platform
