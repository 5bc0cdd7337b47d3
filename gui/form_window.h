// A Qt window that shows a form model (vcl::TForm) and its controls, follows
// their changes, and hands the user's input back to them.
//
// Geometry: the model gives the window's outer size, frame included, while
// Qt sizes the client area. Until the window system tells the real frame,
// the client area is the outer size less the frame of a sizeable window on
// classic Windows (4 px each side, 19 px caption): 383 x 246 gives 375 x 219.
// Once shown, if the window system reports frame margins, the client area
// is sized so that the frame takes the outer size exactly, and the window is
// centred again.
//
// Fonts: the window was laid out for a narrow bitmap font ("MS Sans Serif");
// where a wider font stands in for it, the text of the memo and the check
// box is condensed (QFont stretch) until it fits its control.
#pragma once

#include <QWidget>
#include <utility>
#include <vector>

#include "vcl/forms.h"

class QPushButton;

namespace vexo::gui {

class FormWindow : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kClassicFrameWidth = 4;
  static constexpr int kClassicCaptionHeight = 19;

  explicit FormWindow(vcl::TForm& form, QWidget* parent = nullptr);
  ~FormWindow() override;

  vcl::TForm& form() const { return form_; }
  // The widget that shows `control`, or nullptr.
  QWidget* WidgetFor(const vcl::TControl* control) const;
  // The client size for the form's outer size under the given frame.
  static QSize ClientSizeFor(const vcl::TForm& form, const QMargins& frame);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Build();
  void ApplyForm(vcl::TChange change);
  void Apply(vcl::TControl& control, QWidget* widget, vcl::TChange change);
  void ApplyAll(vcl::TControl& control, QWidget* widget);
  void SetUpTabOrder();
  QFont FontOf(const vcl::TControl& control) const;
  // Condenses the font of a memo or check box whose text would not fit.
  void FitText(vcl::TControl& control, QWidget* widget);
  void MatchFrameToOuterSize();
  void CentreOnDesktop();
  // Presses the form's default (Enter) or cancel (Esc) button.
  bool PressButton(bool default_button);

  vcl::TForm& form_;
  std::vector<std::pair<vcl::TControl*, QWidget*>> controls_;
  bool shown_once_ = false;
  bool applying_ = false;   // a widget is being set from its model
  bool reporting_ = false;  // a widget is setting its model
};

}  // namespace vexo::gui
