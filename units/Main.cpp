#include "units/Main.h"

#include <errno.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "engine/dbi/dbi.h"
#include "platform/append_lock.h"
#include "platform/commit.h"
#include "platform/env.h"
#include "platform/path.h"
#include "platform/settings.h"
#include "units/DataLevel.h"
#include "units/Indexar.h"
#include "units/RunReport.h"
#include "units/RunSafety.h"
#include "vcl/db.h"
#include "vcl/sysutils.h"

namespace vexo::units {

using namespace vexo::vcl;

TfMain* fMain = nullptr;

TfMain::TfMain(TComponent* owner) : TForm(owner) {
  SetName("fMain");
  SetCaption("Vexo Indexer for Vexo v 722.60.0 onwards");
  SetBounds(0, 0, 383, 246);
  SetColor(12306619);
  SetFont(TFont{"MS Sans Serif", 11, false, clWindowText});
  SetPosition(TPosition::poDesktopCenter);

  const TFont button_font{"Arial", 13, true, clPurple};

  bbProceed = new TBitBtn(this);
  bbProceed->SetName("bbProceed");
  bbProceed->SetBounds(216, 155, 90, 25);
  bbProceed->SetCaption("Proceed");
  bbProceed->SetKind(TBitBtnKind::bkOK);
  bbProceed->SetFont(button_font);
  bbProceed->SetTabStop(true);
  bbProceed->SetTabOrder(0);
  bbProceed->OnClick = [this] { bbProceedClick(bbProceed); };

  Memo1 = new TMemo(this);
  Memo1->SetName("Memo1");
  Memo1->SetBounds(35, 16, 272, 49);
  Memo1->Lines().Add("This utility will automatically make a backup of your data ");
  Memo1->Lines().Add("before it makes any changes and will then close on ");
  Memo1->Lines().Add("completion in 2 or 3 minutes.");
  Memo1->SetTabStop(true);
  Memo1->SetTabOrder(1);

  BitBtn2 = new TBitBtn(this);
  BitBtn2->SetName("BitBtn2");
  BitBtn2->SetBounds(35, 155, 75, 25);
  BitBtn2->SetKind(TBitBtnKind::bkCancel);
  BitBtn2->SetFont(button_font);
  BitBtn2->SetTabStop(true);
  BitBtn2->SetTabOrder(2);
  BitBtn2->OnClick = [this] { BitBtn2Click(BitBtn2); };

  FileOp = new TShellFileOp(this);
  FileOp->SetName("FileOp");
  FileOp->SetFilesOnly(false);
  FileOp->SetNoConfirmation(true);
  FileOp->SetAutoMakeDir(true);
  FileOp->SetRenameOnCollision(false);
  FileOp->SetAnimate(true);
  FileOp->SetProgressTitle("");

  pb = new TProgressBar(this);
  pb->SetName("pb");
  pb->SetBounds(40, 86, 266, 12);
  pb->SetRange(0, 100);
  pb->SetStep(2);
  pb->SetVisible(false);

  pl = new TLabel(this);
  pl->SetName("pl");
  pl->SetBounds(40, 69, 10, 13);  // the width follows the text
  pl->SetAutoSize(true);
  pl->SetCaption("pl");
  pl->SetVisible(false);

  cb1 = new TCheckBox(this);
  cb1->SetName("cb1");
  cb1->SetBounds(41, 106, 276, 17);
  cb1->SetCaption("Pack the databases (not essential but useful annually)");
  cb1->SetChecked(false);
  cb1->SetTabStop(true);
  cb1->SetTabOrder(3);

  ReadThisComputerKey();
}

void TfMain::ReadThisComputerKey() {
  // Nothing uses the value yet, so a settings store that cannot be read or
  // written must not keep the window from opening.
  try {
    auto key = platform::RegistryKey::Open(platform::RegistryRoot::CurrentUser, kThisComputerKey,
                                           /*create=*/true);
    if (key) installed_program_version_ = key->ReadString("ProgramVersion").value_or("");
  } catch (const std::exception&) {
    installed_program_version_.clear();
  }
}

void TfMain::ProgressStep() {
  pb->StepBy(1);
  Application().ProcessMessages();
}

void TfMain::BitBtn2Click(TObject*) { Application().Terminate(); }

void TfMain::bbProceedClick(TObject*) {
  // Proceed stays enabled and window messages run during the run, so a
  // second press could arrive inside the first: one run per start.
  if (run_started_ || Application().Terminated()) return;
  run_started_ = true;
  run_in_progress_ = true;
  struct RunEnd {
    bool& flag;
    ~RunEnd() { flag = false; }
  } run_end{run_in_progress_};

  // Preparation.
  BitBtn2->SetEnabled(false);
  pb->SetVisible(true);
  pb->StepBy(1);
  pl->SetCaption("Checking data...");
  pl->SetVisible(true);
  Application().ProcessMessages();
  pb->StepBy(1);
  Application().SetCursor(TCursor::crHourGlass);

  if (RunHook) {
    try {
      RunHook();
    } catch (...) {
      FinishRun();
      throw;
    }
    FinishRun();
    return;
  }
  ReadDataDirectory();
  TakeRunLock();
  RunSteps();
}

namespace {

// What a run that stops before its backup is whole has changed.
constexpr const char* kOnlyTheLog = "nothing has been changed but the run's lines in the activity log";
// The in-use warning: these two lines and nothing more; why goes to TellWhy.
constexpr const char* kInUseWarning =
    "Sorry, cannot make new indexes whilst they are in use\r\n"
    "There seems to be a program running somewhere";

// Says why the run stopped, beside its box: one line in the activity log,
// and the same line where a front end without a window shows details.
void TellWhy(std::string line) {
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  WriteLog(line);
  Application().Detail(line);
}

}  // namespace

void TfMain::ReadDataDirectory() {
  // The alias is read before the run lock is taken, so that the lock,
  // the log and every file of the run are in the one directory it names.
  alias_directory_.clear();
  alias_written_.clear();
  data_directory_.clear();
  alias_error_ = nullptr;
  try {
    alias_directory_ = GetAliasPath(kRunAlias);
    alias_written_ = AliasPathAsWritten(kRunAlias);
    DataDirectory = alias_directory_;
    // A directory that may not be used is refused in the job's steps.
    if (IsNoDirectory(alias_directory_)) return;
  } catch (const std::exception&) {
    DataDirectory.clear();
    alias_error_ = std::current_exception();
    return;
  }
  try {
    data_directory_ = DataDirectoryOnDisk(alias_directory_, alias_written_);
  } catch (const EDatabaseError& e) {
    MessageDlg(e.Message() +
                   "\r\nNothing has been changed. Rename or remove the one that is not the data, and run again.",
               TMsgDlgType::mtWarning);
    FinishRun();
    Abort();
  }
  // Files that stand for one table file, or a directory where a table's
  // file belongs, would have the run back up one and change another: it
  // stops as for two data directories.
  const std::string ambiguous = AmbiguousTableFiles(data_directory_);
  if (ambiguous.empty()) return;
  MessageDlg(ambiguous + "\r\nNothing has been changed. Rename or remove what is not the data, and run again.",
             TMsgDlgType::mtWarning);
  FinishRun();
  Abort();
}

void TfMain::TakeRunLock() {
  // One run at a time on a data directory: a second would back up, delete
  // and rebuild the index files under the first.
  // Without a directory the job's steps report the alias.
  if (data_directory_.empty()) return;
  const std::string& directory = data_directory_;
  const std::string path = platform::HostPath(directory + kRunLockName);
  platform::Env* env = platform::Env::Default();
  try {
    run_lock_ = env->LockOwnFile(path, platform::FileLock::Mode::Exclusive);
  } catch (const platform::IoError& e) {
    // A link planted under the lock's name (or a file that is no lock
    // file) is never used, and nothing is made where it points.
    if (e.errnum() == ELOOP) {
      MessageDlg(std::string("The run's lock file ") + path + " cannot be used: " + e.cause() +
                     ".\r\nNothing has been changed. Remove it and run again.",
                 TMsgDlgType::mtWarning);
      FinishRun();
      Abort();
    }
    return;  // a directory that cannot be written cannot be changed either; the steps find that out
  } catch (const std::exception&) {
    return;
  }
  if (run_lock_) return;
  MessageDlg(kInUseWarning, TMsgDlgType::mtWarning);
  TellWhy(run_event_ + " stopped: another Vexo Indexer is working on the data in " + directory + " (" +
          kRunLockName + " is in use by another program)");
  FinishRun();
  Abort();
}

namespace {

// Tells OnPhaseTimed how long the phase it names took, when it ends.
class PhaseTimer {
 public:
  PhaseTimer(const std::function<void(const std::string&, double)>& report, const char* phase)
      : report_(report), phase_(phase), start_(std::chrono::steady_clock::now()) {}
  ~PhaseTimer() {
    if (!report_) return;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
    try {
      report_(phase_, took.count());
    } catch (...) {
    }
  }
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;

