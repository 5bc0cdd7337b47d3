// The real Win32 main window, driven through its window messages as the
// keyboard and mouse would drive it. Windows only: runs under Wine on a
// display (scripts/test-windows-gui.sh).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "gui/win32_api.h"
#include "gui/win32_application.h"
#include "gui/win32_text.h"
#include "gui/win32_window.h"
#include "tests/gui/main_window_fixture.h"
#include "units/Main.h"
#include "vcl/sysutils.h"

namespace vexo::gui {
namespace {

using units::TfMain;

std::wstring TextOf(HWND hwnd) {
  wchar_t text[512] = {};
  GetWindowTextW(hwnd, text, 512);
  return text;
}

std::wstring ClassOf(HWND hwnd) {
  wchar_t name[64] = {};
  GetClassNameW(hwnd, name, 64);
  return name;
}

RECT ClientRectOf(HWND control) {
  RECT r;
  GetWindowRect(control, &r);
  MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

LOGFONTW FontOf(HWND hwnd) {
  LOGFONTW f{};
  auto font = reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0));
  if (font) GetObjectW(font, sizeof f, &f);
  return f;
}

// What a message box showed, read while it is up, and then answered with OK.
struct SeenBox {
  std::wstring title, text;
  HICON icon = nullptr;
  int buttons = 0;
  bool seen = false;
};
SeenBox* g_box = nullptr;
HWND g_main = nullptr;

BOOL CALLBACK FindBox(HWND hwnd, LPARAM) {
  if (hwnd == g_main || ClassOf(hwnd) != L"#32770" || !IsWindowVisible(hwnd)) return TRUE;
  g_box->seen = true;
  g_box->title = TextOf(hwnd);
  g_box->text = TextOf(GetDlgItem(hwnd, 0xFFFF));  // the box's text
  g_box->icon = reinterpret_cast<HICON>(SendDlgItemMessageW(hwnd, 0x0440, STM_GETICON, 0, 0));
  for (int id : {IDOK, IDCANCEL, IDYES, IDNO, IDABORT, IDRETRY, IDIGNORE}) {
    if (GetDlgItem(hwnd, id)) ++g_box->buttons;
  }
  PostMessageW(hwnd, WM_COMMAND, IDOK, 0);
  return FALSE;
}

void CALLBACK AnswerBox(HWND, UINT, UINT_PTR timer, DWORD) {
  if (!g_box || g_box->seen) return;
  EnumThreadWindows(GetCurrentThreadId(), FindBox, 0);
  if (g_box->seen) KillTimer(nullptr, timer);
}

class Win32WindowTest : public MainWindowFixture<Win32ApplicationServices, Win32Window> {
 protected:
  void Open() override {
    MakeWindow();
    ASSERT_NE(window_->handle(), nullptr);
    g_main = window_->handle();
    services_->SetMainWindow(window_->handle());
    window_->Show();
    SetForegroundWindow(window_->handle());
    services_->ProcessMessages();
  }
  void Close() override {
    FreeWindow();
    g_main = nullptr;
  }
  HWND Handle(const vcl::TControl* control) { return window_->HandleFor(control); }
  // A key pressed and let go on the focused control, through the message loop.
  void Key(WPARAM key) {
    HWND focus = GetFocus();
    const LPARAM scan = static_cast<LPARAM>(MapVirtualKeyW(static_cast<UINT>(key), MAPVK_VK_TO_VSC)) << 16;
    PostMessageW(focus, WM_KEYDOWN, key, scan | 1);
    PostMessageW(focus, WM_KEYUP, key, scan | 0xC0000001);
    services_->ProcessMessages();
  }
  void Click(HWND button) {
    SendMessageW(button, BM_CLICK, 0, 0);
    services_->ProcessMessages();
  }
  void AnswerNextBox(SeenBox& seen) {
    seen = {};
    g_box = &seen;
    SetTimer(nullptr, 0, 20, AnswerBox);
  }
};

TEST_F(Win32WindowTest, ControlsAreThePlatformsOwnAtTheirPlacesWithTheirTextsAndStartingState) {
  struct Case {
    vcl::TControl* control;
    const wchar_t* window_class;
    LONG style;  // bits that must be set
    RECT rect;
    const wchar_t* text;
    bool visible;
  } cases[] = {
      {form_->bbProceed, L"Button", BS_OWNERDRAW | WS_TABSTOP, {216, 155, 306, 180}, L"Proceed", true},
      {form_->BitBtn2, L"Button", BS_OWNERDRAW | WS_TABSTOP, {35, 155, 110, 180}, L"Cancel", true},
      {form_->Memo1, L"Edit", ES_MULTILINE | ES_WANTRETURN | WS_TABSTOP, {35, 16, 307, 65}, nullptr, true},
      {form_->pb, L"msctls_progress32", 0, {40, 86, 306, 98}, nullptr, false},
      {form_->cb1, L"Button", BS_AUTOCHECKBOX | WS_TABSTOP, {41, 106, 317, 123},
       L"Pack the databases (not essential but useful annually)", true},
  };
  for (const auto& c : cases) {
    HWND hwnd = Handle(c.control);
    ASSERT_NE(hwnd, nullptr) << c.control->Name();
    EXPECT_EQ(_wcsicmp(ClassOf(hwnd).c_str(), c.window_class), 0) << c.control->Name();
    EXPECT_EQ(GetWindowLongW(hwnd, GWL_STYLE) & c.style, c.style) << c.control->Name();
    RECT r = ClientRectOf(hwnd);
    EXPECT_TRUE(EqualRect(&r, &c.rect)) << c.control->Name() << " at " << r.left << "," << r.top << " "
                                         << r.right - r.left << "x" << r.bottom - r.top;
    EXPECT_EQ(IsWindowVisible(hwnd) != 0, c.visible) << c.control->Name();
    EXPECT_TRUE(IsWindowEnabled(hwnd)) << c.control->Name();
    if (c.text) {
      EXPECT_EQ(TextOf(hwnd), c.text) << c.control->Name();
    }
  }
  EXPECT_EQ(TextOf(Handle(form_->Memo1)),
            L"This utility will automatically make a backup of your data \r\n"
            L"before it makes any changes and will then close on \r\n"
            L"completion in 2 or 3 minutes.");
  HWND pl = Handle(form_->pl);
  EXPECT_EQ(_wcsicmp(ClassOf(pl).c_str(), L"Static"), 0);
  EXPECT_EQ(TextOf(pl), L"pl");
  EXPECT_FALSE(IsWindowVisible(pl));
  RECT r = ClientRectOf(pl);
  EXPECT_EQ(r.left, 40);
  EXPECT_EQ(r.top, 69);
  EXPECT_EQ(r.bottom - r.top, 13);
  HWND pb = Handle(form_->pb);
  EXPECT_EQ(SendMessageW(pb, PBM_GETRANGE, TRUE, 0), 0);
  EXPECT_EQ(SendMessageW(pb, PBM_GETRANGE, FALSE, 0), 100);
  EXPECT_EQ(SendMessageW(pb, PBM_GETPOS, 0, 0), 0);
  EXPECT_EQ(SendMessageW(Handle(form_->cb1), BM_GETCHECK, 0, 0), BST_UNCHECKED);
}

TEST_F(Win32WindowTest, WindowHasItsCaptionOuterSizePlaceColourAndFonts) {
  HWND hwnd = window_->handle();
  EXPECT_EQ(TextOf(hwnd), L"Vexo Indexer for Vexo v 722.60.0 onwards");
  RECT outer;
  GetWindowRect(hwnd, &outer);
  EXPECT_EQ(outer.right - outer.left, 383);
  EXPECT_EQ(outer.bottom - outer.top, 246);
  EXPECT_LE(std::abs((outer.left + outer.right) / 2 - GetSystemMetrics(SM_CXSCREEN) / 2), 1);
  EXPECT_LE(std::abs((outer.top + outer.bottom) / 2 - GetSystemMetrics(SM_CYSCREEN) / 2), 1);
  // An ordinary sizeable window with the usual system buttons.
  const LONG style = GetWindowLongW(hwnd, GWL_STYLE);
  EXPECT_EQ(style & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);

  auto brush = reinterpret_cast<HBRUSH>(SendMessageW(hwnd, WM_CTLCOLORDLG, 0, reinterpret_cast<LPARAM>(hwnd)));
  LOGBRUSH colour{};
  ASSERT_TRUE(GetObjectW(brush, sizeof colour, &colour));
  EXPECT_EQ(colour.lbColor, RGB(0xBB, 0xC8, 0xBB));

  for (vcl::TControl* control : {static_cast<vcl::TControl*>(form_->Memo1), static_cast<vcl::TControl*>(form_->pl),
                                 static_cast<vcl::TControl*>(form_->cb1)}) {
    LOGFONTW f = FontOf(Handle(control));
    EXPECT_STREQ(f.lfFaceName, L"MS Sans Serif") << control->Name();
    EXPECT_EQ(f.lfHeight, -11) << control->Name();
    EXPECT_LT(f.lfWeight, FW_BOLD) << control->Name();
  }
  for (vcl::TControl* control : {static_cast<vcl::TControl*>(form_->bbProceed),
                                 static_cast<vcl::TControl*>(form_->BitBtn2)}) {
    LOGFONTW f = FontOf(Handle(control));
    EXPECT_STREQ(f.lfFaceName, L"Arial") << control->Name();
    EXPECT_EQ(f.lfHeight, -13) << control->Name();
    EXPECT_GE(f.lfWeight, FW_BOLD) << control->Name();
  }
}

TEST_F(Win32WindowTest, ProceedHasTheFocusAndTabGoesThroughTheControlsInOrder) {
  EXPECT_EQ(GetFocus(), Handle(form_->bbProceed));
  for (vcl::TControl* next : {static_cast<vcl::TControl*>(form_->Memo1), static_cast<vcl::TControl*>(form_->BitBtn2),
                              static_cast<vcl::TControl*>(form_->cb1),
                              static_cast<vcl::TControl*>(form_->bbProceed)}) {
    Key(VK_TAB);
    EXPECT_EQ(GetFocus(), Handle(next)) << next->Name();
  }
}

TEST_F(Win32WindowTest, EnterPressesProceedAndEscCancelsButTheMemoTakesEnter) {
  enum Outcome { kProceed, kCancel, kNewLine };
  struct Case {
    const char* focus;
    WPARAM key;
    Outcome outcome;
  } cases[] = {
      {"bbProceed", VK_RETURN, kProceed},
      {"cb1", VK_RETURN, kProceed},
      {"Memo1", VK_RETURN, kNewLine},
      {"BitBtn2", VK_RETURN, kCancel},  // a focused button takes Enter itself
      {"bbProceed", VK_ESCAPE, kCancel},
      {"cb1", VK_ESCAPE, kCancel},
      {"Memo1", VK_ESCAPE, kCancel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.focus) + " key " + std::to_string(c.key));
    Close();
    Open();
    int runs = 0;
    form_->RunHook = [&runs] { ++runs; };
    HWND target = nullptr;
    for (int i = 0; i < form_->ComponentCount(); ++i) {
      if (form_->Components(i)->Name() == c.focus) target = Handle(dynamic_cast<vcl::TControl*>(form_->Components(i)));
    }
    ASSERT_NE(target, nullptr);
    SetFocus(target);
    ASSERT_EQ(GetFocus(), target);
    Key(c.key);
    EXPECT_EQ(runs, c.outcome == kProceed ? 1 : 0);
    EXPECT_EQ(services_->Terminated(), c.outcome != kNewLine);
    if (c.outcome == kNewLine) {
      EXPECT_EQ(form_->Memo1->Lines().Count(), 4);  // the model follows the edit
    }
  }
}

