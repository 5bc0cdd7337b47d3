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

}  // namespace
}  // namespace vexo::vcl
