// Unit Main: the main window of the utility and the run behind Proceed.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_lock.h"
#include "platform/file_names.h"
#include "platform/system.h"
#include "units/SHFileOp.h"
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
  // Copies and deletes groups of files for the run: FilesOnly off,
  // NoConfirmation on, AutoMakeDir on, RenameOnCollision off, Animate on,
  // ProgressTitle empty.
  TShellFileOp* FileOp;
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

  // Today as the backup directory's suffix: YYYYMMDD.
  std::string BackupStamp() const;

  // Puts the backup `backup` (a name ListBackups gives, or its directory)
  // back over the alias's data directory, as a run with the run's guards,
  // then rebuilds the indexes; with `table` (not empty), that table alone.
  // Nothing in the window starts it. See units/Restore.h.
  void RestoreBackup(const std::string& backup, const std::string& table);

  // For tests of the front ends: when set, it runs instead of the job's
  // steps (everything after the window's preparation), inside the same
  // closing steps.
  std::function<void()> RunHook;

  // For benchmarks: when set, told the name and the length of each phase of
  // the run (backup, sweep, upgrade, rebuild, pack, stamp) as it ends,
  // whether it ended well or not. Nothing a user sees changes.
  std::function<void(const std::string& phase, double seconds)> OnPhaseTimed;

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
  // The job's steps after the window's preparation.
  void RunSteps();
  // The in-use check, the backup and the deletion of the old index files.
  // The in-use check is the other programs' lock files, then System.db
  // opened with the table password.
  void CheckNotInUse();
  void CheckLockFiles();
  void CheckSystemTableOpens();
  void BackUp(const std::string& data_directory);
  // Stops the run when the backup drive or the data's disk lacks the room
  // the backup and the largest rewrite need.
  void CheckRoom(const std::string& data_directory);
  // A stop before anything but the log changed: `text` in a warning box,
  // then the silent abort.
  [[noreturn]] void StopBeforeChange(const std::string& text);
  void DeleteOldIndexes(const std::string& data_directory);
  // The steps after the sweep, each shown in its own box when it fails as
  // a whole; the first two say whether they went through.
  bool UpgradeStep();
  bool RebuildStep();
  void PackStep();
  // The closing steps of a run.
  void FinishRun();
  // Writes the run's report (RunReport.h) as report.txt in the backup
  // directory and, when a table failed, hands the failures and where the
  // report is to the front end's details.
  void WriteReport();
  // Reads the alias's data directory and finds the directory it names on
  // disk, once for the whole run; refuses two directories that differ only
  // in letter case before anything changes.
  void ReadDataDirectory();
  // Takes the data directory's run lock, or says who has it and aborts.
  void TakeRunLock();
  // The restore's steps after the window's preparation (Restore.cpp).
  void RestoreSteps(const std::string& backup, const std::string& table);

  // The alias's data directory as GetAliasPath gives it, and its PATH as
  // written (for messages); the directory it names on disk (empty when it
  // names none that may be used); what the reading raised, which the job's
  // steps raise again where they need the directory.
  std::string alias_directory_;
  std::string alias_written_;
  std::string data_directory_;
  std::exception_ptr alias_error_;
  // The run's backup directory once it is whole (empty before); the index
  // files the sweep deleted.
  std::string backup_directory_;
  std::vector<std::string> swept_;
  // Held from the start of the job's steps to the end of the run.
  std::unique_ptr<platform::FileLock> run_lock_;
  // The activity log's word for the job ("MADEINDEX", "RESTORE"), what its
  // report calls it, and whether the rebuild keeps the check files (a
  // restore has put the backup's back).
  std::string run_event_ = "MADEINDEX";
  std::string report_what_ = "the run";
  bool keep_check_files_ = false;
  bool run_in_progress_ = false;
  bool run_started_ = false;
  std::string installed_program_version_;
};

// The one main window, set by the program entry when it creates the window.
extern TfMain* fMain;

// The engine alias the run works on.
inline constexpr const char* kRunAlias = "Tamber4db";
// The file in the data directory whose exclusive lock a run holds, so that
// a second run on the same data is refused; it stays there between runs.
using platform::kRunLockName;
// The backup directory, before its date.
using platform::kBackupPrefix;

// The data directory of an alias: its PATH parameter with the letters a to z
// upper-cased and one backslash appended (even after one already there).
// Raises EDBEngineError for an unknown alias.
std::string GetAliasPath(const std::string& alias);

// The alias's PATH parameter as it is written, for messages: GetAliasPath's
// form is the run's own. Raises EDBEngineError for an unknown alias.
std::string AliasPathAsWritten(const std::string& alias);
// How a message names that PATH: in quotes, or "no PATH" when it is empty.
std::string QuotedAliasPath(const std::string& as_written);

// The one host directory that a data directory (as GetAliasPath gives it)
// names, letter case ignored, with the system's separator appended ("/";
// "\" on Windows): every file of the run is formed from it. Raises
// EDatabaseError, naming both, when two directories that differ only in
// letter case match it; the message names the data directory as
// `as_written` (the alias's PATH as written), or `directory` when that is
// empty.
std::string DataDirectoryOnDisk(const std::string& directory, const std::string& as_written = "");

// "YYYYMMDD" of a date: 5 March 2004 gives "20040305".
std::string BackupStampOf(const platform::LocalTime& date);

// The backup directory for `stamp`: kBackupPrefix + stamp, or, when that
// name is taken (a run earlier the same day), the first free one of
// "-2", "-3", ... after it, so that no earlier backup is ever overwritten.
std::string FreeBackupDirectory(const std::string& stamp);

// Closes every open dataset of the session, database by database from the
// last, then restores the default cursor.
void CloseAllDatasets();

// Stamps the system table "System.db": "In Use" 0 and "ReIndex" today. On
// an empty table a record is added.
void StampSystemTable(const std::string& password);

// The activity log: "Log.txt" in the data directory, shared with every
// program that works on the data, one line per event.

// The data directory, set by the run before the first entry: the alias path
// with a trailing backslash. The log is "Log.txt" in the directory it names
// (DataDirectoryOnDisk).
extern std::string DataDirectory;

// How often the log is tried before the entry goes to the local file.
inline constexpr int kLogAttempts = 30;
// Where an entry goes when the shared log stays busy.
using platform::kLocalLogName;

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
