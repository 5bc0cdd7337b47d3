#include "gui/win32_window.h"


#include <algorithm>

#include "gui/front_end.h"
#include "gui/win32_text.h"

namespace vexo::gui {
namespace {

constexpr int kFirstControlId = 1000;
// The glyph of a bitmap button and the gap between it and the text.
constexpr int kGlyphSize = 16;
constexpr int kGlyphSpacing = 4;

COLORREF ToColorRef(vcl::TColor c) { return RGB(vcl::RedOf(c), vcl::GreenOf(c), vcl::BlueOf(c)); }

std::wstring LinesText(const vcl::TStringList& lines) {
  std::string text;
  for (int i = 0; i < lines.Count(); ++i) {
    if (i > 0) text += "\r\n";
    text += lines[i];
  }
  return WideFromAnsi(text);
}

std::wstring WindowText(HWND hwnd) {
  const int length = GetWindowTextLengthW(hwnd);
  std::wstring text(static_cast<size_t>(std::max(length, 0)) + 1, L'\0');
  const int n = GetWindowTextW(hwnd, text.data(), length + 1);
  text.resize(static_cast<size_t>(std::max(n, 0)));
  return text;
}

// The OK glyph, a check mark, and the Cancel glyph, a cross, in a square of
// kGlyphSize at (x, y); greyed with a light shadow when disabled.
void DrawGlyph(HDC dc, vcl::TBitBtnKind kind, int x, int y, bool disabled) {
  if (kind == vcl::TBitBtnKind::bkCustom) return;
  auto stroke = [&](COLORREF colour, int dx, int dy) {
    HPEN pen = CreatePen(PS_SOLID, 3, colour);
    HGDIOBJ old = SelectObject(dc, pen);
    if (kind == vcl::TBitBtnKind::bkOK) {
      const POINT tick[] = {{x + 2 + dx, y + 8 + dy}, {x + 6 + dx, y + 12 + dy}, {x + 14 + dx, y + 3 + dy}};
      Polyline(dc, tick, 3);
    } else {
      MoveToEx(dc, x + 3 + dx, y + 3 + dy, nullptr);
      LineTo(dc, x + 13 + dx, y + 13 + dy);
      MoveToEx(dc, x + 13 + dx, y + 3 + dy, nullptr);
      LineTo(dc, x + 3 + dx, y + 13 + dy);
    }
    SelectObject(dc, old);
    DeleteObject(pen);
  };
  if (disabled) {
    stroke(GetSysColor(COLOR_BTNHIGHLIGHT), 1, 1);
    stroke(GetSysColor(COLOR_GRAYTEXT), 0, 0);
  } else {
    stroke(kind == vcl::TBitBtnKind::bkOK ? RGB(0, 128, 0) : RGB(192, 0, 0), 0, 0);
  }
}

}  // namespace

HWND CreateEmptyDialog(HWND owner, DWORD style, DLGPROC proc, LPARAM param) {
  // A template without controls, menu, class or title: everything is made
  // and sized in pixels once the box exists.
  struct alignas(DWORD) Template {
    DLGTEMPLATE head;
    WORD menu, window_class, title;
  } dialog{};
  dialog.head.style = style;
  return CreateDialogIndirectParamW(GetModuleHandleW(nullptr), &dialog.head, owner, proc, param);
}

Win32Window::Win32Window(vcl::TForm& form) : form_(form) {
  background_ = CreateSolidBrush(ToColorRef(form_.Color()));
  // An ordinary sizeable window with the usual system buttons.
  hwnd_ = CreateEmptyDialog(nullptr, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | DS_NOIDLEMSG, DialogProc,
                            reinterpret_cast<LPARAM>(this));
  if (!hwnd_) return;
  Build();
  form_.OnStateChange = [this](vcl::TChange change) { ApplyForm(change); };
  for (auto change : {vcl::TChange::Caption, vcl::TChange::Color, vcl::TChange::Font, vcl::TChange::Bounds}) {
    ApplyForm(change);
  }
}

Win32Window::~Win32Window() {
  form_.OnStateChange = nullptr;
  for (auto& entry : controls_) entry.control->OnStateChange = nullptr;
  if (hwnd_) DestroyWindow(hwnd_);
  for (auto& [key, font] : fonts_) DeleteObject(font);
  if (background_) DeleteObject(background_);
}

HWND Win32Window::HandleFor(const vcl::TControl* control) const {
  for (auto& entry : controls_) {
    if (entry.control == control) return entry.hwnd;
  }
  return nullptr;
}

const Win32Window::Entry* Win32Window::Find(int id) const {
  for (auto& entry : controls_) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

const Win32Window::Entry* Win32Window::Find(HWND hwnd) const {
  for (auto& entry : controls_) {
    if (entry.hwnd == hwnd) return &entry;
  }
  return nullptr;
}

void Win32Window::Build() {
  // A dialog box tabs through its controls in the order they were made:
  // those that take the focus first, in their tab order, then the others.
  std::vector<vcl::TControl*> order;
  for (int i = 0; i < form_.ComponentCount(); ++i) {
    if (auto* control = dynamic_cast<vcl::TControl*>(form_.Components(i))) order.push_back(control);
  }
  std::stable_sort(order.begin(), order.end(), [](vcl::TControl* a, vcl::TControl* b) {
    if (a->TabStop() != b->TabStop()) return a->TabStop();
    return a->TabStop() && a->TabOrder() < b->TabOrder();
  });
  int id = kFirstControlId;
  for (vcl::TControl* control : order) {
    HWND hwnd = Create(*control, id);
    if (!hwnd) continue;  // components that are not drawn
    controls_.push_back({control, hwnd, id});
    ++id;
    control->OnStateChange = [this, control, hwnd](vcl::TChange change) { Apply(*control, hwnd, change); };
    ApplyAll(*control, hwnd);
  }
}

HWND Win32Window::Create(vcl::TControl& control, int id) {
  const wchar_t* window_class = nullptr;
  DWORD style = WS_CHILD;
  DWORD ex_style = 0;
  if (control.TabStop()) style |= WS_TABSTOP;
  if (dynamic_cast<vcl::TBitBtn*>(&control)) {
    window_class = L"BUTTON";
    style |= BS_OWNERDRAW;
  } else if (auto* memo = dynamic_cast<vcl::TMemo*>(&control)) {
    window_class = L"EDIT";
    style |= ES_MULTILINE | ES_AUTOVSCROLL | (memo->WantReturns() ? ES_WANTRETURN : 0);
    ex_style |= WS_EX_CLIENTEDGE;
  } else if (dynamic_cast<vcl::TLabel*>(&control)) {
    window_class = L"STATIC";
    style |= SS_LEFT | SS_NOPREFIX;
  } else if (dynamic_cast<vcl::TProgressBar*>(&control)) {
    window_class = PROGRESS_CLASSW;
  } else if (dynamic_cast<vcl::TCheckBox*>(&control)) {
    window_class = L"BUTTON";
    style |= BS_AUTOCHECKBOX;
  } else {
    return nullptr;
  }
  HWND hwnd = CreateWindowExW(ex_style, window_class, L"", style, control.Left(), control.Top(), control.Width(),
                              control.Height(), hwnd_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                              GetModuleHandleW(nullptr), nullptr);
  if (hwnd && dynamic_cast<vcl::TBitBtn*>(&control)) {
    SetWindowSubclass(hwnd, ButtonProc, static_cast<UINT_PTR>(id), reinterpret_cast<DWORD_PTR>(this));
  } else if (hwnd && dynamic_cast<vcl::TMemo*>(&control)) {
    SetWindowSubclass(hwnd, MemoProc, static_cast<UINT_PTR>(id), 0);
  }
  return hwnd;
}

void Win32Window::ApplyAll(vcl::TControl& control, HWND hwnd) {
  using vcl::TChange;
  for (auto change : {TChange::Font, TChange::Caption, TChange::Kind, TChange::Lines, TChange::Position,
                      TChange::Checked, TChange::Enabled, TChange::Bounds, TChange::Visible}) {
    Apply(control, hwnd, change);
  }
}

const vcl::TFont& Win32Window::FontOf(const vcl::TControl& control) const {
  return control.ParentFont() ? form_.Font() : control.Font();
}

HFONT Win32Window::FontHandle(const vcl::TFont& font, int width) {
  std::wstring key = WideFromAnsi(font.Name) + L"/" + std::to_wstring(font.Height) + (font.Bold ? L"/b" : L"") +
                     L"/" + std::to_wstring(width);
  auto found = fonts_.find(key);
  if (found != fonts_.end()) return found->second;
  LOGFONTW wanted{};
  // A negative height is the character height, as the model gives it.
  wanted.lfHeight = -font.Height;
  wanted.lfWidth = width;
  wanted.lfWeight = font.Bold ? FW_BOLD : FW_NORMAL;
  wanted.lfCharSet = DEFAULT_CHARSET;
  wanted.lfPitchAndFamily = DEFAULT_PITCH | FF_SWISS;
  const std::wstring name = WideFromAnsi(font.Name);
  lstrcpynW(wanted.lfFaceName, name.c_str(), LF_FACESIZE);
  HFONT handle = CreateFontIndirectW(&wanted);
  fonts_.emplace(key, handle);
  return handle;
}

namespace {

// The widest of `texts` in `font`, trailing blanks not counted (they do not
// make a line wrap), and the font's average character width.
int WidestText(HWND hwnd, HFONT font, const std::vector<std::wstring>& texts, int* average_width = nullptr) {
  HDC dc = GetDC(hwnd);
  HGDIOBJ old = SelectObject(dc, font);
  int widest = 0;
  for (std::wstring t : texts) {
    while (!t.empty() && t.back() == L' ') t.pop_back();
    SIZE size{};
    GetTextExtentPoint32W(dc, t.c_str(), static_cast<int>(t.size()), &size);
    widest = std::max(widest, static_cast<int>(size.cx));
  }
  if (average_width) {
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    *average_width = metrics.tmAveCharWidth;
  }
  SelectObject(dc, old);
  ReleaseDC(hwnd, dc);
  return widest;
}

}  // namespace

void Win32Window::FitText(vcl::TControl& control, HWND hwnd) {
  std::vector<std::wstring> texts;
  int available = 0;
  if (auto* memo = dynamic_cast<vcl::TMemo*>(&control)) {
    for (int i = 0; i < memo->Lines().Count(); ++i) texts.push_back(WideFromAnsi(memo->Lines()[i]));
    RECT client{};
    GetClientRect(hwnd, &client);
    const LRESULT margins = SendMessageW(hwnd, EM_GETMARGINS, 0, 0);
    // Room for the text cursor at the end of the longest line.
    available = client.right - LOWORD(margins) - HIWORD(margins) - 2;
  } else if (dynamic_cast<vcl::TCheckBox*>(&control)) {
    texts.push_back(WideFromAnsi(control.Caption()));
    available = control.Width() - GetSystemMetrics(SM_CXMENUCHECK) - 6;
  } else {
    return;
  }
  const vcl::TFont& font = FontOf(control);
  HFONT chosen = FontHandle(font);
  int average = 0;
  const int widest = WidestText(hwnd, chosen, texts, &average);
  if (widest > available && available > 0 && average > 0) {
    const int narrowest = std::max(1, average / 2);
    for (int width = std::max(narrowest, average * available / widest); width >= narrowest; --width) {
      chosen = FontHandle(font, width);
      if (WidestText(hwnd, chosen, texts) <= available) break;
    }
  }
  SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(chosen), TRUE);
}

void Win32Window::ApplyForm(vcl::TChange change) {
  switch (change) {
    case vcl::TChange::Caption:
      SetWindowTextW(hwnd_, WideFromAnsi(form_.Caption()).c_str());
      break;
    case vcl::TChange::Color:
      if (background_) DeleteObject(background_);
      background_ = CreateSolidBrush(ToColorRef(form_.Color()));
      InvalidateRect(hwnd_, nullptr, TRUE);
      break;
    case vcl::TChange::Font:
      for (auto& entry : controls_) {
        if (entry.control->ParentFont()) Apply(*entry.control, entry.hwnd, vcl::TChange::Font);
      }
      break;
    case vcl::TChange::Bounds:
      SetWindowPos(hwnd_, nullptr, form_.Left(), form_.Top(), form_.Width(), form_.Height(),
                   SWP_NOZORDER | SWP_NOACTIVATE);
      break;
    default:
      break;
  }
}

void Win32Window::Place(vcl::TControl& control, HWND hwnd) {
  int width = control.Width();
  auto* label = dynamic_cast<vcl::TLabel*>(&control);
  if (label && label->AutoSize()) {
    // A label sized to its text takes the width the text has in its font.
    const std::wstring text = WideFromAnsi(control.Caption());
    HDC dc = GetDC(hwnd);
    HGDIOBJ old = SelectObject(dc, FontHandle(FontOf(control)));
    SIZE size{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    SelectObject(dc, old);
    ReleaseDC(hwnd, dc);
    width = size.cx;
  }
  SetWindowPos(hwnd, nullptr, control.Left(), control.Top(), width, control.Height(),
               SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32Window::Apply(vcl::TControl& control, HWND hwnd, vcl::TChange change) {
  if (reporting_) return;  // the control itself is telling the model
  const bool was_applying = applying_;
  applying_ = true;
  switch (change) {
    case vcl::TChange::Font:
      SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(FontHandle(FontOf(control))), TRUE);
      Place(control, hwnd);
      FitText(control, hwnd);
      break;
    case vcl::TChange::Caption:
      if (!dynamic_cast<vcl::TMemo*>(&control)) SetWindowTextW(hwnd, WideFromAnsi(control.Caption()).c_str());
      Place(control, hwnd);
      FitText(control, hwnd);
      InvalidateRect(hwnd, nullptr, TRUE);
      break;
    case vcl::TChange::Bounds:
      Place(control, hwnd);
      FitText(control, hwnd);
      break;
    case vcl::TChange::Visible:
      ShowWindow(hwnd, control.Visible() ? SW_SHOWNA : SW_HIDE);
      break;
    case vcl::TChange::Enabled:
      EnableWindow(hwnd, control.Enabled());
      break;
    case vcl::TChange::Kind:
      InvalidateRect(hwnd, nullptr, TRUE);
      break;
    case vcl::TChange::Lines:
      if (auto* memo = dynamic_cast<vcl::TMemo*>(&control)) {
        const std::wstring text = LinesText(memo->Lines());
        if (WindowText(hwnd) != text) SetWindowTextW(hwnd, text.c_str());
        FitText(control, hwnd);
      }
      break;
    case vcl::TChange::Position:
      if (auto* bar = dynamic_cast<vcl::TProgressBar*>(&control)) {
        SendMessageW(hwnd, PBM_SETRANGE32, static_cast<WPARAM>(bar->Min()), static_cast<LPARAM>(bar->Max()));
        SendMessageW(hwnd, PBM_SETPOS, static_cast<WPARAM>(bar->Position()), 0);
        // The bar is drawn now: the run may not let window messages run
        // before its next step.
        UpdateWindow(hwnd);
      }
      break;
    case vcl::TChange::Checked:
      if (auto* box = dynamic_cast<vcl::TCheckBox*>(&control)) {
        SendMessageW(hwnd, BM_SETCHECK, box->Checked() ? BST_CHECKED : BST_UNCHECKED, 0);
      }
      break;
    default:
      break;
  }
  applying_ = was_applying;
}

void Win32Window::Show() {
  if (!hwnd_) return;
  CentreOnDesktop();
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  // The control first in the tab order has the focus when the window opens.
  for (auto& entry : controls_) {
    if (entry.control->TabStop() && entry.control->Enabled() && entry.control->Visible()) {
      SendMessageW(hwnd_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(entry.hwnd), TRUE);
      break;
    }
  }
  UpdateWindow(hwnd_);
}

void Win32Window::CentreOnDesktop() {
  if (form_.Position() != vcl::TPosition::poDesktopCenter) return;
  const int x = (GetSystemMetrics(SM_CXSCREEN) - form_.Width()) / 2;
  const int y = (GetSystemMetrics(SM_CYSCREEN) - form_.Height()) / 2;
  SetWindowPos(hwnd_, nullptr, x, y, form_.Width(), form_.Height(), SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32Window::PressButton(bool default_button) {
  for (auto& entry : controls_) {
    auto* button = dynamic_cast<vcl::TBitBtn*>(entry.control);
    if (!button || !(default_button ? button->Default() : button->Cancel())) continue;
    // Click does nothing for a disabled or hidden button.
    RunGuarded([button] { button->Click(); });
    return;
  }
}

void Win32Window::Command(int id, int code, HWND from) {
  // Enter and Esc arrive as the dialog box's OK and Cancel commands.
  if (id == IDOK && !Find(from)) return PressButton(true);
  if (id == IDCANCEL && !Find(from)) return PressButton(false);
  const Entry* entry = Find(id);
  if (!entry) return;
  if (auto* button = dynamic_cast<vcl::TBitBtn*>(entry->control)) {
    if (code == BN_CLICKED) RunGuarded([button] { button->Click(); });
  } else if (auto* box = dynamic_cast<vcl::TCheckBox*>(entry->control)) {
    if (code == BN_CLICKED && !applying_) {
      reporting_ = true;
      box->SetChecked(SendMessageW(entry->hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED);
      reporting_ = false;
    }
  } else if (auto* memo = dynamic_cast<vcl::TMemo*>(entry->control)) {
    if (code == EN_CHANGE && !applying_) {
      reporting_ = true;
      memo->Lines().SetText(AnsiFromWide(WindowText(entry->hwnd)));
      reporting_ = false;
    }
  }
}

void Win32Window::RepaintButtons() {
  for (auto& entry : controls_) {
    if (dynamic_cast<vcl::TBitBtn*>(entry.control)) InvalidateRect(entry.hwnd, nullptr, TRUE);
  }
}

void Win32Window::DrawButton(const DRAWITEMSTRUCT& item) {
  const Entry* entry = Find(item.hwndItem);
  if (!entry) return;
  auto& button = static_cast<vcl::TBitBtn&>(*entry->control);
  HDC dc = item.hDC;
  RECT r = item.rcItem;
  const bool pushed = item.itemState & ODS_SELECTED;
  const bool disabled = item.itemState & ODS_DISABLED;
  const bool focused = item.itemState & ODS_FOCUS;

  // The button that Enter would press has a dark outer frame: the focused
  // one, or the default button while no button has the focus.
  HWND focus = GetFocus();
  const Entry* focus_entry = Find(focus);
  const bool button_focused = focus_entry && dynamic_cast<vcl::TBitBtn*>(focus_entry->control);
  if (focused || (button.Default() && !button_focused)) {
    FrameRect(dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    InflateRect(&r, -1, -1);
  }
  DrawFrameControl(dc, &r, DFC_BUTTON, DFCS_BUTTONPUSH | (pushed ? DFCS_PUSHED : 0));

  const std::wstring text = WideFromAnsi(button.Caption());
  HGDIOBJ old_font = SelectObject(dc, FontHandle(FontOf(button)));
  SIZE extent{};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
  const bool glyph = button.Kind() != vcl::TBitBtnKind::bkCustom;
  const int content = (glyph ? kGlyphSize + (text.empty() ? 0 : kGlyphSpacing) : 0) + extent.cx;
  const int shift = pushed ? 1 : 0;
  int x = r.left + (r.right - r.left - content) / 2 + shift;
  const int middle = (r.top + r.bottom) / 2 + shift;
  if (glyph) {
    DrawGlyph(dc, button.Kind(), x, middle - kGlyphSize / 2, disabled);
    x += kGlyphSize + kGlyphSpacing;
  }
  SetBkMode(dc, TRANSPARENT);
  const int y = middle - extent.cy / 2;
  if (disabled) {
    SetTextColor(dc, GetSysColor(COLOR_BTNHIGHLIGHT));
    TextOutW(dc, x + 1, y + 1, text.c_str(), static_cast<int>(text.size()));
    SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
  } else {
    SetTextColor(dc, ToColorRef(FontOf(button).Color));
  }
  TextOutW(dc, x, y, text.c_str(), static_cast<int>(text.size()));
  SelectObject(dc, old_font);

  if (focused) {
    RECT f = r;
    InflateRect(&f, -3, -3);
    DrawFocusRect(dc, &f);
  }
}

LRESULT CALLBACK Win32Window::ButtonProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id,
                                         DWORD_PTR self) {
  auto* window = reinterpret_cast<Win32Window*>(self);
  switch (message) {
    case WM_GETDLGCODE: {
      // A focused button takes Enter itself instead of the default button.
      auto* msg = reinterpret_cast<const MSG*>(lparam);
      if (msg && (msg->message == WM_KEYDOWN || msg->message == WM_CHAR) && msg->wParam == VK_RETURN) {
        return DLGC_WANTMESSAGE | DLGC_BUTTON;
      }
      break;
    }
    case WM_KEYDOWN:
      if (wparam == VK_RETURN) {
        SendMessageW(GetParent(hwnd), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(hwnd));
        return 0;
      }
      break;
    case WM_CHAR:
      if (wparam == VK_RETURN) return 0;
      break;
    case WM_SETFOCUS:
    case WM_KILLFOCUS: {
      const LRESULT result = DefSubclassProc(hwnd, message, wparam, lparam);
      window->RepaintButtons();
      return result;
    }
    case WM_NCDESTROY:
      RemoveWindowSubclass(hwnd, ButtonProc, id);
      break;
    default:
      break;
  }
  return DefSubclassProc(hwnd, message, wparam, lparam);
}

LRESULT CALLBACK Win32Window::MemoProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id,
                                       DWORD_PTR) {
  if (message == WM_GETDLGCODE) {
    // Without DLGC_HASSETSEL the dialog box does not select the whole text
    // when Tab (or the window's activation) brings the focus in: the caret
    // stays where it was, and Enter starts a new line there.
    return DefSubclassProc(hwnd, message, wparam, lparam) & ~static_cast<LRESULT>(DLGC_HASSETSEL);
  }
  if (message == WM_NCDESTROY) RemoveWindowSubclass(hwnd, MemoProc, id);
  return DefSubclassProc(hwnd, message, wparam, lparam);
}

INT_PTR CALLBACK Win32Window::DialogProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    auto* window = reinterpret_cast<Win32Window*>(lparam);
    window->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, DWLP_USER, lparam);
    return FALSE;  // the focus is set when the window is shown
  }
  auto* window = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  if (!window) return FALSE;
  return window->Handle(message, wparam, lparam);
}

INT_PTR Win32Window::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CTLCOLORDLG:
      return reinterpret_cast<INT_PTR>(background_);
    case WM_CTLCOLORSTATIC: {
      // Labels and the check box stand on the window's colour.
      HDC dc = reinterpret_cast<HDC>(wparam);
      const Entry* entry = Find(reinterpret_cast<HWND>(lparam));
      SetTextColor(dc, ToColorRef(entry ? FontOf(*entry->control).Color : form_.Font().Color));
      SetBkColor(dc, ToColorRef(form_.Color()));
      return reinterpret_cast<INT_PTR>(background_);
    }
    case WM_DRAWITEM:
      DrawButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(lparam));
      return TRUE;
    case WM_COMMAND:
      Command(LOWORD(wparam), HIWORD(wparam), reinterpret_cast<HWND>(lparam));
      return TRUE;
    case WM_SETCURSOR:
      // The hourglass stands over the whole window while the run works.
      if (vcl::Application().Cursor() == vcl::TCursor::crHourGlass) {
        ::SetCursor(LoadCursorW(nullptr, IDC_WAIT));
        SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, TRUE);
        return TRUE;
      }
      return FALSE;
    case WM_CLOSE:
      // The main window's close ends the program, unless the form refuses
      // (a run under way).
      RunGuarded([this] {
        if (form_.CloseQuery()) vcl::Application().Terminate();
      });
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace vexo::gui
