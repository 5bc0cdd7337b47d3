#include "platform/codepage.h"

#include <map>
#include <unordered_map>

namespace vexo::platform {

std::string CodePageCharset(uint16_t code_page) {
  if (code_page == kCodePageRoman8) return "HP-ROMAN8";
  return "CP" + std::to_string(code_page);
}

std::string FromCodePoints(const std::u32string& text, uint16_t code_page) {
  thread_local std::map<uint16_t, std::unordered_map<uint32_t, char>> pages;
  auto [page, made] = pages.try_emplace(code_page);
  if (made) {
    if (const auto bytes = CodePageBytes(code_page)) {
      // The lowest byte for a character a page has twice.
      for (int b = 255; b >= 0; --b) {
        if ((*bytes)[b] != kNoCodePoint) page->second[(*bytes)[b]] = static_cast<char>(b);
      }
    } else {
      for (int b = 0; b < 128; ++b) page->second[static_cast<uint32_t>(b)] = static_cast<char>(b);
    }
  }
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text) {
    const auto found = page->second.find(static_cast<uint32_t>(c));
    out.push_back(found != page->second.end() ? found->second : '?');
  }
  return out;
}

}  // namespace vexo::platform
