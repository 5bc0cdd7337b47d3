#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/dates.h"
#include "platform/text.h"

namespace vexo::platform {
namespace {

TEST(TextTest, TrimTakesOnlyTheGivenCharactersAtTheEnds) {
  struct Case {
    std::string in;
    std::string both, right, controls;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {" \t ", "", "", ""},
      {" a b\t", "a b", " a b", "a b"},
      {"\ta\n", "a\n", "\ta\n", "a"},
      {std::string("\x01x\x7f", 3), std::string("\x01x\x7f", 3), std::string("\x01x\x7f", 3), std::string("x\x7f", 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trim(c.in, kBlankOrTab), c.both) << c.in;
    EXPECT_EQ(TrimRight(c.in, kBlankOrTab), c.right) << c.in;
    EXPECT_EQ(TrimControls(c.in), c.controls) << c.in;
  }
  EXPECT_EQ(TrimRight(std::string("ab\0\0", 4), std::string_view("\0", 1)), "ab");
}

TEST(TextTest, AsciiCaseLeavesOtherBytesAlone) {
  EXPECT_EQ(AsciiUpper("aZ9\xe9"), "AZ9\xe9");
  EXPECT_EQ(AsciiLower("Az9\xc9"), "az9\xc9");
  EXPECT_TRUE(EqualsIgnoreCase("Names.DB", "NAMES.db"));
  EXPECT_FALSE(EqualsIgnoreCase("\xe9", "\xc9"));
  EXPECT_FALSE(EqualsIgnoreCase("a", "ab"));
}

TEST(DatesTest, CivilDaysRoundTripAcrossTheYears) {
  EXPECT_EQ(DaysFromCivil(1, 1, 1), 1);
  for (int64_t d : {int64_t{1}, int64_t{59}, int64_t{60}, int64_t{693596}, int64_t{730179}, int64_t{3652059}}) {
    int y = 0, m = 0, day = 0;
    CivilFromDays(d, &y, &m, &day);
    EXPECT_EQ(DaysFromCivil(y, m, day), d);
  }
  EXPECT_TRUE(IsCivilDate(2000, 2, 29));
  EXPECT_FALSE(IsCivilDate(1900, 2, 29));
  EXPECT_FALSE(IsCivilDate(10000, 1, 1));
  EXPECT_FALSE(IsCivilDate(0, 1, 1));
}

TEST(DatesTest, TDateTimeCountsTheTimeOfDayForwardBeforeItsEpoch) {
  const int64_t epoch = TDateTimeEpochDays();
  EXPECT_EQ(epoch, DaysFromCivil(1899, 12, 30));
  EXPECT_DOUBLE_EQ(JoinTDateTime(epoch - 1, kMsPerDay / 4), -1.25);
  EXPECT_DOUBLE_EQ(JoinTDateTime(epoch + 2, kMsPerDay / 2), 2.5);
  int64_t days = 0, ms = 0;
  SplitTDateTime(-1.25, &days, &ms);
  EXPECT_EQ(days, epoch - 1);
  EXPECT_EQ(ms, kMsPerDay / 4);
  // A time of day that rounds up to midnight is the next day's start.
  SplitTDateTime(3.9999999999, &days, &ms);
  EXPECT_EQ(days, epoch + 4);
  EXPECT_EQ(ms, 0);
}

// What each form reads of a text, as the day it names (nullopt: refused).
TEST(DatesTest, EachDateFormReadsItsOwnTexts) {
  struct Case {
    const char* text;
    std::optional<int64_t> iso_or_month_first, day_first;
  };
  const int64_t jan2 = DaysFromCivil(2000, 1, 2), feb1 = DaysFromCivil(2000, 2, 1);
  const Case cases[] = {
      {"2000-01-02", jan2, std::nullopt},
      {"2000-1-2", jan2, std::nullopt},
      {"1/2/2000", jan2, feb1},
      {"01/02/2000", jan2, feb1},
      {"1/2/00", std::nullopt, feb1},
      {"1/2/99", std::nullopt, DaysFromCivil(1999, 2, 1)},
      {"1/2/200", std::nullopt, std::nullopt},
      {"2001-02-29", std::nullopt, std::nullopt},
      {"29/2/2001", std::nullopt, std::nullopt},
      {"0000-01-01", std::nullopt, std::nullopt},
      {"2000/01/02", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    EXPECT_EQ(ParseDate(c.text, &pos, DateText::kIsoOrMonthFirst), c.iso_or_month_first) << c.text;
    pos = 0;
    EXPECT_EQ(ParseDate(c.text, &pos, DateText::kDayFirst), c.day_first) << c.text;
  }
}

TEST(DatesTest, EachTimeFormReadsItsOwnTexts) {
  struct Case {
    const char* text;
    std::optional<int64_t> two_digits, one_or_two;
  };
  const Case cases[] = {
      {"7:05", 25500000, 25500000},
      {"7:5", std::nullopt, 25500000},
      {"23:59:59.999", 86399999, 86399999},
      {"0:00:01.5", 1500, 1500},
      {"0:00:1", std::nullopt, 1000},
      {"24:00", std::nullopt, std::nullopt},
      {"12:60", std::nullopt, std::nullopt},
      {"12:00:00.", std::nullopt, std::nullopt},
      {"12", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    EXPECT_EQ(ParseTimeOfDay(c.text, &pos, TimeText::kTwoDigitFields), c.two_digits) << c.text;
    pos = 0;
    EXPECT_EQ(ParseTimeOfDay(c.text, &pos, TimeText::kOneOrTwoDigitFields), c.one_or_two) << c.text;
  }
}

TEST(DatesTest, ReadersMovePastWhatTheyReadOnlyWhenTheySucceed) {
  const std::string text = "x2000-01-02 10:30rest";
  size_t pos = 1;
  ASSERT_TRUE(ParseDate(text, &pos, DateText::kIsoOrMonthFirst));
  EXPECT_EQ(pos, 11u);
  ++pos;
  ASSERT_TRUE(ParseTimeOfDay(text, &pos, TimeText::kTwoDigitFields));
  EXPECT_EQ(pos, 17u);
  EXPECT_FALSE(ParseTimeOfDay(text, &pos, TimeText::kTwoDigitFields));
  EXPECT_FALSE(ParseDate(text, &pos, DateText::kDayFirst));
  EXPECT_EQ(pos, 17u);
}

}  // namespace
}  // namespace vexo::platform
