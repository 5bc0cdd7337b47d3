#include "gui/win32_text.h"

#include "gui/win32_api.h"

namespace vexo::gui {

namespace {
constexpr UINT kCodePage = 1252;
}

std::wstring WideFromAnsi(std::string_view ansi) {
  if (ansi.empty()) return {};
  const int size = static_cast<int>(ansi.size());
  // Every byte of the code page is one UTF-16 unit.
  std::wstring wide(ansi.size(), L'\0');
  const int n = MultiByteToWideChar(kCodePage, 0, ansi.data(), size, wide.data(), size);
  wide.resize(n > 0 ? static_cast<size_t>(n) : 0);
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
