#include "gui/form_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextDocument>
#include <QTimer>
#include <QWindow>
#include <algorithm>

#include "gui/ansi_text.h"
#include "gui/front_end.h"

namespace vexo::gui {
namespace {

// The gap between a memo's frame and its text, as in a platform edit box.
constexpr int kMemoMargin = 2;

QColor ToQColor(vcl::TColor c) { return QColor(vcl::RedOf(c), vcl::GreenOf(c), vcl::BlueOf(c)); }

QFont ToQFont(const vcl::TFont& f) {
  QFont font(QString::fromLatin1(f.Name.c_str()));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(f.Height);
  font.setBold(f.Bold);
  return font;
}

// The widest of `texts` in `font`, trailing blanks not counted (they do not
// make a line wrap).
int WidestText(const QFont& font, const QStringList& texts) {
  QFontMetrics metrics(font);
  int widest = 0;
  for (QString t : texts) {
    while (t.endsWith(QLatin1Char(' '))) t.chop(1);
    widest = std::max(widest, metrics.horizontalAdvance(t));
  }
  return widest;
}

// The window was laid out for a narrow bitmap font; where the font found in
// its place is wider, the text is condensed until it fits, rather than
// wrapped or cut.
QFont FittedFont(QFont font, const QStringList& texts, int available) {
  font.setStretch(QFont::Unstretched);
  int widest = WidestText(font, texts);
  if (widest > available && available > 0) {
    int stretch = std::max(50, available * 100 / widest);
    font.setStretch(stretch);
    while (stretch > 50 && WidestText(font, texts) > available) font.setStretch(--stretch);
  }
  return font;
}

QString LinesText(const vcl::TStringList& lines) {
  QStringList out;
  for (int i = 0; i < lines.Count(); ++i) out << FromAnsi(lines[i]);
  return out.join(QLatin1Char('\n'));
}

}  // namespace

FormWindow::FormWindow(vcl::TForm& form, QWidget* parent) : QWidget(parent), form_(form) {
  setObjectName(QString::fromLatin1(form.Name().c_str()));
  setAutoFillBackground(true);
  Build();
  form_.OnStateChange = [this](vcl::TChange change) { ApplyForm(change); };
  for (auto change : {vcl::TChange::Caption, vcl::TChange::Color, vcl::TChange::Font}) ApplyForm(change);
  resize(ClientSizeFor(form_, QMargins(kClassicFrameWidth, kClassicFrameWidth + kClassicCaptionHeight,
                                       kClassicFrameWidth, kClassicFrameWidth)));
}

FormWindow::~FormWindow() {
  form_.OnStateChange = nullptr;
  for (auto& [control, widget] : controls_) control->OnStateChange = nullptr;
}

QWidget* FormWindow::WidgetFor(const vcl::TControl* control) const {
  for (auto& [c, w] : controls_) {
    if (c == control) return w;
  }
  return nullptr;
}

QSize FormWindow::ClientSizeFor(const vcl::TForm& form, const QMargins& frame) {
  return QSize(form.Width() - frame.left() - frame.right(), form.Height() - frame.top() - frame.bottom());
}

void FormWindow::Build() {
  for (int i = 0; i < form_.ComponentCount(); ++i) {
    auto* control = dynamic_cast<vcl::TControl*>(form_.Components(i));
    if (!control) continue;  // components that are not drawn
    QWidget* widget = nullptr;
    if (auto* button = dynamic_cast<vcl::TBitBtn*>(control)) {
      auto* w = new QPushButton(this);
      // A focused button takes Enter itself, as on the platform.
      w->setAutoDefault(true);
      connect(w, &QPushButton::clicked, this, [button] { RunGuarded([button] { button->Click(); }); });
      widget = w;
    } else if (auto* memo = dynamic_cast<vcl::TMemo*>(control)) {
      auto* w = new QPlainTextEdit(this);
      w->setTabChangesFocus(true);
      w->document()->setDocumentMargin(kMemoMargin);
      w->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      w->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      w->installEventFilter(this);
      connect(w, &QPlainTextEdit::textChanged, this, [this, memo, w] {
        if (applying_) return;
        // The model's lines drop a trailing line break; keep the widget's text.
        reporting_ = true;
        memo->Lines().SetText(ToAnsi(w->toPlainText()));
        reporting_ = false;
      });
      widget = w;
    } else if (dynamic_cast<vcl::TLabel*>(control)) {
      widget = new QLabel(this);
    } else if (dynamic_cast<vcl::TProgressBar*>(control)) {
      auto* w = new QProgressBar(this);
      w->setTextVisible(false);
      widget = w;
    } else if (auto* box = dynamic_cast<vcl::TCheckBox*>(control)) {
      auto* w = new QCheckBox(this);
      connect(w, &QCheckBox::toggled, this, [this, box](bool on) {
        if (!applying_) box->SetChecked(on);
      });
      widget = w;
    } else {
      continue;
    }
    widget->setObjectName(QString::fromLatin1(control->Name().c_str()));
    widget->setFocusPolicy(control->TabStop() ? Qt::StrongFocus : Qt::NoFocus);
    controls_.emplace_back(control, widget);
    control->OnStateChange = [this, control, widget](vcl::TChange change) { Apply(*control, widget, change); };
    ApplyAll(*control, widget);
  }
  SetUpTabOrder();
}

void FormWindow::SetUpTabOrder() {
  std::vector<std::pair<vcl::TControl*, QWidget*>> stops;
  for (auto& entry : controls_) {
    if (entry.first->TabStop()) stops.push_back(entry);
  }
  std::stable_sort(stops.begin(), stops.end(),
                   [](auto& a, auto& b) { return a.first->TabOrder() < b.first->TabOrder(); });
  for (size_t i = 1; i < stops.size(); ++i) setTabOrder(stops[i - 1].second, stops[i].second);
}

void FormWindow::ApplyAll(vcl::TControl& control, QWidget* widget) {
  using vcl::TChange;
  for (auto change : {TChange::Font, TChange::Caption, TChange::Kind, TChange::Lines, TChange::Position,
                      TChange::Checked, TChange::Enabled, TChange::Bounds, TChange::Visible}) {
    Apply(control, widget, change);
  }
}

void FormWindow::ApplyForm(vcl::TChange change) {
  switch (change) {
    case vcl::TChange::Caption:
      setWindowTitle(FromAnsi(form_.Caption()));
      break;
    case vcl::TChange::Color: {
      QPalette p = palette();
      p.setColor(QPalette::Window, ToQColor(form_.Color()));
      setPalette(p);
      break;
    }
    case vcl::TChange::Font: {
      setFont(ToQFont(form_.Font()));
      QPalette p = palette();
      p.setColor(QPalette::WindowText, ToQColor(form_.Font().Color));
      setPalette(p);
      for (auto& [control, widget] : controls_) {
        if (control->ParentFont()) Apply(*control, widget, vcl::TChange::Font);
      }
      break;
    }
    default:
      break;
  }
}

void FormWindow::Apply(vcl::TControl& control, QWidget* widget, vcl::TChange change) {
  if (reporting_) return;  // the widget itself is telling the model
  const bool was_applying = applying_;
  applying_ = true;
  switch (change) {
    case vcl::TChange::Bounds:
    case vcl::TChange::Caption:
    case vcl::TChange::Font: {
      if (change == vcl::TChange::Font && !control.ParentFont()) {
        widget->setFont(ToQFont(control.Font()));
        QPalette p = widget->palette();
        for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) {
          p.setColor(role, ToQColor(control.Font().Color));
        }
        widget->setPalette(p);
      }
      if (change == vcl::TChange::Caption) {
        QString text = FromAnsi(control.Caption());
        if (auto* w = qobject_cast<QPushButton*>(widget)) w->setText(text);
        if (auto* w = qobject_cast<QLabel*>(widget)) w->setText(text);
        if (auto* w = qobject_cast<QCheckBox*>(widget)) w->setText(text);
      }
      if (change == vcl::TChange::Font) FitText(control, widget);
      int width = control.Width();
      auto* label = dynamic_cast<vcl::TLabel*>(&control);
      if (label && label->AutoSize()) width = widget->sizeHint().width();
      widget->setGeometry(control.Left(), control.Top(), width, control.Height());
      if (change != vcl::TChange::Font) FitText(control, widget);
      break;
    }
    case vcl::TChange::Visible:
      widget->setVisible(control.Visible());
      break;
    case vcl::TChange::Enabled:
      widget->setEnabled(control.Enabled());
      break;
    case vcl::TChange::Kind:
      if (auto* button = dynamic_cast<vcl::TBitBtn*>(&control)) {
        auto* w = static_cast<QPushButton*>(widget);
        switch (button->Kind()) {
          case vcl::TBitBtnKind::bkOK: w->setIcon(style()->standardIcon(QStyle::SP_DialogOkButton)); break;
          case vcl::TBitBtnKind::bkCancel: w->setIcon(style()->standardIcon(QStyle::SP_DialogCancelButton)); break;
          case vcl::TBitBtnKind::bkCustom: w->setIcon(QIcon()); break;
        }
        w->setDefault(button->Default());
      }
      break;
    case vcl::TChange::Lines:
      if (auto* memo = dynamic_cast<vcl::TMemo*>(&control)) {
        auto* w = static_cast<QPlainTextEdit*>(widget);
        QString text = LinesText(memo->Lines());
        if (w->toPlainText() != text) w->setPlainText(text);
        FitText(control, widget);
      }
      break;
    case vcl::TChange::Position:
      if (auto* bar = dynamic_cast<vcl::TProgressBar*>(&control)) {
        auto* w = static_cast<QProgressBar*>(widget);
        w->setRange(bar->Min(), bar->Max());
        w->setValue(bar->Position());
      }
      break;
    case vcl::TChange::Checked:
      if (auto* box = dynamic_cast<vcl::TCheckBox*>(&control)) {
        static_cast<QCheckBox*>(widget)->setChecked(box->Checked());
      }
      break;
    default:
      break;
  }
  applying_ = was_applying;
}

