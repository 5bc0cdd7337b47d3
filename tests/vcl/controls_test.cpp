#include "vcl/controls.h"

#include <gtest/gtest.h>

#include <vector>

namespace vexo::vcl {
namespace {

TEST(ProgressBarTest, PositionStaysWithinTheRange) {
  struct Case {
    int start, delta, expected;
  } cases[] = {
      {0, 1, 1}, {99, 1, 100}, {100, 1, 100}, {100, 50, 100}, {3, -10, 0}, {50, 0, 50},
  };
  for (const auto& c : cases) {
    TProgressBar bar(nullptr);
    bar.SetRange(0, 100);
    bar.SetPosition(c.start);
    bar.StepBy(c.delta);
    EXPECT_EQ(bar.Position(), c.expected) << c.start << " + " << c.delta;
  }
  TProgressBar bar(nullptr);
  bar.SetPosition(80);
  bar.SetRange(0, 50);  // a smaller range pulls the position in
  EXPECT_EQ(bar.Position(), 50);
}

TEST(ControlTest, HookHearsRealChangesOnly) {
  TProgressBar bar(nullptr);
  std::vector<TChange> heard;
  bar.OnStateChange = [&](TChange c) { heard.push_back(c); };
  bar.SetPosition(100);
  bar.StepBy(1);  // already at the end: nothing moves
  bar.SetVisible(true);  // visible already
  bar.SetVisible(false);
  bar.SetBounds(40, 86, 266, 12);
  bar.SetBounds(40, 86, 266, 12);
  EXPECT_EQ(heard, (std::vector<TChange>{TChange::Position, TChange::Visible, TChange::Bounds}));
}

TEST(ControlTest, OwnFontClearsParentFont) {
  TLabel label(nullptr);
  EXPECT_TRUE(label.ParentFont());
  label.SetFont(TFont{"Arial", 13, true, clPurple});
  EXPECT_FALSE(label.ParentFont());
  EXPECT_EQ(label.Font().Name, "Arial");
}

TEST(BitBtnTest, KindGivesDefaultOrCancelAndTheCancelText) {
  TBitBtn ok(nullptr), cancel(nullptr), named(nullptr);
  ok.SetKind(TBitBtnKind::bkOK);
  cancel.SetKind(TBitBtnKind::bkCancel);
  named.SetCaption("Proceed");
  named.SetKind(TBitBtnKind::bkOK);
  EXPECT_TRUE(ok.Default());
  EXPECT_FALSE(ok.Cancel());
  EXPECT_TRUE(cancel.Cancel());
  EXPECT_EQ(cancel.Caption(), "Cancel");
  EXPECT_EQ(named.Caption(), "Proceed");
}

TEST(BitBtnTest, ADisabledOrHiddenButtonIgnoresClicks) {
  TBitBtn button(nullptr);
  int clicks = 0;
  button.OnClick = [&] { ++clicks; };
  button.Click();
  button.SetEnabled(false);
  button.Click();
  button.SetEnabled(true);
  button.SetVisible(false);
  button.Click();
  EXPECT_EQ(clicks, 1);
}

TEST(MemoTest, ChangesToTheLinesReachTheHook) {
  TMemo memo(nullptr);
  int heard = 0;
  memo.OnStateChange = [&](TChange c) { heard += c == TChange::Lines; };
  memo.Lines().Add("one");
  memo.Lines().SetText("a\r\nb");
  EXPECT_EQ(heard, 2);
  EXPECT_TRUE(memo.WantReturns());
}

}  // namespace
}  // namespace vexo::vcl
