#include "vcl/controls.h"

#include <algorithm>

namespace vexo::vcl {

void TControl::SetBounds(int left, int top, int width, int height) {
  if (left == left_ && top == top_ && width == width_ && height == height_) return;
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  Changed(TChange::Bounds);
}

void TControl::SetVisible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  Changed(TChange::Visible);
}

void TControl::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  Changed(TChange::Enabled);
}

void TControl::SetCaption(const std::string& caption) {
  if (caption == caption_) return;
  caption_ = caption;
  Changed(TChange::Caption);
}

void TControl::SetFont(const TFont& font) {
  if (!parent_font_ && font == font_) return;
  font_ = font;
  parent_font_ = false;
  Changed(TChange::Font);
}

void TControl::SetTabOrder(int order) {
  if (order == tab_order_) return;
  tab_order_ = order;
  Changed(TChange::TabOrder);
}

void TProgressBar::SetRange(int min, int max) {
  min_ = min;
  max_ = std::max(min, max);
  position_ = std::clamp(position_, min_, max_);
  Changed(TChange::Position);
}

void TProgressBar::SetPosition(int position) {
  position = std::clamp(position, min_, max_);
  if (position == position_) return;
  position_ = position;
  Changed(TChange::Position);
}

void TCheckBox::SetChecked(bool checked) {
  if (checked == checked_) return;
  checked_ = checked;
  Changed(TChange::Checked);
}

void TBitBtn::SetKind(TBitBtnKind kind) {
  kind_ = kind;
  if (kind == TBitBtnKind::bkOK) {
    default_ = true;
    if (Caption().empty()) SetCaption("OK");
  } else if (kind == TBitBtnKind::bkCancel) {
    cancel_ = true;
    if (Caption().empty()) SetCaption("Cancel");
  }
  Changed(TChange::Kind);
}

void TBitBtn::Click() {
  if (Enabled() && Visible() && OnClick) OnClick();
}

TMemo::TMemo(TComponent* owner) : TControl(owner) {
  lines_.OnChange = [this] { Changed(TChange::Lines); };
}

}  // namespace vexo::vcl
