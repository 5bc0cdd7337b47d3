// The application services on Win32: the message loop and ProcessMessages
// (PeekMessage, with the dialog keys of the application's windows), ending
// the loop, the hourglass cursor, MessageBoxW and a small progress window
// for the file operations. Windows only.
#pragma once

#include <string>

#include "gui/win32_api.h"
#include "vcl/forms.h"

namespace vexo::gui {

class Win32ApplicationServices : public vcl::TApplicationServices {
 public:
  ~Win32ApplicationServices() override;
  void ProcessMessages() override;
  // Ends the main loop once control is back in it: a handler that asks to
  // end still runs to its end, and a box it shows afterwards is still read.
  void Terminate() override;
  bool Terminated() const override { return terminated_; }
  void SetCursor(vcl::TCursor cursor) override;
  vcl::TCursor Cursor() const override { return cursor_; }
  // A task-modal MessageBoxW over the main window, its icon by type.
  vcl::TModalResult MessageBox(const std::string& text, vcl::TMsgDlgType type,
                               const std::string& caption) override;
  // A window with the title, the file at hand, a bar and Cancel, owned by
  // the main window; Cancel stops the file operation.
  void BeginFileProgress(const std::string& title, int total) override;
  bool FileProgress(int done, const std::string& name) override;
  void EndFileProgress() override;

  // Runs the message loop until Terminate (or WM_QUIT); the exit status.
  int RunMainLoop();

  // The window message boxes and the file progress belong to.
  void SetMainWindow(HWND window) { main_window_ = window; }
  HWND FileProgressWindow() const { return file_progress_; }

 private:
  static INT_PTR CALLBACK FileProgressProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  // Hands `msg` to its window, through the dialog keys of the window it is for.
  void Dispatch(MSG& msg);

  bool terminated_ = false;
  int exit_code_ = 0;
  vcl::TCursor cursor_ = vcl::TCursor::crDefault;
  HWND main_window_ = nullptr;
  HWND file_progress_ = nullptr;
  HWND file_label_ = nullptr;
  HWND file_bar_ = nullptr;
  HFONT file_font_ = nullptr;
  bool file_cancelled_ = false;
  std::wstring file_title_;
  int file_total_ = 0;
};

}  // namespace vexo::gui
