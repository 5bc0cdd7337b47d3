// Light models of the controls the system uses: the state the system reads
// and sets, and one change hook per control through which a front end (the
// Qt window, the headless terminal) follows them. No drawing here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vcl/classes.h"

namespace vexo::vcl {

// A colour number as the platform writes it: 0x00BBGGRR.
using TColor = uint32_t;
constexpr TColor clBlack = 0x000000;
constexpr TColor clPurple = 0x800080;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clWindowText = clBlack;

constexpr int RedOf(TColor c) { return c & 0xFF; }
constexpr int GreenOf(TColor c) { return (c >> 8) & 0xFF; }
constexpr int BlueOf(TColor c) { return (c >> 16) & 0xFF; }

struct TFont {
  std::string Name = "MS Sans Serif";
  int Height = 11;  // character height in pixels
  bool Bold = false;
  TColor Color = clWindowText;
  bool operator==(const TFont&) const = default;
};

// What changed in a control, passed to its change hook.
enum class TChange { Bounds, Visible, Enabled, Caption, Font, Color, TabOrder, Position, Checked, Lines, Kind };

class TControl : public TComponent {
 public:
  using TComponent::TComponent;
  std::string ClassName() const override { return "TControl"; }

  // Position relative to the parent's client area, and size, in pixels.
  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetBounds(int left, int top, int width, int height);

  bool Visible() const { return visible_; }
  void SetVisible(bool visible);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);

  // The text a control shows (label, button, check box, window title).
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);

  // A control with ParentFont shows its parent's font; setting a font of
  // its own clears ParentFont.
  bool ParentFont() const { return parent_font_; }
  const TFont& Font() const { return font_; }
  void SetFont(const TFont& font);

  // Position in the tab order of the parent; only controls with TabStop
  // take the focus by Tab.
  int TabOrder() const { return tab_order_; }
  void SetTabOrder(int order);
  bool TabStop() const { return tab_stop_; }
  void SetTabStop(bool tab_stop) { tab_stop_ = tab_stop; }

  // The one change hook. Front ends set it and clear it when they go.
  std::function<void(TChange)> OnStateChange;

 protected:
  void Changed(TChange change) { if (OnStateChange) OnStateChange(change); }

 private:
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  bool visible_ = true;
  bool enabled_ = true;
  std::string caption_;
  bool parent_font_ = true;
  TFont font_;
  int tab_order_ = -1;
  bool tab_stop_ = false;
};

class TLabel : public TControl {
 public:
  using TControl::TControl;
  std::string ClassName() const override { return "TLabel"; }
  // The label takes the width of its text.
  bool AutoSize() const { return auto_size_; }
  void SetAutoSize(bool auto_size) { auto_size_ = auto_size; }

 private:
  bool auto_size_ = true;
};

// A progress bar. Its position stays within [Min, Max]: a move past either
// end stops there without error.
class TProgressBar : public TControl {
 public:
  using TControl::TControl;
  std::string ClassName() const override { return "TProgressBar"; }
  int Min() const { return min_; }
  int Max() const { return max_; }
  void SetRange(int min, int max);
  int Position() const { return position_; }
  void SetPosition(int position);
  // Moves the position by `delta`.
  void StepBy(int delta) { SetPosition(position_ + delta); }
  // Moves the position by Step.
  void StepIt() { StepBy(step_); }
  int Step() const { return step_; }
  void SetStep(int step) { step_ = step; }

 private:
  int min_ = 0, max_ = 100, position_ = 0, step_ = 10;
};

class TCheckBox : public TControl {
 public:
  using TControl::TControl;
  std::string ClassName() const override { return "TCheckBox"; }
  bool Checked() const { return checked_; }
  void SetChecked(bool checked);

 private:
  bool checked_ = false;
};

enum class TBitBtnKind { bkCustom, bkOK, bkCancel };

// A push button with a glyph. Kind OK makes it the default button (Enter
// presses it) and Kind Cancel the cancel button (Esc presses it) and names
// it "Cancel"; a caption set before keeps its text.
class TBitBtn : public TControl {
 public:
  using TControl::TControl;
  std::string ClassName() const override { return "TBitBtn"; }
  TBitBtnKind Kind() const { return kind_; }
  void SetKind(TBitBtnKind kind);
  bool Default() const { return default_; }
  void SetDefault(bool value) { default_ = value; Changed(TChange::Kind); }
  bool Cancel() const { return cancel_; }
  void SetCancel(bool value) { cancel_ = value; Changed(TChange::Kind); }

  // Presses the button: runs OnClick when the button is enabled and visible.
  void Click();
  std::function<void()> OnClick;

 private:
  TBitBtnKind kind_ = TBitBtnKind::bkCustom;
  bool default_ = false;
  bool cancel_ = false;
};

// A multi-line text box. With WantReturns, Enter starts a new line; without
// it, Enter goes to the window's default button.
class TMemo : public TControl {
 public:
  explicit TMemo(TComponent* owner);
  std::string ClassName() const override { return "TMemo"; }
  TStringList& Lines() { return lines_; }
  const TStringList& Lines() const { return lines_; }
  bool WantReturns() const { return want_returns_; }
  void SetWantReturns(bool value) { want_returns_ = value; }

 private:
  TStringList lines_;
  bool want_returns_ = true;
};

}  // namespace vexo::vcl
