#include <string>

#include "platform/codepage.h"
#include "platform/dates.h"
#include "platform/system.h"
#include "platform/win32.h"

namespace vexo::platform {

namespace {

// What `call` (GetDateFormatW or GetTimeFormatW) writes; empty when it fails.
template <typename Call>
std::wstring Formatted(Call call) {
  const int size = call(nullptr, 0);
  if (size <= 0) return L"";
  std::wstring text(static_cast<size_t>(size), L'\0');
  const int n = call(text.data(), size);
  text.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);  // without its zero
  return text;
}

std::u32string CodePoints(const std::wstring& text) {
  std::u32string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(text[++i]) - 0xDC00));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string ShortDateLongTimeText(const LocalTime& t) {
  SYSTEMTIME st = {};
  st.wYear = static_cast<WORD>(t.year);
  st.wMonth = static_cast<WORD>(t.month);
  st.wDay = static_cast<WORD>(t.day);
  // Day 1 (1 January of the year 1) was a Monday.
  st.wDayOfWeek = static_cast<WORD>(DaysFromCivil(t.year, t.month, t.day) % 7);
  st.wHour = static_cast<WORD>(t.hour);
  st.wMinute = static_cast<WORD>(t.minute);
  st.wSecond = static_cast<WORD>(t.second);
  std::wstring text = Formatted([&st](wchar_t* out, int size) {
    return GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, out, size);
  });
  if (t.hour != 0 || t.minute != 0 || t.second != 0) {
    // No flags: the user's long time format.
    text += L" " + Formatted([&st](wchar_t* out, int size) {
      return GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &st, nullptr, out, size);
    });
  }
  return FromCodePoints(CodePoints(text), 1252);
}

}  // namespace vexo::platform
