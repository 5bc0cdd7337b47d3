#include "gui/win32_text.h"

#include "gui/win32_api.h"
#include "vcl/charset.h"

namespace vexo::gui {

namespace {
constexpr UINT kCodePage = 1252;
}

std::wstring WideFromAnsi(std::string_view ansi) {
  std::wstring wide;
  wide.reserve(ansi.size());
  for (const char32_t cp : vcl::AnsiToCodePoints(ansi)) {
    if (cp < 0x10000) {
      wide += static_cast<wchar_t>(cp);
    } else {
      wide += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
      wide += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return wide;
}

std::string AnsiFromWide(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(kCodePage, 0, wide.data(), size, nullptr, 0, "?", nullptr);
  if (n <= 0) return {};
  std::string ansi(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(kCodePage, 0, wide.data(), size, ansi.data(), n, "?", nullptr);
  return ansi;
}

}  // namespace vexo::gui
