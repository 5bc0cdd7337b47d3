#include "gui/qt_application.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <algorithm>

#include "gui/ansi_text.h"

namespace vexo::gui {

QtApplicationServices::~QtApplicationServices() {
  if (QApplication::instance()) EndFileProgress();
  if (override_set_ && QApplication::instance()) QApplication::restoreOverrideCursor();
}

void QtApplicationServices::ProcessMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

namespace {

// Ends the main event loop once control is back in it: not from inside a
// message box that is still to be read (an error shown as the run ends),
// and without asking the windows first, which refuse while the handler that
// asked to end is still running.
void EndWhenBackInTheMainLoop() {
  if (QThread::currentThread()->loopLevel() > 1 || QApplication::activeModalWidget() != nullptr) {
    QTimer::singleShot(20, [] { EndWhenBackInTheMainLoop(); });
    return;
  }
  QCoreApplication::exit(0);
}

}  // namespace

int QtApplicationServices::RunMainLoop() {
  main_loop_ = true;
  const int status = QApplication::exec();
  main_loop_ = false;
  return status;
}

void QtApplicationServices::Terminate() {
  if (terminated_) return;
  terminated_ = true;
  // Without the main loop (a window driven by tests) there is nothing to end.
  if (main_loop_) QTimer::singleShot(0, [] { EndWhenBackInTheMainLoop(); });
}

void QtApplicationServices::SetCursor(vcl::TCursor cursor) {
  cursor_ = cursor;
  if (cursor == vcl::TCursor::crHourGlass) {
    if (override_set_) {
      QApplication::changeOverrideCursor(Qt::WaitCursor);
    } else {
      QApplication::setOverrideCursor(Qt::WaitCursor);
      override_set_ = true;
    }
  } else if (override_set_) {
    QApplication::restoreOverrideCursor();
    override_set_ = false;
  }
}

vcl::TModalResult QtApplicationServices::MessageBox(const std::string& text, vcl::TMsgDlgType type,
                                                    const std::string& caption) {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  switch (type) {
    case vcl::TMsgDlgType::mtWarning: icon = QMessageBox::Warning; break;
    case vcl::TMsgDlgType::mtError: icon = QMessageBox::Critical; break;
    case vcl::TMsgDlgType::mtInformation: icon = QMessageBox::Information; break;
    case vcl::TMsgDlgType::mtConfirmation: icon = QMessageBox::Question; break;
    case vcl::TMsgDlgType::mtCustom: break;
  }
  QString body = FromAnsi(text);
  body.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  QMessageBox box(icon, FromAnsi(caption), body, QMessageBox::Ok, main_window_.data());
  box.setObjectName(QStringLiteral("messageBox"));
  box.setTextFormat(Qt::PlainText);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
  return vcl::TModalResult::mrOk;
}

void QtApplicationServices::BeginFileProgress(const std::string& title, int total) {
  EndFileProgress();
  file_title_ = FromAnsi(title);
  auto* dialog = new QProgressDialog(main_window_.data());
  dialog->setObjectName(QStringLiteral("fileProgress"));
  dialog->setWindowTitle(file_title_);
  dialog->setLabelText(file_title_);
  dialog->setCancelButtonText(QStringLiteral("Cancel"));
  dialog->setRange(0, std::max(total, 0));
  // Shown at once and kept until the operation ends, not when full.
  dialog->setMinimumDuration(0);
  dialog->setAutoReset(false);
  dialog->setAutoClose(false);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setValue(0);
  dialog->show();
  file_progress_ = dialog;
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

bool QtApplicationServices::FileProgress(int done, const std::string& name) {
  if (!file_progress_) return false;
  file_progress_->setLabelText(name.empty() ? file_title_ : FromAnsi(name));
  file_progress_->setValue(std::min(done, file_progress_->maximum()));
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  return file_progress_ && file_progress_->wasCanceled();
}

void QtApplicationServices::EndFileProgress() {
  if (!file_progress_) return;
  file_progress_->close();
  delete file_progress_.data();
}

}  // namespace vexo::gui