// Tab into the memo selects nothing: the caret stays where it was, and
// Enter starts a new line there instead of replacing the text.
TEST_F(Win32WindowTest, TabIntoTheMemoKeepsItsCaretAndEnterThereStartsANewLine) {
  HWND memo = Handle(form_->Memo1);
  auto selection = [memo] {
    DWORD start = 0, end = 0;
    SendMessageW(memo, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    return std::make_pair(start, end);
  };
  ASSERT_EQ(GetFocus(), Handle(form_->bbProceed));
  Key(VK_TAB);
  ASSERT_EQ(GetFocus(), memo);
  EXPECT_EQ(selection(), std::make_pair(DWORD{0}, DWORD{0}));
  Key(VK_RETURN);
  EXPECT_EQ(GetFocus(), memo);
  ASSERT_EQ(form_->Memo1->Lines().Count(), 4);
  EXPECT_EQ(form_->Memo1->Lines()[0], "");
  EXPECT_EQ(form_->Memo1->Lines()[1], "This utility will automatically make a backup of your data ");
  EXPECT_EQ(form_->Memo1->Lines()[2], "before it makes any changes and will then close on ");
  EXPECT_EQ(form_->Memo1->Lines()[3], "completion in 2 or 3 minutes.");
  EXPECT_FALSE(services_->Terminated());

  // Round the tab order and back in: the caret is where the user left it.
  const auto end = static_cast<DWORD>(GetWindowTextLengthW(memo));
  SendMessageW(memo, EM_SETSEL, end, end);
  for (int i = 0; i < 4; ++i) Key(VK_TAB);
  ASSERT_EQ(GetFocus(), memo);
  EXPECT_EQ(selection(), std::make_pair(end, end));
}

TEST_F(Win32WindowTest, BarStaysFullWhenSteppedPastItsEnd) {
  for (int i = 0; i < 150; ++i) units::fMain->ProgressStep();
  EXPECT_EQ(SendMessageW(Handle(form_->pb), PBM_GETPOS, 0, 0), 100);
}

TEST_F(Win32WindowTest, OnceARunHasBegunCancelSecondProceedAndCloseAreRefused) {
  HWND proceed = Handle(form_->bbProceed);
  int runs = 0;
  form_->RunHook = [&] {
    ++runs;
    HWND pb = Handle(form_->pb);
    HWND pl = Handle(form_->pl);
    EXPECT_FALSE(IsWindowEnabled(Handle(form_->BitBtn2)));
    EXPECT_TRUE(IsWindowVisible(pb));
    EXPECT_EQ(SendMessageW(pb, PBM_GETPOS, 0, 0), 2);
    EXPECT_TRUE(IsWindowVisible(pl));
    EXPECT_EQ(TextOf(pl), L"Checking data...");
    EXPECT_EQ(services_->Cursor(), vcl::TCursor::crHourGlass);
    // The label is as wide as its text in its font.
    HDC dc = GetDC(pl);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(pl, WM_GETFONT, 0, 0)));
    SIZE text{};
    GetTextExtentPoint32W(dc, L"Checking data...", 16, &text);
    SelectObject(dc, old);
    ReleaseDC(pl, dc);
    RECT r = ClientRectOf(pl);
    EXPECT_EQ(r.right - r.left, text.cx);

    Click(proceed);
    SetFocus(proceed);
    Key(VK_ESCAPE);
    SendMessageW(window_->handle(), WM_CLOSE, 0, 0);
    services_->ProcessMessages();
    EXPECT_TRUE(IsWindowVisible(window_->handle()));
    EXPECT_FALSE(services_->Terminated());
    form_->pl->SetCaption("Making new indexes...");
    for (int i = 0; i < 40; ++i) form_->ProgressStep();
  };
  Click(proceed);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(services_->Terminated());
  EXPECT_EQ(services_->Cursor(), vcl::TCursor::crDefault);
  Click(proceed);  // no second run in one start
  EXPECT_EQ(runs, 1);
}

