/*
 * Sends message boxes and exception reports to the installed application services, or to a
 * recording object while none are installed. Each call looks the target up afresh through
 * Application(), so a switch takes effect at once. The recorder answers immediately and appends
 * what it was asked to its public lists.
 */
#include "vcl/forms.h"

#include "vcl/sysutils.h"

namespace vexo::vcl {
namespace {

TApplicationServices* installed = nullptr;

// Built on first use and kept until the program ends, so its records survive while other services
// are installed.
TRecordingApplication& StandIn() {
  static TRecordingApplication stand_in;
  return stand_in;
}

}  // namespace

void TForm::SetColor(TColor color) {
  if (color == color_) return;
  color_ = color;
  Changed(TChange::Color);
}

TApplicationServices& Application() { return installed ? *installed : StandIn(); }

void SetApplication(TApplicationServices* services) { installed = services; }

TModalResult MessageDlg(const std::string& text, TMsgDlgType type) {
  std::string caption;
  switch (type) {
    case TMsgDlgType::mtWarning: caption = "Warning"; break;
    case TMsgDlgType::mtError: caption = "Error"; break;
    case TMsgDlgType::mtInformation: caption = "Information"; break;
    case TMsgDlgType::mtConfirmation: caption = "Confirm"; break;
    case TMsgDlgType::mtCustom: caption = Application().Title(); break;
  }
  return Application().MessageBox(text, type, caption);
}

void ShowMessage(const std::string& text) {
  Application().MessageBox(text, TMsgDlgType::mtCustom, Application().Title());
}

void HandleException(const std::exception_ptr& error) {
  if (!error) return;
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    if (IsSilent(e)) return;
    message = e.what();
  } catch (...) {
    message = "Unknown exception";
  }
  // Compares character codes: "Disk full" gains a stop, while "Done." and "Stop!" stay as they
  // are. Without the cast, Windows-1252 letters from 0x80 up would be negative where char is
  // signed and get no stop.
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') message += '.';
  Application().MessageBox(message, TMsgDlgType::mtError, Application().Title());
}

void TRecordingApplication::ProcessMessages() {
  // Counted before the callback, which therefore sees its own call included.
  ++process_messages_calls;
  if (on_process_messages) on_process_messages();
}

TModalResult TRecordingApplication::MessageBox(const std::string& text, TMsgDlgType type,
                                               const std::string& caption) {
  boxes.push_back({text, type, caption});
  return TModalResult::mrOk;
}

void TRecordingApplication::BeginFileProgress(const std::string& title, int total) {
  file_progress.push_back({title, total, {}, false});
}

bool TRecordingApplication::FileProgress(int done, const std::string& name) {
  // With no window begun the step is dropped, yet the callback below still decides the answer.
  if (!file_progress.empty()) file_progress.back().steps.emplace_back(done, name);
  return on_file_progress ? on_file_progress(done, name) : false;
}

void TRecordingApplication::EndFileProgress() {
  if (!file_progress.empty()) file_progress.back().ended = true;
}

}  // namespace vexo::vcl
