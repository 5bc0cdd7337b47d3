// The headless front end: the whole job without a window, as if Proceed
// were pressed. No Qt here, so it needs no display.
//
// The status label's texts and the progress bar go to `out`: one redrawn
// bar line on a terminal, one plain line per change otherwise; so does the
// progress of a file operation, on a line of its own. Every message
// box goes to `err` as "<caption>: <line>" for each of its lines and counts
// as acknowledged with OK.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "units/Main.h"
#include "vcl/forms.h"

namespace vexo::gui {

class HeadlessApplication : public vcl::TApplicationServices {
 public:
  HeadlessApplication(std::ostream& out, std::ostream& err, bool out_is_terminal)
      : out_(out), err_(err), terminal_(out_is_terminal) {}
  void ProcessMessages() override {}
  void Terminate() override { terminated_ = true; }
  bool Terminated() const override { return terminated_; }
  // Error boxes shown so far.
  int error_boxes() const { return error_boxes_; }
  void SetCursor(vcl::TCursor cursor) override { cursor_ = cursor; }
  vcl::TCursor Cursor() const override { return cursor_; }
  vcl::TModalResult MessageBox(const std::string& text, vcl::TMsgDlgType type,
                               const std::string& caption) override;
  // A file operation's progress, shown like the run's own: its title and
  // the file at hand on the bar line. The terminal has no Cancel.
  void BeginFileProgress(const std::string& title, int total) override;
  bool FileProgress(int done, const std::string& name) override;
  void EndFileProgress() override;
  // A detail goes to `err` as it is, on a line of its own.
  void Detail(const std::string& line) override;

  // Shows the bar and the status text (Windows-1252) as they now stand.
  void ShowProgress(bool bar_visible, int position, int max, const std::string& status);
  // Ends a redrawn bar line, so that what follows starts a line of its own.
  void EndProgressLine();

 private:
  std::ostream& out_;
  std::ostream& err_;
  bool terminal_;
  bool terminated_ = false;
  int error_boxes_ = 0;
  vcl::TCursor cursor_ = vcl::TCursor::crDefault;
  bool line_open_ = false;
  std::string last_shown_;
  std::string file_title_;
  int file_total_ = 0;
};

// Exit statuses of the headless run.
enum HeadlessStatus { kRunFinished = 0, kRunFailed = 1, kRunStoppedEarly = 2 };

// Presses Proceed on `form` (with the pack box ticked when `pack`) and
// reports as above. Returns kRunFinished when the run went through to its
// end, kRunStoppedEarly when the silent abort stopped it, and kRunFailed
// when an exception did (its message shown as the default exception
// handling shows it). `app` must be the installed application (vcl::SetApplication).
int RunHeadless(units::TfMain& form, bool pack, HeadlessApplication& app);

// Puts the backup `backup` back (TfMain::RestoreBackup; with `table`, that
// table alone) and reports and returns as RunHeadless.
int RunHeadlessRestore(units::TfMain& form, const std::string& backup, const std::string& table,
                       HeadlessApplication& app);

// What both share: `start` runs the job on `form`, its progress shown and
// its end told as above.
int RunHeadlessJob(units::TfMain& form, HeadlessApplication& app, const std::function<void()>& start);

}  // namespace vexo::gui