QFont FormWindow::FontOf(const vcl::TControl& control) const {
  return ToQFont(control.ParentFont() ? form_.Font() : control.Font());
}

void FormWindow::FitText(vcl::TControl& control, QWidget* widget) {
  if (auto* memo = dynamic_cast<vcl::TMemo*>(&control)) {
    auto* w = static_cast<QPlainTextEdit*>(widget);
    QStringList lines;
    for (int i = 0; i < memo->Lines().Count(); ++i) lines << FromAnsi(memo->Lines()[i]);
    // Room for the text cursor at the end of the longest line.
    int available = control.Width() - 2 * w->frameWidth() - 2 * kMemoMargin - 2;
    w->setFont(FittedFont(FontOf(control), lines, available));
  } else if (dynamic_cast<vcl::TCheckBox*>(&control)) {
    QStyleOptionButton option;
    option.initFrom(widget);
    option.rect = QRect(0, 0, control.Width(), control.Height());
    int available = widget->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, widget).width() - 2;
    widget->setFont(FittedFont(FontOf(control), {FromAnsi(control.Caption())}, available));
  }
}

bool FormWindow::PressButton(bool default_button) {
  for (auto& [control, widget] : controls_) {
    auto* button = dynamic_cast<vcl::TBitBtn*>(control);
    if (!button || !(default_button ? button->Default() : button->Cancel())) continue;
    if (!widget->isEnabled() || !widget->isVisible()) return false;
    static_cast<QPushButton*>(widget)->click();
    return true;
  }
  return false;
}

