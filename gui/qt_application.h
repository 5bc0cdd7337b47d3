// The application services on Qt: message processing, quitting, the
// override cursor, QMessageBox and the file operations' QProgressDialog.
#pragma once

#include <QPointer>
#include <QProgressDialog>
#include <QString>
#include <QWidget>

#include "vcl/forms.h"

namespace vexo::gui {

class QtApplicationServices : public vcl::TApplicationServices {
 public:
  ~QtApplicationServices() override;
  void ProcessMessages() override;
  void Terminate() override;
  bool Terminated() const override { return terminated_; }
  void SetCursor(vcl::TCursor cursor) override;
  vcl::TCursor Cursor() const override { return cursor_; }
  vcl::TModalResult MessageBox(const std::string& text, vcl::TMsgDlgType type,
                               const std::string& caption) override;
  // A QProgressDialog ("fileProgress") over the main window; its Cancel
  // stops the file operation.
  void BeginFileProgress(const std::string& title, int total) override;
  bool FileProgress(int done, const std::string& name) override;
  void EndFileProgress() override;

  // QApplication::exec(): the main loop, which Terminate ends once control
  // is back in it.
  int RunMainLoop();

  // The window message boxes are centred on.
  void SetMainWindow(QWidget* window) { main_window_ = window; }

 private:
  bool terminated_ = false;
  bool main_loop_ = false;
  vcl::TCursor cursor_ = vcl::TCursor::crDefault;
  bool override_set_ = false;
  QPointer<QWidget> main_window_;
  QPointer<QProgressDialog> file_progress_;
  QString file_title_;
};

}  // namespace vexo::gui
