#include "engine/format/codepage.h"

#include <optional>
#include <utility>

#include "engine/format/db_file.h"
#include "engine/format/status.h"
#include "platform/codepage.h"

namespace vexo::engine {

namespace {

constexpr uint16_t kAnsi = 1252;

std::string Convert(std::string_view text, uint16_t from, uint16_t to) {
  if (from == to || text.empty()) return std::string(text);
  bool ascii = true;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Every code page we meet keeps 7-bit ASCII where it is.
  if (ascii) return std::string(text);
  std::optional<std::string> converted = platform::ConvertCodePage(text, from, to);
  if (!converted) {
    throw EngineError(Status::Unsupported, "",
                      "no conversion from code page " + std::to_string(from) + " to " +
                          std::to_string(to));
  }
  return std::move(*converted);
}

}  // namespace

uint16_t TextCodePage(const TableInfo& info) {
  if (info.code_page != 0) return info.code_page;
  std::string sort = info.sort_order;
  for (char& c : sort) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (sort.rfind("BLROM8", 0) == 0) return kCodePageRoman8;
  if (sort.rfind("ANSI", 0) == 0 || sort.rfind("DBWIN", 0) == 0) return 1252;
  if (sort == "CHINA") return 936;
  return 437;  // DOS tables of level 3 say nothing; the US DOS page is theirs
}

std::string IconvCharset(uint16_t code_page) { return platform::CodePageCharset(code_page); }

std::string NativeToAnsi(std::string_view text, uint16_t code_page) {
  return Convert(text, code_page == 0 ? 437 : code_page, kAnsi);
}

std::string AnsiToNative(std::string_view text, uint16_t code_page) {
  return Convert(text, kAnsi, code_page == 0 ? 437 : code_page);
}

}  // namespace vexo::engine
