#include "gui/headless.h"

#include <cstdio>
#include <ostream>

#include "vcl/charset.h"
#include "vcl/sysutils.h"

namespace vexo::gui {

vcl::TModalResult HeadlessApplication::MessageBox(const std::string& text, vcl::TMsgDlgType type,
                                                  const std::string& caption) {
  if (type == vcl::TMsgDlgType::mtError) ++error_boxes_;
  EndProgressLine();
  out_.flush();
  std::string prefix = vcl::AnsiToUtf8(caption) + ":";
  std::string body = vcl::AnsiToUtf8(text);
  size_t i = 0;
  do {
    size_t end = body.find_first_of("\r\n", i);
    if (end == std::string::npos) end = body.size();
    err_ << prefix << (end > i ? " " : "") << body.substr(i, end - i) << '\n';
    i = end;
    if (i < body.size() && body[i] == '\r') ++i;
    if (i < body.size() && body[i] == '\n') ++i;
  } while (i < body.size());
  err_.flush();
  return vcl::TModalResult::mrOk;
}

void HeadlessApplication::Detail(const std::string& line) {
  EndProgressLine();
  out_.flush();
  err_ << vcl::AnsiToUtf8(line) << '\n';
  err_.flush();
}

void HeadlessApplication::BeginFileProgress(const std::string& title, int total) {
  EndProgressLine();
  file_title_ = title;
  file_total_ = total;
  ShowProgress(true, 0, total, title);
}

bool HeadlessApplication::FileProgress(int done, const std::string& name) {
  ShowProgress(true, done, file_total_, name.empty() ? file_title_ : file_title_ + " " + name);
  return false;
}

void HeadlessApplication::EndFileProgress() {
  ShowProgress(true, file_total_, file_total_, file_title_);
  EndProgressLine();
}

void HeadlessApplication::ShowProgress(bool bar_visible, int position, int max, const std::string& status) {
  std::string text = vcl::AnsiToUtf8(status);
  std::string line;
  if (bar_visible) {
    char count[32];
    std::snprintf(count, sizeof count, "%3d/%d", position, max);
    if (terminal_) {
      constexpr int kWidth = 30;
      int filled = max > 0 ? position * kWidth / max : 0;
      line = "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] " + count;
    } else {
      line = std::string("[") + count + "]";
    }
  }
  if (!text.empty()) line += (line.empty() ? "" : " ") + text;
  if (line.empty() || line == last_shown_) return;
  last_shown_ = line;
  if (terminal_) {
    out_ << '\r' << line << "\x1b[K";
    line_open_ = true;
  } else {
    out_ << line << '\n';
  }
  out_.flush();
}

void HeadlessApplication::EndProgressLine() {
  if (!line_open_) return;
  out_ << '\n';
  out_.flush();
  line_open_ = false;
  last_shown_.clear();
}

int RunHeadless(units::TfMain& form, bool pack, HeadlessApplication& app) {
  form.cb1->SetChecked(pack);
  return RunHeadlessJob(form, app, [&form] { form.bbProceed->Click(); });
}

int RunHeadlessRestore(units::TfMain& form, const std::string& backup, const std::string& table,
                       HeadlessApplication& app) {
  return RunHeadlessJob(form, app, [&] { form.RestoreBackup(backup, table); });
}

int RunHeadlessJob(units::TfMain& form, HeadlessApplication& app, const std::function<void()>& start) {
  auto show = [&form, &app](vcl::TChange) {
    app.ShowProgress(form.pb->Visible(), form.pb->Position(), form.pb->Max(),
                     form.pl->Visible() ? form.pl->Caption() : std::string());
  };
  form.pb->OnStateChange = show;
  form.pl->OnStateChange = show;

  int status = kRunFinished;
  try {
    start();
    if (!app.Terminated()) {
      // Only a run that ends the program has gone through to its end.
      app.EndProgressLine();
      vcl::HandleException(std::make_exception_ptr(vcl::Exception("The run ended without finishing")));
      status = kRunFailed;
    }
  } catch (const vcl::EAbort&) {
    status = kRunStoppedEarly;
  } catch (...) {
    app.EndProgressLine();
    vcl::HandleException(std::current_exception());
    status = kRunFailed;
  }
  app.EndProgressLine();
  form.pb->OnStateChange = nullptr;
  form.pl->OnStateChange = nullptr;
  // A run that reached its end while reporting errors did not do all its
  // work: a script must not take it for a clean one.
  if (status == kRunFinished && app.error_boxes() > 0) status = kRunFailed;
  return status;
}

}  // namespace vexo::gui
