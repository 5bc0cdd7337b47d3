// The real main window on Qt's offscreen platform, driven by QTest.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <memory>

#include "gui/ansi_text.h"
#include "gui/form_window.h"
#include "gui/qt_application.h"
#include "tests/gui/main_window_fixture.h"
#include "units/Main.h"
#include "vcl/sysutils.h"

namespace vexo::gui {
namespace {

using units::TfMain;

class WindowTest : public MainWindowFixture<QtApplicationServices, FormWindow> {
 protected:
  void Open() override {
    MakeWindow();
    services_->SetMainWindow(window_.get());
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  }
  void Close() override { FreeWindow(); }
  template <class W>
  W* Widget(const char* name) {
    W* w = window_->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // Answers the next message box with OK, noting what it showed.
  struct SeenBox {
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttons = 0;
    bool seen = false;
  };
  void AnswerNextBox(SeenBox& seen) {
    auto* timer = new QTimer(window_.get());
    QObject::connect(timer, &QTimer::timeout, [timer, &seen] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      seen = {box->windowTitle(), box->text(), box->icon(), static_cast<int>(box->buttons().size()), true};
      timer->stop();
      timer->deleteLater();
      box->button(QMessageBox::Ok)->click();
    });
    timer->start(10);
  }
};

TEST_F(WindowTest, ControlsHaveTheirPlacesTextsAndStartingState) {
  struct Case {
    const char* name;
    QRect rect;
    QString text;
    bool visible;
  } cases[] = {
      {"bbProceed", {216, 155, 90, 25}, "Proceed", true},
      {"BitBtn2", {35, 155, 75, 25}, "Cancel", true},
      {"Memo1", {35, 16, 272, 49}, {}, true},
      {"pb", {40, 86, 266, 12}, {}, false},
      {"cb1", {41, 106, 276, 17}, "Pack the databases (not essential but useful annually)", true},
  };
  for (const auto& c : cases) {
    QWidget* w = Widget<QWidget>(c.name);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->geometry(), c.rect) << c.name;
    EXPECT_EQ(w->isVisible(), c.visible) << c.name;
    EXPECT_TRUE(w->isEnabled()) << c.name;
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
      EXPECT_EQ(b->text(), c.text) << c.name;
    }
  }
  auto* pl = Widget<QLabel>("pl");
  EXPECT_EQ(pl->text(), "pl");
  EXPECT_FALSE(pl->isVisible());
  EXPECT_EQ(pl->geometry().topLeft(), QPoint(40, 69));
  EXPECT_EQ(pl->height(), 13);
  EXPECT_EQ(pl->width(), pl->sizeHint().width());  // sized to its text

  auto* memo = Widget<QPlainTextEdit>("Memo1");
  EXPECT_EQ(memo->toPlainText(),
            "This utility will automatically make a backup of your data \n"
            "before it makes any changes and will then close on \n"
            "completion in 2 or 3 minutes.");
  EXPECT_FALSE(memo->isReadOnly());
  auto* pb = Widget<QProgressBar>("pb");
  EXPECT_EQ(pb->minimum(), 0);
  EXPECT_EQ(pb->maximum(), 100);
  EXPECT_EQ(pb->value(), 0);
  EXPECT_FALSE(Widget<QCheckBox>("cb1")->isChecked());
}

