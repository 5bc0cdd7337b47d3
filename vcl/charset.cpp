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

// The length of the well-formed UTF-8 sequence of two or more bytes at
// `at`, its character in `cp`; 0 when there is none (no overlong forms,
// no surrogates, nothing above U+10FFFF).
size_t Utf8Sequence(std::string_view text, size_t at, char32_t& cp) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  cp = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    const unsigned char b = static_cast<unsigned char>(text[at + i]);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return 0;
    cp = cp << 6 | (b & 0x3F);
  }
  return length;
}

}  // namespace

char32_t AnsiToCodePoint(unsigned char byte) { return Table()[byte]; }

std::u32string AnsiToCodePoints(std::string_view ansi) {
  std::u32string out;
  out.reserve(ansi.size());
  for (size_t i = 0; i < ansi.size();) {
    char32_t cp;
    if (const size_t n = Utf8Sequence(ansi, i, cp)) {
      out += cp;
      i += n;
    } else {
      out += AnsiToCodePoint(static_cast<unsigned char>(ansi[i++]));
    }
  }
  return out;
}

std::string AnsiToUtf8(std::string_view ansi) {
  std::string out;
  out.reserve(ansi.size());
  for (char32_t cp : AnsiToCodePoints(ansi)) AppendUtf8(out, cp);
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
