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

// The system's text as Unicode, for display: converted once, where it
// leaves the program. The text is Windows-1252, but a host's file name it
// holds (from a directory listing or a host path) is as the host spells it,
// in UTF-8: each well-formed UTF-8 sequence of two to four bytes is the
// character it encodes, every other byte a Windows-1252 one. No text of the
// code page's own reads as such a sequence: it would be a letter with a mark
// (0xC2 to 0xF4) followed at once by one to three of the symbols 0x80 to
// 0xBF ("Ã©"), which is what UTF-8 read as Windows-1252 looks like.
std::u32string AnsiToCodePoints(std::string_view ansi);

// AnsiToCodePoints as UTF-8.
std::string AnsiToUtf8(std::string_view ansi);

// Unicode text as Windows-1252; a character the code page lacks becomes
// `replacement`.
std::string CodePointsToAnsi(std::u32string_view text, char replacement = '?');

}  // namespace vexo::vcl
