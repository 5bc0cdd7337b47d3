/*
 * Converts text between code pages one character at a time, by way of code points, and hands out
 * the byte table of a page. Each page asked for is loaded once into a process-wide cache under a
 * mutex and then read without it. ConvertCodePage looks up both pages, decodes the whole input
 * with the first and encodes the result with the second. Single-byte pages work from the cached
 * tables, while multi-byte ones call Windows for their high bytes.
 */
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/codepage.h"
#include "platform/win32.h"

namespace vexo::platform {

namespace {

// HP Roman-8 from 0x80 (Windows has no code page for it); 0xFF is none.
constexpr uint16_t kRoman8High[128] = {
    0x0080, 0x0081, 0x0082, 0x0083, 0x0084, 0x0085, 0x0086, 0x0087, 0x0088, 0x0089, 0x008a, 0x008b, 0x008c,
    0x008d, 0x008e, 0x008f, 0x0090, 0x0091, 0x0092, 0x0093, 0x0094, 0x0095, 0x0096, 0x0097, 0x0098, 0x0099,
    0x009a, 0x009b, 0x009c, 0x009d, 0x009e, 0x009f, 0x00a0, 0x00c0, 0x00c2, 0x00c8, 0x00ca, 0x00cb, 0x00ce,
    0x00cf, 0x00b4, 0x02cb, 0x02c6, 0x00a8, 0x02dc, 0x00d9, 0x00db, 0x20a4, 0x00af, 0x00dd, 0x00fd, 0x00b0,
    0x00c7, 0x00e7, 0x00d1, 0x00f1, 0x00a1, 0x00bf, 0x00a4, 0x00a3, 0x00a5, 0x00a7, 0x0192, 0x00a2, 0x00e2,
    0x00ea, 0x00f4, 0x00fb, 0x00e1, 0x00e9, 0x00f3, 0x00fa, 0x00e0, 0x00e8, 0x00f2, 0x00f9, 0x00e4, 0x00eb,
    0x00f6, 0x00fc, 0x00c5, 0x00ee, 0x00d8, 0x00c6, 0x00e5, 0x00ed, 0x00f8, 0x00e6, 0x00c4, 0x00ec, 0x00d6,
    0x00dc, 0x00c9, 0x00ef, 0x00df, 0x00d4, 0x00c1, 0x00c3, 0x00e3, 0x00d0, 0x00f0, 0x00cd, 0x00cc, 0x00d3,
    0x00d2, 0x00d5, 0x00f5, 0x0160, 0x0161, 0x00da, 0x0178, 0x00ff, 0x00de, 0x00fe, 0x00b7, 0x00b5, 0x00b6,
    0x00be, 0x2014, 0x00bc, 0x00bd, 0x00aa, 0x00ba, 0x00ab, 0x25a0, 0x00bb, 0x00b1, 0x0000};

// In a multi-byte page, a byte that means nothing alone holds kNoCodePoint in `bytes`, and `back`
// stays empty.
struct Page {
  bool single_byte = false;
  std::array<uint32_t, 256> bytes{};
  std::unordered_map<uint32_t, char> back;  // code point -> byte, for single-byte pages
};

// Windows fills the holes of its single-byte pages with the C1 controls of
// the same number; the C library's tables, whose results the tests keep,
// have no character there. A C1 control from a high byte counts as none.
std::unique_ptr<Page> LoadPage(uint16_t code_page) {
  auto page = std::make_unique<Page>();
  if (code_page == kCodePageRoman8) {
    page->single_byte = true;
    for (int b = 0; b < 128; ++b) page->bytes[b] = static_cast<uint32_t>(b);
    // The table's last entry is 0, so without this test 0xFF would decode to a NUL character. The
    // C1 rule does not apply here: 0x80 stays U+0080.
    for (int b = 128; b < 256; ++b) page->bytes[b] = b == 0xFF ? kNoCodePoint : kRoman8High[b - 128];
  } else {
    CPINFO info;
    if (!IsValidCodePage(code_page) || !GetCPInfo(code_page, &info)) return nullptr;
    page->single_byte = info.MaxCharSize == 1;
    for (int b = 0; b < 256; ++b) {
      const char in = static_cast<char>(b);
      wchar_t out[2];
      const int n = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, &in, 1, out, 2);
      uint32_t cp = n == 1 ? out[0] : kNoCodePoint;
      if (b >= 0x80 && cp >= 0x80 && cp <= 0x9F) cp = kNoCodePoint;
      page->bytes[b] = cp;
    }
  }
  if (page->single_byte) {
    // Runs downwards so that the lowest byte wins when several decode to the same code point.
    for (int b = 255; b >= 0; --b) {
      if (page->bytes[b] != kNoCodePoint) page->back[page->bytes[b]] = static_cast<char>(b);
    }
  }
  return page;
}

// The pointer stays good after the lock is released, because entries are not erased or changed. A
// page that failed to load is cached as null and not tried again.
const Page* FindPage(uint16_t code_page) {
  static std::mutex mu;
  static auto* pages = new std::map<uint16_t, std::unique_ptr<Page>>;  // never destroyed: used until exit
  std::lock_guard<std::mutex> lock(mu);
  auto it = pages->find(code_page);
  if (it == pages->end()) it = pages->emplace(code_page, LoadPage(code_page)).first;
  return it->second.get();
}

constexpr uint32_t kBad = 0xFFFFFFFE;  // a byte that decoded to nothing: one '?'

std::vector<uint32_t> Decode(std::string_view text, uint16_t code_page, const Page& page) {
  std::vector<uint32_t> out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    // A trail byte below 0x80 does not get here after a good lead: in page 932, 0x83 0x5C is taken
    // below as one character, not as a lead and a backslash.
    if (page.single_byte || b < 0x80) {
      out.push_back(page.bytes[b] == kNoCodePoint ? kBad : page.bytes[b]);
      ++i;
      continue;
    }
    wchar_t w[2];
    int n = 0;
    if (i + 1 < text.size() && IsDBCSLeadByteEx(code_page, b)) {
      n = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text.data() + i, 2, w, 2);
      if (n == 1) {
        out.push_back(w[0]);
        i += 2;
        continue;
      }
    }
    // Reached for a high byte that stands alone, a lead at the end of the text or a pair that did
    // not decode. One byte is consumed, so the next is read afresh.
    n = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text.data() + i, 1, w, 2);
    out.push_back(n == 1 ? w[0] : kBad);
    ++i;
  }
  return out;
}

}  // namespace

