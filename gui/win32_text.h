// Windows-1252 text of the system to and from the UTF-16 of Windows' wide
// calls. Windows only.
#pragma once

#include <string>
#include <string_view>

namespace vexo::gui {

std::wstring WideFromAnsi(std::string_view ansi);
// Characters the code page lacks become "?".
std::string AnsiFromWide(std::wstring_view wide);

}  // namespace vexo::gui