TEST_F(WindowTest, WindowHasItsCaptionSizeColourAndFonts) {
  EXPECT_EQ(window_->windowTitle(), "Vexo Indexer for Vexo v 722.60.0 onwards");
  // The outer size, frame included, whatever frame the platform draws.
  EXPECT_TRUE(QTest::qWaitFor([this] { return window_->frameGeometry().size() == QSize(383, 246); }))
      << window_->frameGeometry().width() << "x" << window_->frameGeometry().height();
  QRect screen = window_->screen()->geometry();
  EXPECT_LE((window_->frameGeometry().center() - screen.center()).manhattanLength(), 2);
  EXPECT_TRUE(window_->autoFillBackground());
  EXPECT_EQ(window_->palette().color(QPalette::Window), QColor(0xBB, 0xC8, 0xBB));
  EXPECT_EQ(window_->font().family(), "MS Sans Serif");
  EXPECT_EQ(window_->font().pixelSize(), 11);
  for (const char* name : {"Memo1", "pl", "cb1"}) {
    EXPECT_EQ(Widget<QWidget>(name)->font().family(), "MS Sans Serif") << name;
  }

  struct ButtonCase {
    const char* name;
    QStyle::StandardPixmap glyph;
    bool is_default;
  } buttons[] = {{"bbProceed", QStyle::SP_DialogOkButton, true}, {"BitBtn2", QStyle::SP_DialogCancelButton, false}};
  for (const auto& c : buttons) {
    auto* b = Widget<QPushButton>(c.name);
    EXPECT_EQ(b->font().family(), "Arial") << c.name;
    EXPECT_EQ(b->font().pixelSize(), 13) << c.name;
    EXPECT_TRUE(b->font().bold()) << c.name;
    EXPECT_EQ(b->palette().color(QPalette::ButtonText), QColor(0x80, 0x00, 0x80)) << c.name;
    EXPECT_EQ(b->isDefault(), c.is_default) << c.name;
    ASSERT_FALSE(b->icon().isNull()) << c.name;
    EXPECT_EQ(b->icon().pixmap(16).toImage(), b->style()->standardIcon(c.glyph).pixmap(16).toImage()) << c.name;
  }
}

TEST(WindowFrameTest, BeforeTheFrameIsKnownTheClassicFrameIsAssumed) {
  TfMain form(nullptr);
  FormWindow window(form);  // not shown: no frame reported yet
  EXPECT_EQ(window.size(), QSize(383 - 2 * 4, 246 - 2 * 4 - 19));
}

TEST_F(WindowTest, ProceedHasTheFocusAndTabGoesThroughTheControlsInOrder) {
  EXPECT_EQ(QApplication::focusWidget(), Widget<QWidget>("bbProceed"));
  for (const char* next : {"Memo1", "BitBtn2", "cb1", "bbProceed"}) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Widget<QWidget>(next)) << next;
  }
}

TEST_F(WindowTest, EnterPressesProceedAndEscCancelsButTheMemoTakesEnter) {
  enum Outcome { kProceed, kCancel, kNewLine };
  struct Case {
    const char* focus;
    Qt::Key key;
    Outcome outcome;
  } cases[] = {
      {"bbProceed", Qt::Key_Return, kProceed},
      {"bbProceed", Qt::Key_Enter, kProceed},
      {"cb1", Qt::Key_Return, kProceed},
      {"Memo1", Qt::Key_Return, kNewLine},
      {"BitBtn2", Qt::Key_Return, kCancel},  // a focused button takes Enter itself
      {"bbProceed", Qt::Key_Escape, kCancel},
      {"Memo1", Qt::Key_Escape, kCancel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.focus) + " key " + std::to_string(c.key));
    Close();
    Open();
    int runs = 0;
    form_->RunHook = [&runs] { ++runs; };
    QWidget* target = Widget<QWidget>(c.focus);
    target->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), target);
    QTest::keyClick(target, c.key);
    EXPECT_EQ(runs, c.outcome == kProceed ? 1 : 0);
    EXPECT_EQ(services_->Terminated(), c.outcome != kNewLine);
    if (c.outcome == kNewLine) {
      EXPECT_EQ(form_->Memo1->Lines().Count(), 4);  // the model follows the edit
      EXPECT_EQ(Widget<QPlainTextEdit>("Memo1")->toPlainText().count('\n'), 3);
    }
  }
}

TEST_F(WindowTest, BarStaysFullWhenSteppedPastItsEnd) {
  for (int i = 0; i < 150; ++i) units::fMain->ProgressStep();
  EXPECT_EQ(Widget<QProgressBar>("pb")->value(), 100);
}