 private:
  const std::function<void(const std::string&, double)>& report_;
  const char* phase_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

void TfMain::RunSteps() {
  std::string warning;
  const std::string password = platform::TablePassword(&warning);
  if (!warning.empty()) MessageDlg(warning, TMsgDlgType::mtWarning);
  Session->AddPassword(password);
  // The alias was read before the run lock (ReadDataDirectory); what it raised
  // comes out here. Every file name of the run is formed from the
  // directory on disk, DataDirectory keeps the alias's text.
  if (alias_error_) std::rethrow_exception(alias_error_);
  const bool usable = !data_directory_.empty();
  const std::string data_directory = usable ? data_directory_ : alias_directory_;
  ClearRunReport();
  backup_directory_.clear();
  swept_.clear();
  WriteLog("MADEINDEX");
  // A name formed from a directory that is not one must not reach the root.
  // System.db's index stays where it is until the sweep; a table that would
  // keep it from being deleted is said now, where the deletion was.
  if (usable) {
    const std::string not_deletable = CheckSystemIndex(data_directory);
    if (!not_deletable.empty()) MessageDlg(not_deletable, TMsgDlgType::mtError);
  }

  // From here on the closing steps always run.
  try {
    if (!usable) {
      DatabaseError(std::string("The alias ") + kRunAlias + " gives no usable data directory (" +
                    QuotedAliasPath(alias_written_) +
                    "): it must be an existing directory named from the root, and not the root itself. "
                    "Nothing was changed.");
    }
    CheckNotInUse();
    CheckRoom(data_directory);

    pl->SetCaption("Backing up...");
    ProgressStep();
    {
      PhaseTimer timer(OnPhaseTimed, "backup");
      BackUp(data_directory);
    }
    pb->StepBy(1);

    // From here on the run changes the data and no longer stops before its
    // rebuild, which makes System.db's index again.
    pl->SetCaption("Deleting out of date indexes...");
    pb->StepBy(1);
    {
      PhaseTimer timer(OnPhaseTimed, "sweep");
      DeleteOldIndexes(data_directory);
    }
    pb->StepBy(1);

    const bool upgraded = UpgradeStep();
    const bool rebuilt = RebuildStep();
    // A table the upgrade failed on is that table's failure: the others
    // are packed all the same.
    if (rebuilt && cb1->Checked()) PackStep();

    if (upgraded && rebuilt) {
      PhaseTimer timer(OnPhaseTimed, "stamp");
      StampSystemTable(password);
      ReportRunLine("System.db stamped with the date of the rebuild.");
    } else {
      ReportRunLine("System.db not stamped: " +
                    std::string(upgraded ? "the rebuild did not go through." : "an upgrade step failed."));
    }
  } catch (...) {
    WriteReport();
    FinishRun();
    throw;
  }
  WriteReport();
  FinishRun();
}

void TfMain::WriteReport() {
  // Only a run that has made its backup has changed anything to report.
  if (backup_directory_.empty()) return;
  const std::string path = backup_directory_ + "\\report.txt";
  std::string written = "The report of this run is in " + path + ".";
  try {
    platform::AtomicWriteFile(platform::Env::Default(), platform::HostPath(path),
                              RunReportText("Vexo Indexer, " + report_what_ + " of " +
                                            DateTimeToStr(platform::LocalNow()) + " on " + data_directory_));
  } catch (const std::exception& e) {
    written = "The report of this run could not be written to " + path + ": " + e.what() + ".";
  }
  // Each failure has had its box with its fixed text; the cause is told
  // where a front end without a window shows details.
  const std::vector<std::string> failures = RunReportTableFailures();
  if (failures.empty()) return;
  try {
    for (const std::string& line : failures) Application().Detail(line);
    Application().Detail(written);
  } catch (const std::exception&) {
    // The report never stops the run's closing steps.
  }
}

// The index files are gone by now: a failed upgrade must not leave the
// tables without them. It is shown and the rebuild still runs, but the
// tables are not packed (their structures are not up to date) and
// System.db is not stamped at all.
bool TfMain::UpgradeStep() {
  try {
    PhaseTimer timer(OnPhaseTimed, "upgrade");
    UpgradeDataLevel();
    return true;
  } catch (const std::exception& e) {
    // A table's own failure has had its box, naming the table.
    if (!IsSilent(e) && !RunReportHasFailure("upgrade")) {
      ReportRunLine(std::string("The upgrade FAILED: ") + e.what());
      MessageDlg(std::string("The data could not be brought up to date: ") + e.what() +
                     "\r\nThe indexes are rebuilt and the tables packed all the same, but System.db "
                     "is not stamped.",
                 TMsgDlgType::mtError);
    }
    return false;
  }
}

// A rebuild pass that fails as a whole (one that refuses to start among
// them) leaves tables without the index files swept above: it is shown,
// and System.db is not stamped.
bool TfMain::RebuildStep() {
  try {
    PhaseTimer timer(OnPhaseTimed, "rebuild");
    RebuildIndexes(keep_check_files_);
    return true;
  } catch (const std::exception& e) {
    CloseAllDatasets();
    if (!IsSilent(e)) {
      ReportRunLine(std::string("The rebuild FAILED: ") + e.what());
      // A table's own index files go only in the commit of its new ones.
      const std::string swept =
          swept_.empty() ? std::string("No index file was deleted")
                         : "The only index files deleted were " + std::to_string(swept_.size()) +
                               " of tables that are not there (" + swept_.front() + (swept_.size() > 1 ? ", ..." : "") +
                               ")";
      MessageDlg(std::string("The indexes could not all be rebuilt: ") + e.what() + "\r\n" + swept +
                     ": every table has the index files it had or its new ones. The backup holds every table "
                     "as it was. System.db has not been stamped.",
                 TMsgDlgType::mtError);
    }
    return false;
  }
}

// A pack that fails as a whole leaves each table packed or as it was,
// every one with its new indexes: the rebuild is still recorded.
void TfMain::PackStep() {
  try {
    PhaseTimer timer(OnPhaseTimed, "pack");
    PackAllTables();
  } catch (const std::exception& e) {
    CloseAllDatasets();
    if (!IsSilent(e)) {
      MessageDlg(std::string("The tables could not all be packed: ") + e.what() +
                     "\r\nEvery index has been rebuilt; the tables not packed by then are left as they "
                     "were, with their new indexes.",
                 TMsgDlgType::mtError);
    }
  }
}

void TfMain::CheckNotInUse() {
  CheckLockFiles();
  CheckSystemTableOpens();
}

void TfMain::CheckLockFiles() {
  // The original engine's lock files: one that another program holds open
  // is that program at work on the data (one nobody holds is stale). They
  // are only looked at, never read, written or removed.
  if (!data_directory_.empty()) {
    platform::Env* env = platform::Env::Default();
    for (const char* name : {"PARADOX.LCK", "PDOXUSRS.LCK", "System.LCK"}) {
      const std::string path = platform::HostPath(data_directory_ + name);
      bool held = false;
      try {
        held = env->Exists(path) && env->HeldOpenElsewhere(path);
      } catch (const std::exception&) {
        held = false;  // what cannot be looked at holds nothing we could tell
      }
      if (!held) continue;
      MessageDlg(kInUseWarning, TMsgDlgType::mtWarning);
      TellWhy(run_event_ + " stopped: " + path + " is held by another program");
      Abort();
    }
  }
}

void TfMain::CheckSystemTableOpens() {
  auto table = std::make_unique<TTable>(nullptr);
  table->SetDatabaseName(kRunAlias);
  table->SetTableName("System.db");
  try {
    table->Open();
  } catch (const EDBEngineError& e) {
    // A password the engine refuses is no program at work on the data: it is
    // said to be that, and where it is set.
    if (e.Status() == engine::Status::BadPassword) {
      MessageDlg("System.db cannot be opened with the table password: " + e.Message() +
                     ".\r\nThe table password is " + platform::TablePasswordPlace() +
                     ". Set it to the password of the application's tables and run again; " + kOnlyTheLog + ".",
                 TMsgDlgType::mtWarning);
      TellWhy(run_event_ + " stopped: the table password does not open System.db: " + e.Message());
      Abort();
    }
    // A damaged file reads the same as a program holding the table: the
    // cause is told beside the warning.
    MessageDlg(kInUseWarning, TMsgDlgType::mtWarning);
    TellWhy(run_event_ + " stopped: System.db could not be opened: " + e.Message());
    Abort();
  }
  table->Close();
}

namespace {

bool HasTableFile(const std::string& pattern) {
  for (const platform::DirEntry& e : platform::FindFiles(pattern)) {
    if (!e.is_dir) return true;
  }
  return false;
}

}  // namespace

void TfMain::StopBeforeChange(const std::string& text) {
  MessageDlg(text, TMsgDlgType::mtWarning);
  Abort();
}

void TfMain::CheckRoom(const std::string& data_directory) {
  std::string shortfall;
  try {
    shortfall = CheckRunRoom(data_directory, platform::BackupDirectoryName(BackupStamp(), 1), cb1->Checked());
  } catch (const std::exception& e) {
    StopBeforeChange(std::string("The room free for the backup and the rebuild cannot be told (") + e.what() +
                     "), so " + kOnlyTheLog + ".");
  }
  if (shortfall.empty()) return;
  StopBeforeChange(shortfall + "\r\nSo " + kOnlyTheLog + ". Make room and run again.");
}

void TfMain::BackUp(const std::string& data_directory) {
  // Without a table file there is nothing to restore from: a backup of
  // none is no backup.
  if (!HasTableFile(data_directory + "*.db")) {
    StopBeforeChange("There is no table file (*.db) in " + data_directory + " to back up, so " + kOnlyTheLog + ".");
  }
  std::string destination;
  try {
    destination = MakeBackupDirectory(BackupStamp(), platform::HostPath(data_directory));
    backup_directory_ = destination;
  } catch (const platform::IoError& e) {
    StopBeforeChange("The backup directory cannot be made: " + std::string(e.what()) + ", so " + kOnlyTheLog +
                     ".\r\nCheck the backup drive and run again.");
  }
  // The sweep deletes the check files and nothing makes them again. A data
  // directory need not have memos or checks: a kind it lacks is no failure.
  for (const char* pattern : {"*.db", "*.mb", "*.val"}) {
    if (!platform::FindFiles(data_directory + pattern).empty()) FileOp->AddFile(data_directory + pattern);
  }
  const bool aborted = FileOp->CopyFiles(destination);
  if (aborted || !FileOp->FailedNames().empty() || !HasTableFile(destination + "\\*.db")) {
    // The file operation has said which files and why; nothing may change
    // without a whole backup, and a part of one only takes room.
    backup_directory_.clear();
    const std::string not_removed = RemoveBackupDirectory(destination);
    StopBeforeChange("The backup in " + destination + " is not complete, so " + kOnlyTheLog + "." +
                     (not_removed.empty() ? "" : "\r\n" + not_removed) +
                     "\r\nClose the programs that use the data, make room if the disk is full, and run again.");
  }
}

void TfMain::DeleteOldIndexes(const std::string& data_directory) {
  // Only the index files of the catalogue's names: other tables' indexes
  // and files that merely look alike (report.xls) stay. A table that is
  // there keeps its own until its rebuild puts new ones in their place, so
  // that no failure or stop leaves it with fewer.
  const std::vector<std::string> names = IndexFileNames(data_directory, /*of_absent_tables_only=*/true);
  for (const std::string& name : names) FileOp->AddFile(name);
  FileOp->DeleteFiles();
  platform::Env* env = platform::Env::Default();
  for (const std::string& name : names) {
    if (!env->Exists(platform::HostPath(name))) swept_.push_back(name);
  }
}

std::string TfMain::BackupStamp() const { return BackupStampOf(platform::LocalNow()); }

void TfMain::FinishRun() {
  Application().SetCursor(TCursor::crDefault);
  CloseAllDatasets();
  run_lock_.reset();
  Application().Terminate();
}

std::string AliasPathAsWritten(const std::string& alias) {
  // The engine's own reading of the alias (the one its tables are opened
  // through): PATH on any line, its name in any letter case.
  auto params = std::make_unique<TStringList>();
  Session->GetAliasParams(alias, params.get());
  return params->Values("PATH");
}

std::string GetAliasPath(const std::string& alias) {
  std::string path = AliasPathAsWritten(alias);
  for (char& c : path) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return path + "\\";
}

std::string QuotedAliasPath(const std::string& as_written) {
  return as_written.empty() ? "no PATH" : "\"" + as_written + "\"";
}

std::string DataDirectoryOnDisk(const std::string& directory, const std::string& as_written) {
  const platform::DirLookup found = platform::LookUpDirectory(directory);
  if (!found.rivals.empty()) {
    std::string names;
    for (size_t i = 0; i < found.rivals.size(); ++i) {
      names += (i == 0 ? "" : i + 1 == found.rivals.size() ? " and " : ", ") + platform::ShownHostPath(found.rivals[i]);
    }
    DatabaseError("The data directory " + (as_written.empty() ? directory : as_written) +
                  " names more than one directory: " + names +
                  ", whose names differ only in letter case.");
  }
  // With the system's separator: messages show the names formed from it.
  return platform::JoinHostPath(found.host_path, "");
}

std::string BackupStampOf(const platform::LocalTime& date) {
  char text[32];
  std::snprintf(text, sizeof text, "%d%02d%02d", date.year, date.month, date.day);
  return text;
}

std::string FreeBackupDirectory(const std::string& stamp) {
  platform::Env* env = platform::Env::Default();
  std::string name = platform::BackupDirectoryName(stamp, 1);
  for (int n = 2; env->Exists(platform::HostPath(name)); ++n) name = platform::BackupDirectoryName(stamp, n);
  return name;
}

void CloseAllDatasets() {
  for (int d = Session->DatabaseCount() - 1; d >= 0; --d) {
    TDatabase* database = Session->Databases(d);
    while (database->DataSetCount() > 0) database->DataSets(0)->Close();
  }
  Application().SetCursor(TCursor::crDefault);
}

void StampSystemTable(const std::string& password) {
  auto table = std::make_unique<TTable>(nullptr);
  struct RemovePassword {
    const std::string& password;
    ~RemovePassword() { Session->RemovePassword(password); }
  } remove{password};
  table->SetDatabaseName(kRunAlias);
  table->SetTableName("System.db");
  Session->AddPassword(password);
  table->Open();
  table->Edit();
  table->FieldByName("In Use")->SetAsInteger(0);
  table->FieldByName("ReIndex")->SetAsDateTime(Date());
  table->Post();
  table->Close();
}

std::string DataDirectory;
std::function<platform::LocalTime()> LogClock;
std::function<void(float)> LogWait;

std::string ReadComputerName() {
  // The settings store stands in for the registry, and on most hosts it has
  // no machine key: the host's own name is what that key would hold, so it
  // is taken when the key or its value is missing or cannot be read.
  try {
    auto key = platform::RegistryKey::Open(platform::RegistryRoot::LocalMachine,
                                           "System\\CurrentControlSet\\Control\\ComputerName\\Computername",
                                           /*create=*/false);
    if (key) {
      if (auto name = key->ReadString("ComputerName")) return *name;
    }
  } catch (const std::exception&) {
  }
  return platform::ComputerName();
}

std::string ReadNetUserName() {
  char name[dbi::DBIMAXUSERNAMELEN + 1] = {};
  if (dbi::DbiGetNetUserName(name) != dbi::DBIERR_NONE) return "";
  name[dbi::DBIMAXUSERNAMELEN] = '\0';
  return name;
}

void WaitSeconds(float seconds) {
  const uint32_t start = platform::TickCount();
  const double limit = static_cast<double>(seconds) * 1000.0;
  // Unsigned difference: right across the tick count's wrap.
  while (static_cast<double>(static_cast<uint32_t>(platform::TickCount() - start)) <= limit) {
    Application().ProcessMessages();
    // A short sleep between looks keeps the window responsive without
    // keeping a processor busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
}

namespace {

std::string LogEntry(const std::string& computer, const std::string& user, const std::string& message) {
  const platform::LocalTime now = LogClock ? LogClock() : platform::LocalNow();
  // The date and time as the other programs that write the log write them.
  return platform::ShortDateLongTimeText(now) + ", " + computer + "," + user + ", " + message + "\r\n";
}

enum class AppendResult { Written, Busy, Failed, Unusable, Torn };

// What one attempt came to: the line it tried and, when it failed, why.
struct Attempt {
  AppendResult result = AppendResult::Failed;
  std::string cause;
  int errnum = 0;
  std::string entry;
};

// Some two seconds of short tries at the local file.
constexpr int kLocalLogAttempts = 100;

// Failures no wait mends: the name holds no regular file of its own (a link
// of either kind, a directory, a FIFO, a device), or one this program may
// not write, or none can be made there. Only a writer that holds the file
// goes away in time.
bool NeverWritable(int errnum) {
  switch (errnum) {
    case ELOOP:
    case EISDIR:
    case EINVAL:
    case ENXIO:
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOTDIR:
    case ENOENT:
    case ENAMETOOLONG:
      return true;
    default:
      return false;
  }
}

// One attempt on `path`, made with `mode` when missing. The line is built
// whole and goes out in a single write under the lock, so it is never
// interleaved with another writer's.
Attempt AppendEntry(const std::string& path, platform::FileMode mode, const std::string& computer,
                    const std::string& user, const std::string& message) {
  Attempt a;
  std::unique_ptr<platform::AppendLock> log;
  try {
    a.entry = LogEntry(computer, user, message);
    log = platform::AppendLock::TryOpen(path, mode);
    if (!log) {
      a.result = AppendResult::Busy;
      a.cause = "in use by another program";
      return a;
    }
  } catch (const platform::IoError& e) {
    a.result = NeverWritable(e.errnum()) ? AppendResult::Unusable : AppendResult::Failed;
    a.cause = e.cause();
    a.errnum = e.errnum();
    return a;
  } catch (const std::exception& e) {
    a.cause = e.what();
    return a;
  }
  try {
    log->Append(a.entry);
    a.result = AppendResult::Written;
  } catch (const platform::IoError& e) {
    a.result = log->Torn() ? AppendResult::Torn : AppendResult::Failed;
    a.cause = e.cause();
  } catch (const std::exception& e) {
    a.cause = e.what();
  }
  return a;
}

// The bits a log made anew gets: read and write for its owner, and for group
// and others no more than they have on each of `bounds` that is there (the
// data directory, System.db, the local log's own directory). Whoever may not
// use the data gets nothing of its log, and the umask may take more away.
platform::FileMode NewLogMode(const std::vector<std::string>& bounds) {
  uint32_t others = 0066;
  for (const std::string& path : bounds) {
    try {
      const platform::FileInfo info = platform::Env::Default()->Info(path, /*follow_links=*/true);
      if (info.kind == platform::EntryKind::kFile || info.kind == platform::EntryKind::kDirectory) {
        others &= info.permissions;
      }
    } catch (const std::exception&) {
      // Not to be looked at: it bounds nothing.
    }
  }
  return platform::FileMode::AtMost(0600 | others);
}

// A warning about the log, in a box (on standard error without a window);
// each text once, so that a run writing several lines says it once.
void TellAboutLog(const std::string& text) {
  static auto* told = new std::set<std::string>;  // never destroyed: used until exit
  if (!told->insert(text).second) return;
  try {
    MessageDlg(text, TMsgDlgType::mtWarning);
  } catch (const std::exception&) {
    // The log never stops the run.
  }
}

std::string WithoutLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

void WriteLog(const std::string& message) {
  try {
    const std::string computer = ReadComputerName();
    const std::string user = ReadNetUserName();
    // Without a data directory the name would be relative or at the root:
    // the entry goes to the local file at once.
    // So does one that names two directories.
    // The names are taken in the directory on disk as they are: a drive
    // letter in its host path is not mapped a second time.
    std::string log_path;
    std::vector<std::string> bounds;
    if (!IsNoDirectory(DataDirectory)) {
      try {
        const std::string directory = platform::NormalHostPath(DataDirectoryOnDisk(DataDirectory));
        log_path = platform::JoinHostPath(directory, platform::MatchDirEntry(directory, platform::kLogName));
        bounds = {directory, platform::JoinHostPath(directory, platform::MatchDirEntry(directory, "System.db"))};
      } catch (const std::exception&) {
        log_path.clear();
        bounds.clear();
      }
    }
    // Why the log did not take the line (empty while nothing kept it out),
    // and whether what is under its name keeps it out for good.
    std::string why;
    bool unusable = false;
    const platform::FileMode log_mode = NewLogMode(bounds);
    const int attempts = log_path.empty() ? 0 : kLogAttempts;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      const Attempt a = AppendEntry(log_path, log_mode, computer, user, message);
      if (a.result == AppendResult::Written) return;
      // A failed append that could not take its text back left some of the
      // line in the log: another attempt there would write it a second time,
      // so the entry goes to the local file at once.
      if (a.result == AppendResult::Torn) {
        why = "a write failed part-way (" + a.cause + ") and part of the line may be left at its end";
        break;
      }
      // What no wait can mend is not waited for: the retries are for a log
      // that another writer holds.
      if (a.result == AppendResult::Unusable) {
        why = a.cause;
        unusable = a.errnum != ENOENT && a.errnum != ENOTDIR && a.errnum != ENAMETOOLONG;
        break;
      }
      why = a.result == AppendResult::Busy
                ? "another program kept it in use for " + std::to_string(kLogAttempts) + " seconds"
                : a.cause + " (tried " + std::to_string(kLogAttempts) + " times, a second apart)";
      // The file is closed (and its lock let go) before the wait; the last
      // failure waits too, as every failed attempt does.
      LogWait ? LogWait(1) : WaitSeconds(1);
    }
    std::string local_path = kLocalLogName, local_why;
    Attempt local;
    try {
      local_path = platform::HostPath(kLocalLogName);
      // The local disk's root always exists on the original system; a drive
      // mapped to a directory not made yet is made for it.
      platform::Env::Default()->CreateDirs(platform::HostDirOf(local_path));
      bounds.push_back(platform::HostDirOf(local_path));
      const platform::FileMode local_mode = NewLogMode(bounds);
      // Other runs on this computer hold the local file only for one write:
      // a busy moment there must not lose the entry.
      for (int attempt = 1; attempt <= kLocalLogAttempts; ++attempt) {
        local = AppendEntry(local_path, local_mode, computer, user, message);
        if (local.result != AppendResult::Busy) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      local_why = local.cause;
    } catch (const std::exception& e) {
      local_why = e.what();
    }
    if (local.result == AppendResult::Written) {
      // Without a data directory the run says so itself; a log that was
      // there and could not take the line is said here, with where it went.
      if (!why.empty()) {
        TellAboutLog("The activity log " + log_path + " could not be used: " + why + ".\r\nIts line went to " +
                     local_path + " instead." +
                     (unusable ? " Remove or rename what is there (a new log is then made), or let this program "
                                 "write it."
                               : ""));
      }
      return;
    }
    // The line is nowhere on disk: it is shown whole instead.
    std::string text = "A line of the activity log could not be written anywhere:\r\n";
    if (!log_path.empty()) text += log_path + ": " + why + "\r\n";
    text += local_path + ": " + local_why + "\r\nThe line: " +
            WithoutLineEnd(local.entry.empty() ? LogEntry(computer, user, message) : local.entry);
    TellAboutLog(text);
  } catch (const std::exception&) {
    // The log never stops the run: the entry is lost.
  }
}

}  // namespace vexo::units