TEST_F(Win32WindowTest, MessageBoxesShowIconCaptionTextAndOneOkButton) {
  struct Case {
    vcl::TMsgDlgType type;
    std::string caption, text;
    LPCWSTR icon;
    std::wstring shown;
  } cases[] = {
      {vcl::TMsgDlgType::mtWarning, "Warning",
       "Sorry, cannot make new indexes whilst they are in use\r\nThere seems to be a program running somewhere",
       IDI_WARNING, L"Sorry, cannot make new indexes whilst they are in use\r\nThere seems to be a program running somewhere"},
      {vcl::TMsgDlgType::mtError, "Error", "Tabela Accounts.DB est\xE1 com problemas!", IDI_ERROR,
       L"Tabela Accounts.DB est\u00E1 com problemas!"},
      {vcl::TMsgDlgType::mtInformation, "Information", "Done", IDI_INFORMATION, L"Done"},
      {vcl::TMsgDlgType::mtCustom, "Vexo Indexer", "Pre\xE7o \x80 5", nullptr, L"Pre\u00E7o \u20AC 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caption);
    SeenBox seen;
    AnswerNextBox(seen);
    EXPECT_EQ(services_->MessageBox(c.text, c.type, c.caption), vcl::TModalResult::mrOk);
    ASSERT_TRUE(seen.seen);
    EXPECT_EQ(seen.title, WideFromAnsi(c.caption));
    EXPECT_EQ(seen.text, c.shown);
    EXPECT_EQ(seen.icon, c.icon ? LoadIconW(nullptr, c.icon) : nullptr);
    EXPECT_EQ(seen.buttons, 1);
  }
  g_box = nullptr;
}

TEST_F(Win32WindowTest, AnErrorLeavingTheRunGoesToTheDefaultHandlingAndTheProgramEnds) {
  form_->RunHook = [] { throw vcl::EDatabaseError("Table could not be opened"); };
  SeenBox seen;
  AnswerNextBox(seen);
  Click(Handle(form_->bbProceed));
  ASSERT_TRUE(seen.seen);
  EXPECT_EQ(seen.title, L"Vexo Indexer");
  EXPECT_EQ(seen.text, L"Table could not be opened.");
  EXPECT_EQ(seen.icon, LoadIconW(nullptr, IDI_ERROR));
  EXPECT_TRUE(services_->Terminated());
  g_box = nullptr;
}

TEST_F(Win32WindowTest, TickingTheBoxAndEditingTheMemoReachTheModel) {
  Click(Handle(form_->cb1));
  EXPECT_TRUE(form_->cb1->Checked());
  form_->cb1->SetChecked(false);
  EXPECT_EQ(SendMessageW(Handle(form_->cb1), BM_GETCHECK, 0, 0), BST_UNCHECKED);
  // What the user types or pastes over the whole text.
  HWND memo = Handle(form_->Memo1);
  SendMessageW(memo, EM_SETSEL, 0, -1);
  SendMessageW(memo, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(L"Pre\u00E7o\r\n\u20AC 5 \u4E00"));
  ASSERT_EQ(form_->Memo1->Lines().Count(), 2);
  EXPECT_EQ(form_->Memo1->Lines()[0], "Pre\xE7o");
  EXPECT_EQ(form_->Memo1->Lines()[1], "\x80 5 ?");  // what the code page lacks becomes "?"
}

TEST_F(Win32WindowTest, TheFileOperationsProgressWindowShowsTheFileAndItsCancelStopsIt) {
  services_->BeginFileProgress("Copying...", 3);
  HWND progress = services_->FileProgressWindow();
  ASSERT_NE(progress, nullptr);
  EXPECT_TRUE(IsWindowVisible(progress));
  EXPECT_EQ(TextOf(progress), L"Copying...");
  EXPECT_EQ(GetWindow(progress, GW_OWNER), window_->handle());
  EXPECT_FALSE(services_->FileProgress(1, "C:\\DATA\\Pre\xE7o.DB"));  // Windows-1252
  EXPECT_EQ(TextOf(GetDlgItem(progress, 100)), L"C:\\DATA\\Pre\u00E7o.DB");
  EXPECT_EQ(SendDlgItemMessageW(progress, 101, PBM_GETPOS, 0, 0), 1);
  // A name as the host spells it (UTF-8), as a directory listing gives it.
  EXPECT_FALSE(services_->FileProgress(1, "C:\\DATA\\Caf\xC3\xA9 \xE4\xB8\xAD.DB"));
  EXPECT_EQ(TextOf(GetDlgItem(progress, 100)), L"C:\\DATA\\Caf\u00E9 \u4E2D.DB");
  PostMessageW(GetDlgItem(progress, IDCANCEL), BM_CLICK, 0, 0);
  EXPECT_TRUE(services_->FileProgress(2, ""));
  services_->EndFileProgress();
  EXPECT_FALSE(IsWindow(progress));
  EXPECT_EQ(services_->FileProgressWindow(), nullptr);
}

}  // namespace
}  // namespace vexo::gui