TEST_F(WindowTest, OnceARunHasBegunCancelSecondProceedAndCloseAreRefused) {
  auto* proceed = Widget<QPushButton>("bbProceed");
  int runs = 0;
  form_->RunHook = [&] {
    ++runs;
    auto* pb = Widget<QProgressBar>("pb");
    auto* pl = Widget<QLabel>("pl");
    EXPECT_FALSE(Widget<QPushButton>("BitBtn2")->isEnabled());
    EXPECT_TRUE(pb->isVisible());
    EXPECT_EQ(pb->value(), 2);
    EXPECT_TRUE(pl->isVisible());
    EXPECT_EQ(pl->text(), "Checking data...");
    EXPECT_EQ(pl->width(), pl->sizeHint().width());
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);

    QTest::mouseClick(proceed, Qt::LeftButton);
    QTest::keyClick(window_.get(), Qt::Key_Escape);
    EXPECT_FALSE(window_->close());
    EXPECT_TRUE(window_->isVisible());
    EXPECT_FALSE(services_->Terminated());

    form_->pl->SetCaption("Making new indexes...");
    for (int i = 0; i < 40; ++i) form_->ProgressStep();
    window_->grab().save(QStringLiteral(VEXO_SCREENSHOT_DIR "/main-window-running.png"));
  };
  QTest::mouseClick(proceed, Qt::LeftButton);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(services_->Terminated());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  QTest::mouseClick(proceed, Qt::LeftButton);  // no second run in one start
  EXPECT_EQ(runs, 1);
}

TEST_F(WindowTest, MessageBoxesShowIconCaptionTextAndOneOkButton) {
  struct Case {
    vcl::TMsgDlgType type;
    std::string caption, text;
    QMessageBox::Icon icon;
    QString shown;
  } cases[] = {
      {vcl::TMsgDlgType::mtWarning, "Warning",
       "Sorry, cannot make new indexes whilst they are in use\r\nThere seems to be a program running somewhere",
       QMessageBox::Warning,
       "Sorry, cannot make new indexes whilst they are in use\nThere seems to be a program running somewhere"},
      {vcl::TMsgDlgType::mtError, "Error", "Tabela Accounts.DB est\xE1 com problemas!", QMessageBox::Critical,
       QString::fromUtf8("Tabela Accounts.DB está com problemas!")},
      {vcl::TMsgDlgType::mtCustom, "Vexo Indexer", "Pre\xE7o \x80 5", QMessageBox::NoIcon,
       QString::fromUtf8("Preço € 5")},
  };
  for (const auto& c : cases) {
    SeenBox seen;
    AnswerNextBox(seen);
    EXPECT_EQ(services_->MessageBox(c.text, c.type, c.caption), vcl::TModalResult::mrOk);
    ASSERT_TRUE(seen.seen);
    EXPECT_EQ(seen.title, FromAnsi(c.caption));
    EXPECT_EQ(seen.text, c.shown);
    EXPECT_EQ(seen.icon, c.icon);
    EXPECT_EQ(seen.buttons, 1);
  }
}

TEST_F(WindowTest, AnErrorLeavingTheRunGoesToTheDefaultHandlingAndTheProgramEnds) {
  form_->RunHook = [] { throw vcl::EDatabaseError("Table could not be opened"); };
  SeenBox seen;
  AnswerNextBox(seen);
  QTest::mouseClick(Widget<QPushButton>("bbProceed"), Qt::LeftButton);
  ASSERT_TRUE(seen.seen);
  EXPECT_EQ(seen.title, "Vexo Indexer");
  EXPECT_EQ(seen.text, "Table could not be opened.");
  EXPECT_EQ(seen.icon, QMessageBox::Critical);
  EXPECT_TRUE(services_->Terminated());
}

TEST_F(WindowTest, TickingTheBoxAndEditingTheMemoReachTheModel) {
  QTest::mouseClick(Widget<QCheckBox>("cb1"), Qt::LeftButton, {}, QPoint(5, 8));
  EXPECT_TRUE(form_->cb1->Checked());
  auto* memo = Widget<QPlainTextEdit>("Memo1");
  memo->setPlainText(QString::fromUtf8("Preço"));
  ASSERT_EQ(form_->Memo1->Lines().Count(), 1);
  EXPECT_EQ(form_->Memo1->Lines()[0], "Pre\xE7o");
}

TEST_F(WindowTest, WritesAPictureOfTheWindow) {
  const QString path = QStringLiteral(VEXO_SCREENSHOT_DIR "/main-window.png");
  QFile::remove(path);
  ASSERT_TRUE(window_->grab().save(path));
  QImage image(path);
  EXPECT_EQ(image.size(), window_->size() * window_->devicePixelRatio());
}

}  // namespace
}  // namespace vexo::gui
