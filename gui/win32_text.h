// Windows-1252 text of the system to and from the UTF-16 of Windows' wide
// calls. Windows only.
#pragma once

#include <string>
#include <string_view>

namespace vexo::gui {

// As vcl::AnsiToCodePoints reads it: a host's file name in it may be UTF-8.
std::wstring WideFromAnsi(std::string_view ansi);
// Characters the code page lacks become "?".
std::string AnsiFromWide(std::wstring_view wide);

}  // namespace vexo::gui
