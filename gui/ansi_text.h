// Windows-1252 text of the system to and from Qt's strings.
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace vexo::gui {

// As vcl::AnsiToCodePoints reads it: a host's file name in it may be UTF-8.
QString FromAnsi(std::string_view ansi);
// Characters the code page lacks become "?".
std::string ToAnsi(const QString& text);

}  // namespace vexo::gui
