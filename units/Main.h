// Unit Main: the main window of the utility and the run behind Proceed.
#pragma once

#include <functional>
#include <string>

#include "platform/system.h"
#include "vcl/controls.h"
#include "vcl/forms.h"

namespace vexo::units {

// The version of the application this utility is built for, as named in the
// window's caption.
inline constexpr const char* kVersion = "722";

// The per-user registry key opened at start-up.
inline constexpr const char* kThisComputerKey = "Software\\Tamber Software\\Tamber4\\ThisComputer";

class TfMain : public vcl::TForm {
 public:
  explicit TfMain(vcl::TComponent* owner);
  std::string ClassName() const override { return "TfMain"; }

  // The controls, in the order the window declares them. The window owns them.
  vcl::TBitBtn* bbProceed;
  vcl::TMemo* Memo1;
  vcl::TBitBtn* BitBtn2;
  // FileOp (TShellFileOp, unit SHFileOp) is declared here when that unit
  // exists: owned by the window, not visible, with FilesOnly off,
  // NoConfirmation on, AutoMakeDir on, RenameOnCollision off, Animate on and
  // ProgressTitle empty.
  vcl::TProgressBar* pb;
  vcl::TLabel* pl;
  vcl::TCheckBox* cb1;

  // Click of bbProceed: the run.
  void bbProceedClick(vcl::TObject* sender);
  // Click of BitBtn2: tells the application to terminate.
  void BitBtn2Click(vcl::TObject* sender);
  // Moves pb on by one (it stops at its maximum), then lets the pending
  // window messages run.
  void ProgressStep();

  // The run's own steps, called by bbProceedClick after the preparation.
  // Whatever way it ends, the run then restores the default cursor and
  // tells the application to terminate; an exception goes on to the caller.
  std::function<void()> RunHook;

  // True from the start of a run to its end. A press of Proceed while a run
  // is under way (or after one has begun) does nothing, and the window
  // refuses to close while it is under way.
  bool RunInProgress() const { return run_in_progress_; }
  bool RunStarted() const { return run_started_; }
  bool CloseQuery() override { return !run_in_progress_; }

  // "ProgramVersion" of the per-user key, read at creation (empty when the
  // key has no such value or could not be read).
  const std::string& InstalledProgramVersion() const { return installed_program_version_; }

 private:
  void ReadThisComputerKey();
  // The closing steps of a run.
  void FinishRun();

  bool run_in_progress_ = false;
  bool run_started_ = false;
  std::string installed_program_version_;
};

// The one main window, set by the program entry when it creates the window.
extern TfMain* fMain;

// The steps of the job that the program runs behind Proceed: the table
// password registered with the session, the index rebuild, the password
// removed again.
void RunJob();

// The activity log: "Log.txt" in the data directory, shared with every
// program that works on the data, one line per event.

// The data directory, set by the run before the first entry: the alias path
// with a trailing backslash. The log is DataDirectory + "Log.txt".
extern std::string DataDirectory;

// How often the log is tried before the entry goes to the local file.
inline constexpr int kLogAttempts = 30;
// Where an entry goes when the shared log stays busy.
inline constexpr const char* kLocalLogName = "c:\\LocalLog.txt";

// Appends one entry, "<date time>, <computer>,<user>, <message>" and a line
// end, to the log; while another writer holds it, tries again after a second,
// and after the last attempt writes to the local file instead. Never fails
// towards the caller: at worst the entry is lost.
void WriteLog(const std::string& message);
// The computer name for the log; empty when it cannot be read.
std::string ReadComputerName();
// The engine's network user name; empty when the engine fails.
std::string ReadNetUserName();
// Returns once `seconds` have passed, letting window messages run meanwhile.
void WaitSeconds(float seconds);

// The clock and the wait WriteLog uses; tests put their own in (nullptr
// gives back the real ones).
extern std::function<platform::LocalTime()> LogClock;
extern std::function<void(float)> LogWait;

}  // namespace vexo::units
