#include "units/Main.h"

#include <chrono>
#include <thread>

#include "engine/dbi/dbi.h"
#include "platform/append_lock.h"
#include "platform/path.h"
#include "platform/settings.h"
#include "units/Indexar.h"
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

  // FileOp is created here, between BitBtn2 and pb, once unit SHFileOp exists.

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

  // From here on the closing steps always run.
  try {
    if (RunHook) RunHook();
  } catch (...) {
    FinishRun();
    throw;
  }
  FinishRun();
}

void TfMain::FinishRun() {
  Application().SetCursor(TCursor::crDefault);
  // Every open dataset is closed here once the data-access classes exist.
  Application().Terminate();
}

void RunJob() {
  std::string warning;
  const std::string password = platform::TablePassword(&warning);
  if (!warning.empty()) MessageDlg(warning, TMsgDlgType::mtWarning);
  vcl::Session->AddPassword(password);
  struct RemovePassword {
    const std::string& password;
    ~RemovePassword() { vcl::Session->RemovePassword(password); }
  } remove{password};
  RebuildIndexes();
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
  return DateTimeToStr(now) + ", " + computer + "," + user + ", " + message + "\r\n";
}

enum class AppendResult { Written, Failed, Torn };

// One attempt on `path`. The line is built whole and goes out in a single
// write under the lock, so it is never interleaved with another writer's.
AppendResult AppendEntry(const std::string& path, const std::string& computer, const std::string& user,
                         const std::string& message) {
  std::unique_ptr<platform::AppendLock> log;
  try {
    log = platform::AppendLock::TryOpen(path);
    if (!log) return AppendResult::Failed;
    log->Append(LogEntry(computer, user, message));
    return AppendResult::Written;
  } catch (const std::exception&) {
    return log && log->Torn() ? AppendResult::Torn : AppendResult::Failed;
  }
}

}  // namespace

void WriteLog(const std::string& message) {
  try {
    const std::string computer = ReadComputerName();
    const std::string user = ReadNetUserName();
    const std::string log_path = platform::HostPath(DataDirectory + "Log.txt");
    for (int attempt = 1; attempt <= kLogAttempts; ++attempt) {
      const AppendResult result = AppendEntry(log_path, computer, user, message);
      if (result == AppendResult::Written) return;
      // A failed append that could not take its text back left some of the
      // line in the log: another attempt there would write it a second time,
      // so the entry goes to the local file at once.
      if (result == AppendResult::Torn) break;
      // The file is closed (and its lock let go) before the wait; the last
      // failure waits too, as every failed attempt does.
      LogWait ? LogWait(1) : WaitSeconds(1);
    }
    AppendEntry(platform::HostPath(kLocalLogName), computer, user, message);
  } catch (const std::exception&) {
    // The log never stops the run: the entry is lost.
  }
}

}  // namespace vexo::units
