// Windows-1252, the code page of every text inside the system, and its way
// to and from Unicode for display.
#pragma once

#include <string>
#include <string_view>

namespace vexo::vcl {

// The Unicode code point of a Windows-1252 byte. The five bytes the code
// page leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1
// controls of the same number, as Windows does.
char32_t AnsiToCodePoint(unsigned char byte);

// Windows-1252 text as UTF-8.
std::string AnsiToUtf8(std::string_view ansi);

// Unicode text as Windows-1252; a character the code page lacks becomes
// `replacement`.
std::string CodePointsToAnsi(std::u32string_view text, char replacement = '?');

}  // namespace vexo::vcl