void FormWindow::keyPressEvent(QKeyEvent* event) {
  // Keys that reach the window were not taken by the focused control: Enter
  // goes to the default button, Esc to the cancel button.
  if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      if (PressButton(true)) return;
    } else if (event->key() == Qt::Key_Escape) {
      if (PressButton(false)) return;
    }
  }
  QWidget::keyPressEvent(event);
}

bool FormWindow::eventFilter(QObject* watched, QEvent* event) {
  // A memo without WantReturns hands Enter to the default button.
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      for (auto& [control, widget] : controls_) {
        auto* memo = dynamic_cast<vcl::TMemo*>(control);
        if (widget == watched && memo && !memo->WantReturns()) return PressButton(true);
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

void FormWindow::closeEvent(QCloseEvent* event) {
  if (form_.CloseQuery()) {
    event->accept();
  } else {
    event->ignore();
  }
}

void FormWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shown_once_) return;
  shown_once_ = true;
  CentreOnDesktop();
  // The control first in the tab order has the focus when the window opens.
  QWidget* first = nullptr;
  int best = 0;
  for (auto& [control, widget] : controls_) {
    if (control->TabStop() && control->Enabled() && control->Visible() && (!first || control->TabOrder() < best)) {
      first = widget;
      best = control->TabOrder();
    }
  }
  if (first) first->setFocus(Qt::OtherFocusReason);
  // The window system may report the frame only after the window is mapped.
  QTimer::singleShot(0, this, [this] { MatchFrameToOuterSize(); });
}

void FormWindow::MatchFrameToOuterSize() {
  if (!windowHandle()) return;
  QMargins frame = windowHandle()->frameMargins();
  if (frame.isNull()) return;  // no frame known: keep the classic one
  resize(ClientSizeFor(form_, frame));
  CentreOnDesktop();
}

void FormWindow::CentreOnDesktop() {
  if (form_.Position() != vcl::TPosition::poDesktopCenter) return;
  QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!s) return;
  QRect desktop = s->geometry();
  // move() places the frame's top-left corner.
  move(desktop.x() + (desktop.width() - form_.Width()) / 2, desktop.y() + (desktop.height() - form_.Height()) / 2);
}

}  // namespace vexo::gui
