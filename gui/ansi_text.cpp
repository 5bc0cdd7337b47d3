#include "gui/ansi_text.h"

#include <QList>

#include "vcl/charset.h"

namespace vexo::gui {

QString FromAnsi(std::string_view ansi) {
  const std::u32string points = vcl::AnsiToCodePoints(ansi);
  return QString::fromUcs4(points.data(), static_cast<qsizetype>(points.size()));
}

std::string ToAnsi(const QString& text) {
  QList<uint> ucs4 = text.toUcs4();
  std::u32string points(ucs4.begin(), ucs4.end());
  return vcl::CodePointsToAnsi(points);
}

}  // namespace vexo::gui
