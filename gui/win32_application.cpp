#include "gui/win32_application.h"

#include <algorithm>

#include "gui/win32_text.h"
#include "gui/win32_window.h"

namespace vexo::gui {
namespace {

constexpr int kFileLabelId = 100;
constexpr int kFileBarId = 101;
constexpr int kFileProgressWidth = 360;
constexpr int kFileProgressHeight = 130;

}  // namespace

Win32ApplicationServices::~Win32ApplicationServices() {
  EndFileProgress();
  if (file_font_) DeleteObject(file_font_);
}

void Win32ApplicationServices::Dispatch(MSG& msg) {
  for (HWND dialog : {file_progress_, main_window_}) {
    if (dialog && (msg.hwnd == dialog || IsChild(dialog, msg.hwnd)) && IsDialogMessageW(dialog, &msg)) return;
  }
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
}

void Win32ApplicationServices::ProcessMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      // Kept for the main loop, which ends on it.
      terminated_ = true;
      exit_code_ = static_cast<int>(msg.wParam);
      return;
    }
    Dispatch(msg);
  }
}

int Win32ApplicationServices::RunMainLoop() {
  MSG msg;
  while (!terminated_) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) {
      exit_code_ = static_cast<int>(msg.wParam);
      break;
    }
    if (got == -1) break;
    Dispatch(msg);
  }
  terminated_ = true;
  return exit_code_;
}

void Win32ApplicationServices::Terminate() {
  if (terminated_) return;
  terminated_ = true;
  // Wakes the main loop should it be waiting for a message.
  PostThreadMessageW(GetCurrentThreadId(), WM_NULL, 0, 0);
}

void Win32ApplicationServices::SetCursor(vcl::TCursor cursor) {
  cursor_ = cursor;
  // The windows ask for the cursor again as the mouse moves (WM_SETCURSOR);
  // this shows it at once where the mouse is now.
  ::SetCursor(LoadCursorW(nullptr, cursor == vcl::TCursor::crHourGlass ? IDC_WAIT : IDC_ARROW));
}

vcl::TModalResult Win32ApplicationServices::MessageBox(const std::string& text, vcl::TMsgDlgType type,
                                                       const std::string& caption) {
  UINT icon = 0;
  switch (type) {
    case vcl::TMsgDlgType::mtWarning: icon = MB_ICONWARNING; break;
    case vcl::TMsgDlgType::mtError: icon = MB_ICONERROR; break;
    case vcl::TMsgDlgType::mtInformation: icon = MB_ICONINFORMATION; break;
    case vcl::TMsgDlgType::mtConfirmation: icon = MB_ICONQUESTION; break;
    case vcl::TMsgDlgType::mtCustom: break;
  }
  HWND owner = main_window_ && IsWindowVisible(main_window_) ? main_window_ : nullptr;
  MessageBoxW(owner, WideFromAnsi(text).c_str(), WideFromAnsi(caption).c_str(),
              MB_OK | icon | (owner ? 0 : MB_TASKMODAL));
  return vcl::TModalResult::mrOk;
}

INT_PTR CALLBACK Win32ApplicationServices::FileProgressProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrW(hwnd, DWLP_USER, lparam);
    return FALSE;
  }
  auto* self = reinterpret_cast<Win32ApplicationServices*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  if (!self) return FALSE;
  if ((message == WM_COMMAND && LOWORD(wparam) == IDCANCEL) || message == WM_CLOSE) {
    self->file_cancelled_ = true;
    return TRUE;
  }
  return FALSE;
}

void Win32ApplicationServices::BeginFileProgress(const std::string& title, int total) {
  EndFileProgress();
  file_title_ = WideFromAnsi(title);
  file_total_ = std::max(total, 0);
  file_cancelled_ = false;
  file_progress_ = CreateEmptyDialog(main_window_, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,
                                     FileProgressProc, reinterpret_cast<LPARAM>(this));
  if (!file_progress_) return;
  SetWindowTextW(file_progress_, file_title_.c_str());
  if (!file_font_) {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
      file_font_ = CreateFontIndirectW(&metrics.lfMessageFont);
    }
  }
  RECT area{0, 0, kFileProgressWidth, kFileProgressHeight};
  HINSTANCE instance = GetModuleHandleW(nullptr);
  auto child = [&](const wchar_t* window_class, const wchar_t* text, DWORD style, int id, int x, int y, int w,
                   int h) {
    HWND hwnd = CreateWindowExW(0, window_class, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, file_progress_,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
    if (file_font_) SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(file_font_), FALSE);
    return hwnd;
  };
  file_label_ = child(L"STATIC", file_title_.c_str(), SS_LEFTNOWORDWRAP | SS_NOPREFIX | SS_PATHELLIPSIS,
                      kFileLabelId, 12, 12, kFileProgressWidth - 24, 16);
  file_bar_ = child(PROGRESS_CLASSW, L"", 0, kFileBarId, 12, 36, kFileProgressWidth - 24, 16);
  SendMessageW(file_bar_, PBM_SETRANGE32, 0, file_total_);
  child(L"BUTTON", L"Cancel", WS_TABSTOP | BS_DEFPUSHBUTTON, IDCANCEL, kFileProgressWidth - 87, 64, 75, 23);

  // The client area above, with the frame around it, centred on the owner.
  AdjustWindowRectEx(&area, static_cast<DWORD>(GetWindowLongPtrW(file_progress_, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongPtrW(file_progress_, GWL_EXSTYLE)));
  const int width = area.right - area.left, height = area.bottom - area.top;
  RECT over{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  if (main_window_) GetWindowRect(main_window_, &over);
  SetWindowPos(file_progress_, nullptr, (over.left + over.right - width) / 2, (over.top + over.bottom - height) / 2,
               width, height, SWP_NOZORDER);
  ShowWindow(file_progress_, SW_SHOWNORMAL);
  UpdateWindow(file_progress_);
  ProcessMessages();
}

bool Win32ApplicationServices::FileProgress(int done, const std::string& name) {
  if (!file_progress_) return false;
  SetWindowTextW(file_label_, name.empty() ? file_title_.c_str() : WideFromAnsi(name).c_str());
  SendMessageW(file_bar_, PBM_SETPOS, static_cast<WPARAM>(std::min(done, file_total_)), 0);
  ProcessMessages();
  return file_cancelled_;
}

void Win32ApplicationServices::EndFileProgress() {
  if (!file_progress_) return;
  DestroyWindow(file_progress_);
  file_progress_ = file_label_ = file_bar_ = nullptr;
}

}  // namespace vexo::gui
