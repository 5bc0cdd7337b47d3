// A native Win32 window that shows a form model (vcl::TForm) and its
// controls with the platform's own controls, follows their changes and hands
// the user's input back to them. Windows only; no Qt.
//
// The window is a modeless dialog box (so that Tab, Enter and Esc behave as
// in a dialog, through IsDialogMessage in the message loop); its size and
// the controls' places are the model's pixels: Width x Height is the outer
// size, frame included, and the controls sit in the client area. Bitmap
// buttons are owner-drawn, their OK and Cancel glyphs drawn here; Enter
// presses the default button unless a button has the focus (it takes Enter
// itself) or a memo that wants returns does; Esc presses the cancel button.
// Tab into a memo selects nothing: its caret stays where it was, as in the
// Qt window, so that Enter there starts a new line.
//
// Fonts: the window was laid out for a narrow bitmap font ("MS Sans Serif");
// where a wider font stands in for it, the text of the memo and the check
// box is condensed until it fits its control.
#pragma once

#include "gui/win32_api.h"

#include <map>
#include <string>
#include <vector>

#include "vcl/forms.h"

namespace vexo::gui {

class Win32Window {
 public:
  explicit Win32Window(vcl::TForm& form);
  ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  HWND handle() const { return hwnd_; }
  // The window that shows `control`, or nullptr.
  HWND HandleFor(const vcl::TControl* control) const;
  // Shows the window, centred on the desktop when the form asks for it,
  // with the focus on the first control of the tab order.
  void Show();

 private:
  struct Entry {
    vcl::TControl* control;
    HWND hwnd;
    int id;
  };

  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK ButtonProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id,
                                     DWORD_PTR self);
  static LRESULT CALLBACK MemoProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id,
                                   DWORD_PTR unused);
  INT_PTR Handle(UINT message, WPARAM wparam, LPARAM lparam);

  void Build();
  HWND Create(vcl::TControl& control, int id);
  void ApplyForm(vcl::TChange change);
  void Apply(vcl::TControl& control, HWND hwnd, vcl::TChange change);
  void ApplyAll(vcl::TControl& control, HWND hwnd);
  void Place(vcl::TControl& control, HWND hwnd);
  void Command(int id, int code, HWND from);
  void DrawButton(const DRAWITEMSTRUCT& item);
  void RepaintButtons();
  void CentreOnDesktop();
  // Presses the form's default (Enter) or cancel (Esc) button.
  void PressButton(bool default_button);
  const Entry* Find(int id) const;
  const Entry* Find(HWND hwnd) const;

  const vcl::TFont& FontOf(const vcl::TControl& control) const;
  // The font's handle; `width`, when not 0, is the average character width
  // of a condensed form of it.
  HFONT FontHandle(const vcl::TFont& font, int width = 0);
  // Condenses the font of a memo or check box whose text would not fit.
  void FitText(vcl::TControl& control, HWND hwnd);

  vcl::TForm& form_;
  HWND hwnd_ = nullptr;
  std::vector<Entry> controls_;
  HBRUSH background_ = nullptr;
  std::map<std::wstring, HFONT> fonts_;
  bool applying_ = false;   // a control is being set from its model
  bool reporting_ = false;  // a control is setting its model
};

// An empty modeless dialog box of `style`, owned by `owner`, whose dialog
// procedure gets `param` with WM_INITDIALOG.
HWND CreateEmptyDialog(HWND owner, DWORD style, DLGPROC proc, LPARAM param);

}  // namespace vexo::gui
