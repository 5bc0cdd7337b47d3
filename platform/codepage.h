// Text in the Windows code pages, converted by the system's own tables:
// iconv on Linux, MultiByteToWideChar and WideCharToMultiByte on Windows
// (HP Roman-8, which Windows lacks, from a table of our own there).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::platform {

// The number under which HP Roman-8 goes (no Windows code page has it).
inline constexpr uint16_t kCodePageRoman8 = 1051;
// A byte that stands for no character on its own.
inline constexpr uint32_t kNoCodePoint = 0xFFFFFFFF;

// The iconv name of a code page ("CP437", "HP-ROMAN8", ...).
std::string CodePageCharset(uint16_t code_page);

// `text` from code page `from` to code page `to`. A byte invalid in `from`,
// or a character `to` lacks, becomes one '?' per byte, so that single-byte
// text keeps its length. nullopt when the system knows either code page not.
std::optional<std::string> ConvertCodePage(std::string_view text, uint16_t from, uint16_t to);

// The Unicode code point of each byte of a single-byte code page,
// kNoCodePoint where a byte is none alone (a hole of the page, a lead byte of
// a multi-byte page); nullopt when the system does not know the code page.
std::optional<std::array<uint32_t, 256>> CodePageBytes(uint16_t code_page);

// Unicode code points in the single-byte code page `code_page`: a character
// it lacks becomes one '?' (all but ASCII when the system does not know it).
std::string FromCodePoints(const std::u32string& text, uint16_t code_page);

}  // namespace vexo::platform
