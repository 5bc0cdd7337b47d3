// Text conversion between a table's code page and Windows-1252, the
// character set the rest of the system speaks.
//
// A character that has no equivalent on the other side becomes one '?', as
// does a byte that is invalid in the source code page: text keeps its
// length in the single-byte code pages, so it still fits its field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/codepage.h"

namespace vexo::engine {

struct TableInfo;

// Code page number used for HP Roman-8 text (tables made with the Roman-8
// language driver record code page 0).
constexpr uint16_t kCodePageRoman8 = platform::kCodePageRoman8;

// The code page the text of a table is in: its header's code page, or the
// one its language driver implies when the header has none (level 3 tables,
// Roman-8 tables).
uint16_t TextCodePage(const TableInfo& info);

// The iconv name of a code page ("CP437", "HP-ROMAN8", ...).
std::string IconvCharset(uint16_t code_page);

std::string NativeToAnsi(std::string_view text, uint16_t code_page);
std::string AnsiToNative(std::string_view text, uint16_t code_page);

}  // namespace vexo::engine
