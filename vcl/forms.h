// Forms and the application services: what the units ask of the running
// application (message processing, ending, the screen cursor, message boxes).
// A front end implements TApplicationServices and installs it with
// SetApplication at start-up; until then a recording stand-in answers.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vcl/controls.h"

namespace vexo::vcl {

enum class TPosition { poDesigned, poDesktopCenter };

// A window. Width and Height are its outer size, frame included; the
// controls it owns are placed in its client area.
class TForm : public TControl {
 public:
  using TControl::TControl;
  std::string ClassName() const override { return "TForm"; }

  TColor Color() const { return color_; }
  void SetColor(TColor color);
  TPosition Position() const { return position_; }
  void SetPosition(TPosition position) { position_ = position; }

  // Asked before the window closes; false keeps it open.
  virtual bool CloseQuery() { return true; }

 private:
  TColor color_ = 0xC0C0C0;
  TPosition position_ = TPosition::poDesigned;
};

enum class TCursor { crDefault, crHourGlass };

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

// The button that closed a message box.
enum class TModalResult { mrNone = 0, mrOk = 1, mrCancel = 2 };

class TApplicationServices {
 public:
  virtual ~TApplicationServices() = default;
  // Lets the pending window messages run, then returns.
  virtual void ProcessMessages() = 0;
  // Tells the application to end: it does when control returns to its
  // message loop.
  virtual void Terminate() = 0;
  virtual bool Terminated() const = 0;
  // The screen cursor.
  virtual void SetCursor(TCursor cursor) = 0;
  virtual TCursor Cursor() const = 0;
  // Shows a modal message box with one OK button and waits until it is
  // closed. mtCustom shows no icon. Text and caption are Windows-1252.
  virtual TModalResult MessageBox(const std::string& text, TMsgDlgType type,
                                  const std::string& caption) = 0;
  // The application's title: the caption of plain message boxes.
  virtual std::string Title() const { return "Vexo Indexer"; }

  // The progress window of a file operation (vcl/shellapi.h) over `total`
  // files, titled `title` (Windows-1252). A front end without one shows
  // nothing and is never cancelled.
  virtual void BeginFileProgress(const std::string& /*title*/, int /*total*/) {}
  // `done` files are finished and `name` (Windows-1252; empty when only
  // the title is shown) is the next one. Lets window messages run; true
  // when the user has asked to stop.
  virtual bool FileProgress(int /*done*/, const std::string& /*name*/) { return false; }
  // Closes the progress window.
  virtual void EndFileProgress() {}

  // One line (Windows-1252) that tells more than a box beside it says, for
  // whoever watches the program: a window shows nothing of it, a front end
  // without one writes it to standard error.
  virtual void Detail(const std::string& /*line*/) {}
};

// The services the front end installed (or the recording stand-in).
TApplicationServices& Application();
// Installs `services` (not owned); nullptr puts the stand-in back.
void SetApplication(TApplicationServices* services);

// The platform's message dialog: the caption follows the type ("Warning",
// "Error", "Information", "Confirm"; the title for mtCustom), one OK button.
TModalResult MessageDlg(const std::string& text, TMsgDlgType type);
// A plain box with the application's title as caption.
void ShowMessage(const std::string& text);

// The default exception handling: the silent abort passes unreported; any
// other exception shows its message (a full stop added when it ends in
// none) in an error box captioned with the application's title.
void HandleException(const std::exception_ptr& error);

// Answers without a window and keeps what it was asked: the stand-in until a
// front end installs its own, and a probe for tests.
class TRecordingApplication : public TApplicationServices {
 public:
  struct Box {
    std::string text;
    TMsgDlgType type;
    std::string caption;
  };
  void ProcessMessages() override;
  void Terminate() override { terminated_ = true; }
  bool Terminated() const override { return terminated_; }
  void SetCursor(TCursor cursor) override { cursor_ = cursor; }
  TCursor Cursor() const override { return cursor_; }
  TModalResult MessageBox(const std::string& text, TMsgDlgType type,
                          const std::string& caption) override;

  // One progress window of a file operation and what it was told.
  struct FileProgressWindow {
    std::string title;
    int total = 0;
    std::vector<std::pair<int, std::string>> steps;  // done, name
    bool ended = false;
  };
  void BeginFileProgress(const std::string& title, int total) override;
  bool FileProgress(int done, const std::string& name) override;
  void EndFileProgress() override;
  void Detail(const std::string& line) override { details.push_back(line); }

  int process_messages_calls = 0;
  std::vector<Box> boxes;
  std::vector<std::string> details;
  std::vector<FileProgressWindow> file_progress;
  // Runs at each FileProgress; its answer is the user's (true: cancel).
  std::function<bool(int done, const std::string& name)> on_file_progress;
  // Runs at each ProcessMessages, as a window message would.
  std::function<void()> on_process_messages;

 private:
  bool terminated_ = false;
  TCursor cursor_ = TCursor::crDefault;
};

}  // namespace vexo::vcl