// Null means that a page could not be loaded; a character that cannot be converted becomes '?'
// instead. From 1252 to Roman-8, 0xE9 decodes to U+00E9 and comes out as 0xC5.
std::optional<std::string> ConvertCodePage(std::string_view text, uint16_t from, uint16_t to) {
  const Page* in = FindPage(from);
  const Page* out = FindPage(to);
  if (in == nullptr || out == nullptr) return std::nullopt;
  std::string result;
  result.reserve(text.size());
  for (uint32_t cp : Decode(text, from, *in)) {
    if (cp == kBad) {
      result.push_back('?');
    } else if (out->single_byte) {
      auto it = out->back.find(cp);
      result.push_back(it == out->back.end() ? '?' : it->second);
    } else if (cp < 0x80) {
      result.push_back(static_cast<char>(cp));
    } else {
      const wchar_t w = static_cast<wchar_t>(cp);
      char buf[8];
      BOOL used_default = FALSE;
      // Best fit is off so that a character missing from the page is reported through
      // `used_default`, not swapped for a lookalike.
      const int n = WideCharToMultiByte(to, WC_NO_BEST_FIT_CHARS, &w, 1, buf, sizeof buf, nullptr, &used_default);
      if (n <= 0 || used_default) {
        result.push_back('?');
      } else {
        result.append(buf, static_cast<size_t>(n));
      }
    }
  }
  return result;
}

std::optional<std::array<uint32_t, 256>> CodePageBytes(uint16_t code_page) {
  const Page* page = FindPage(code_page);
  if (page == nullptr) return std::nullopt;
  return page->bytes;
}

}  // namespace vexo::platform
