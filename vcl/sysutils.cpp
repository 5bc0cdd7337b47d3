#include "vcl/sysutils.h"

#include <cstdio>
#include <cwchar>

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

}  // namespace vexo::vcl
