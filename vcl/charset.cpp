#include "vcl/charset.h"


#include <array>
#include <optional>
#include <unordered_map>

#include "platform/codepage.h"

namespace vexo::vcl {
namespace {

// The code page's 256 code points, taken from the system's converter once.
// Should the converter be missing, bytes stand for themselves (ISO 8859-1),
// which differs only in 0x80..0x9F.
const std::array<char32_t, 256>& Table() {
  static const std::array<char32_t, 256> table = [] {
    std::array<char32_t, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = static_cast<char32_t>(b);
    const std::optional<std::array<uint32_t, 256>> bytes = platform::CodePageBytes(1252);
    if (!bytes) return t;
    for (int b = 0x80; b < 256; ++b) {
      // Undefined bytes keep their own number (a C1 control).
      if ((*bytes)[b] != platform::kNoCodePoint) t[b] = static_cast<char32_t>((*bytes)[b]);
    }
    return t;
  }();
  return table;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

char32_t AnsiToCodePoint(unsigned char byte) { return Table()[byte]; }

std::string AnsiToUtf8(std::string_view ansi) {
  std::string out;
  out.reserve(ansi.size());
  for (char c : ansi) AppendUtf8(out, AnsiToCodePoint(static_cast<unsigned char>(c)));
  return out;
}

std::string CodePointsToAnsi(std::u32string_view text, char replacement) {
  static const std::unordered_map<char32_t, char> reverse = [] {
    std::unordered_map<char32_t, char> r;
    for (int b = 255; b >= 0; --b) r[Table()[b]] = static_cast<char>(b);
    return r;
  }();
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) {
    auto it = reverse.find(cp);
    out += it == reverse.end() ? replacement : it->second;
  }
  return out;
}

}  // namespace vexo::vcl
