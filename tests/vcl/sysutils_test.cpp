#include "vcl/sysutils.h"

#include <gtest/gtest.h>

#include "vcl/forms.h"

namespace vexo::vcl {
namespace {

TEST(ExceptionTest, EngineErrorsAreDatabaseErrorsCarryingStatusAndMessage) {
  try {
    throw EDBEngineError(engine::EngineError(engine::Status::Busy, "System.db", "Table is busy"));
  } catch (const EDatabaseError& e) {
    auto* engine_error = dynamic_cast<const EDBEngineError*>(&e);
    ASSERT_NE(engine_error, nullptr);
    EXPECT_EQ(engine_error->Status(), engine::Status::Busy);
    EXPECT_EQ(engine_error->ErrorCode(), 0x2106);
    EXPECT_EQ(e.Message(), "System.db: Table is busy");
  }
  // The system's own failures are database errors but not engine errors.
  EDatabaseError own("Table could not be opened");
  const Exception& base = own;
  EXPECT_EQ(dynamic_cast<const EDBEngineError*>(&base), nullptr);
  EXPECT_STREQ(static_cast<const std::exception&>(own).what(), "Table could not be opened");
}

TEST(ExceptionTest, AbortIsSilentAndNothingElseIs) {
  try {
    Abort();
  } catch (const Exception& e) {
    EXPECT_TRUE(IsSilent(e));
  }
  EXPECT_FALSE(IsSilent(EDatabaseError("x")));
  EXPECT_FALSE(IsSilent(std::runtime_error("x")));
}

class DefaultHandlingTest : public ::testing::Test {
 protected:
  void SetUp() override { SetApplication(&app_); }
  void TearDown() override { SetApplication(nullptr); }
  TRecordingApplication app_;
};

TEST_F(DefaultHandlingTest, ShowsEveryExceptionButTheSilentAbortInAnErrorBox) {
  struct Case {
    std::exception_ptr error;
    const char* shown;  // nullptr: no box
  } cases[] = {
      {std::make_exception_ptr(EAbort()), nullptr},
      {std::make_exception_ptr(EDatabaseError("Table could not be opened")), "Table could not be opened."},
      {std::make_exception_ptr(EDatabaseError("Ends in a stop.")), "Ends in a stop."},
      {std::make_exception_ptr(EDatabaseError("Tabela Accounts.DB is Busy!")), "Tabela Accounts.DB is Busy!"},
      {std::make_exception_ptr(std::bad_alloc()), "std::bad_alloc."},
  };
  for (const auto& c : cases) {
    app_.boxes.clear();
    HandleException(c.error);
    if (!c.shown) {
      EXPECT_TRUE(app_.boxes.empty());
      continue;
    }
    ASSERT_EQ(app_.boxes.size(), 1u);
    EXPECT_EQ(app_.boxes[0].text, c.shown);
    EXPECT_EQ(app_.boxes[0].type, TMsgDlgType::mtError);
    EXPECT_EQ(app_.boxes[0].caption, "Vexo Indexer");
  }
}

TEST_F(DefaultHandlingTest, MessageDialogCaptionFollowsItsType) {
  struct Case {
    TMsgDlgType type;
    const char* caption;
  } cases[] = {
      {TMsgDlgType::mtWarning, "Warning"},
      {TMsgDlgType::mtError, "Error"},
      {TMsgDlgType::mtInformation, "Information"},
      {TMsgDlgType::mtCustom, "Vexo Indexer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MessageDlg("text", c.type), TModalResult::mrOk);
    EXPECT_EQ(app_.boxes.back().caption, c.caption);
    EXPECT_EQ(app_.boxes.back().type, c.type);
  }
  ShowMessage("plain");
  EXPECT_EQ(app_.boxes.back().caption, "Vexo Indexer");
  EXPECT_EQ(app_.boxes.back().type, TMsgDlgType::mtCustom);
}

TEST(TextTest, CaseMappingCoversTheCodePagesLetters) {
  EXPECT_EQ(AnsiUpperCase("abc \xE1\xE7\xF5\x9A\x9C\x9E\xFF \xDF\xF7"), "ABC \xC1\xC7\xD5\x8A\x8C\x8E\x9F \xDF\xF7");
  EXPECT_EQ(AnsiLowerCase("ABC \xC1\xC7\xD5\x8A\x8C\x8E\x9F \xD7"), "abc \xE1\xE7\xF5\x9A\x9C\x9E\xFF \xD7");
  EXPECT_TRUE(AnsiSameText("Tabela \xC1", "TABELA \xE1"));
  EXPECT_FALSE(AnsiSameText("a", "ab"));
  EXPECT_EQ(AnsiCompareText("ABC", "abd"), -1);
  EXPECT_EQ(AnsiCompareText("abc", "ABC"), 0);
  EXPECT_EQ(AnsiCompareText("b", "A"), 1);
}

TEST(ConversionTest, TextToValuesInTheSystemsFormats) {
  EXPECT_EQ(StrToInt(" -42 "), -42);
  EXPECT_EQ(StrToInt("+2147483647"), 2147483647);
  EXPECT_DOUBLE_EQ(StrToFloat("2.5"), 2.5);
  EXPECT_DOUBLE_EQ(StrToFloat("-1e3"), -1000);
  EXPECT_DOUBLE_EQ(StrToFloat(".5"), 0.5);
  uint16_t y = 0, m = 0, d = 0, h = 0, n = 0, s = 0, ms = 0;
  const struct {
    const char* text;
    int year, month, day;
  } dates[] = {{"31/12/2003", 2003, 12, 31}, {" 1/2/2004 ", 2004, 2, 1}, {"29/02/2000", 2000, 2, 29},
               {"05/06/49", 2049, 6, 5},     {"05/06/50", 1950, 6, 5},   {"01/01/0001", 1, 1, 1}};
  for (const auto& c : dates) {
    DecodeDate(StrToDate(c.text), &y, &m, &d);
    EXPECT_EQ(y * 10000 + m * 100 + d, c.year * 10000 + c.month * 100 + c.day) << c.text;
  }
  DecodeTime(StrToTime("13:45:10.25"), &h, &n, &s, &ms);
  EXPECT_EQ(std::vector<int>({h, n, s, ms}), std::vector<int>({13, 45, 10, 250}));
  DecodeTime(StrToTime("7:05"), &h, &n, &s, &ms);
  EXPECT_EQ(std::vector<int>({h, n, s, ms}), std::vector<int>({7, 5, 0, 0}));
  // Before 30 December 1899 the time of day still counts from midnight.
  const TDateTime early = StrToDateTime("29/12/1899 06:00:00");
  EXPECT_DOUBLE_EQ(early, -1.25);
  DecodeDate(early, &y, &m, &d);
  DecodeTime(early, &h, &n, &s, &ms);
  EXPECT_EQ(std::vector<int>({y, m, d, h}), std::vector<int>({1899, 12, 29, 6}));
  DecodeDate(StrToDateTime("01/03/2004"), &y, &m, &d);
  EXPECT_EQ(std::vector<int>({y, m, d}), std::vector<int>({2004, 3, 1}));

  for (const char* text : {"", " ", "1.5", "12a", "0x10", "2147483648"}) {
    EXPECT_THROW(StrToInt(text), EConvertError) << text;
  }
  for (const char* text : {"", "abc", "1,5", "inf", "nan", "0x1p3", "1e", "1e999", "."}) {
    EXPECT_THROW(StrToFloat(text), EConvertError) << text;
  }
  for (const char* text : {"31/02/2003", "2003-12-31", "1/13/2003", "1/1/203", "0/1/2003", "1/1/2003x"}) {
    EXPECT_THROW(StrToDate(text), EConvertError) << text;
  }
  for (const char* text : {"24:00", "12", "12:60", "1:2:3.4567", "12:00 pm"}) {
    EXPECT_THROW(StrToTime(text), EConvertError) << text;
  }
  for (const char* text : {"1/1/2003 5", "1/1/200312:00", "12:00"}) {
    EXPECT_THROW(StrToDateTime(text), EConvertError) << text;
  }
  try {
    StrToInt("x1");
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'x1' is not a valid integer value");
  }
}

}  // namespace
}  // namespace vexo::vcl
