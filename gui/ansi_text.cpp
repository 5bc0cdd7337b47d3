#include "gui/ansi_text.h"

#include <QList>

#include "vcl/charset.h"

namespace vexo::gui {

QString FromAnsi(std::string_view ansi) {
  // Every code point of the code page lies in the Basic Multilingual Plane.
  QString out;
  out.reserve(static_cast<qsizetype>(ansi.size()));
  for (char c : ansi) out += QChar(static_cast<char16_t>(vcl::AnsiToCodePoint(static_cast<unsigned char>(c))));
  return out;
}

std::string ToAnsi(const QString& text) {
  QList<uint> ucs4 = text.toUcs4();
  std::u32string points(ucs4.begin(), ucs4.end());
  return vcl::CodePointsToAnsi(points);
}

}  // namespace vexo::gui
