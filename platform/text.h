#pragma once

#include <string>
#include <string_view>

// Plain text helpers every layer shares: ASCII letter case and trimming.
// Letter case of Windows-1252 text beyond ASCII is vcl's (AnsiUpperCase).

namespace vexo::platform {

// a..z and A..Z only; every other byte stays as it is.
char AsciiUpperChar(char c);
char AsciiLowerChar(char c);
std::string AsciiUpper(std::string_view s);
std::string AsciiLower(std::string_view s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Blank and tab: what a value typed on a command line may carry around it.
inline constexpr std::string_view kBlankOrTab = " \t";
// The C locale's white space: what a line of a settings file may carry.
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// `s` without any of `chars` at either end, or at its end only.
std::string_view Trim(std::string_view s, std::string_view chars);
std::string_view TrimRight(std::string_view s, std::string_view chars);
// `s` without blanks and control characters (bytes up to ' ') at either end.
std::string_view TrimControls(std::string_view s);

// Whether `c` is a control character: a byte below ' ', or DEL.
bool IsControlChar(char c);
// `s` in double quotes with its control characters spelt out (\t, \n, \r,
// \x1B), so that a tab or a line end in a name is seen and a message stays
// on one line. With `max_chars`, text beyond that many characters is cut and
// "..." stands for it.
std::string QuotedVisibly(std::string_view s, size_t max_chars = std::string_view::npos);

}  // namespace vexo::platform
