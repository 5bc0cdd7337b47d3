// The main window's model, without a window.
#include "units/Main.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/env_vars.h"
#include "tests/support/temp_dir.h"
#include "vcl/sysutils.h"

namespace vexo::units {
namespace {

using namespace vexo::vcl;
namespace fs = std::filesystem;

// A private settings directory and a recording application per test.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VEXO_CONFIG_DIR", config_dir_.path().c_str(), 1);
    SetApplication(&app_);
  }
  void TearDown() override { SetApplication(nullptr); }
  std::string SettingsText() const {
    std::ifstream in(config_dir_ / "settings.ini");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  test_support::TempDir config_dir_;
  TRecordingApplication app_;
};

TEST_F(MainWindowTest, ProgressStepStopsAtTheEndOfTheBarWithoutError) {
  TfMain form(nullptr);
  for (int i = 0; i < 150; ++i) EXPECT_NO_THROW(form.ProgressStep());
  EXPECT_EQ(form.pb->Position(), 100);
  EXPECT_EQ(app_.process_messages_calls, 150);
}

TEST_F(MainWindowTest, ProceedPreparesTheWindowThenRunsAndEndsTheProgram) {
  TfMain form(nullptr);
  int runs = 0;
  form.RunHook = [&] {
    ++runs;
    EXPECT_FALSE(form.BitBtn2->Enabled());
    EXPECT_TRUE(form.bbProceed->Enabled());  // Proceed stays enabled
    EXPECT_TRUE(form.pb->Visible());
    EXPECT_EQ(form.pb->Position(), 2);
    EXPECT_TRUE(form.pl->Visible());
    EXPECT_EQ(form.pl->Caption(), "Checking data...");
    EXPECT_EQ(app_.process_messages_calls, 1);
    EXPECT_EQ(app_.Cursor(), TCursor::crHourGlass);
    EXPECT_FALSE(app_.Terminated());
  };
  form.bbProceed->Click();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(app_.Cursor(), TCursor::crDefault);
  EXPECT_TRUE(app_.Terminated());
  EXPECT_FALSE(form.BitBtn2->Enabled());
}

TEST_F(MainWindowTest, SecondProceedAndCloseAreKeptOutWhileARunIsUnderWay) {
  TfMain form(nullptr);
  int runs = 0, cancels = 0;
  form.BitBtn2->OnClick = [&] { ++cancels; };
  // Window messages that arrive while the run lets them through.
  app_.on_process_messages = [&] {
    form.bbProceed->Click();
    form.BitBtn2->Click();
    EXPECT_TRUE(form.RunInProgress());
    EXPECT_FALSE(form.CloseQuery());
  };
  form.RunHook = [&] {
    ++runs;
    form.ProgressStep();
  };
  form.bbProceed->Click();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(cancels, 0);
  EXPECT_FALSE(form.RunInProgress());
  EXPECT_TRUE(form.CloseQuery());
  form.bbProceed->Click();  // a run has been: no second one
  EXPECT_EQ(runs, 1);
}

TEST_F(MainWindowTest, ClosingStepsRunWhenTheRunRaisesAndTheErrorGoesOn) {
  struct Case {
    std::function<void()> raise;
    bool silent;
  } cases[] = {
      {[] { Abort(); }, true},
      {[] { throw EDatabaseError("Table could not be opened"); }, false},
  };
  for (const auto& c : cases) {
    TRecordingApplication app;
    SetApplication(&app);
    TfMain form(nullptr);
    form.RunHook = c.raise;
    try {
      form.bbProceed->Click();
      ADD_FAILURE() << "the run's exception was lost";
    } catch (const Exception& e) {
      EXPECT_EQ(IsSilent(e), c.silent);
    }
    EXPECT_EQ(app.Cursor(), TCursor::crDefault);
    EXPECT_TRUE(app.Terminated());
    EXPECT_FALSE(form.RunInProgress());
  }
}

TEST_F(MainWindowTest, CancelTellsTheApplicationToTerminate) {
  TfMain form(nullptr);
  form.BitBtn2->Click();
  EXPECT_TRUE(app_.Terminated());
  EXPECT_FALSE(form.RunStarted());
}

#ifndef _WIN32  // file mode bits
TEST_F(MainWindowTest, CreationOpensThePerUserKeyWithoutRewritingTheSettings) {
  const fs::path settings = config_dir_ / "settings.ini";
  {
    TfMain form(nullptr);
    EXPECT_EQ(form.InstalledProgramVersion(), "");
  }
  EXPECT_FALSE(fs::exists(settings));  // the missing key is created in memory only

  // A file others may read keeps its bytes and its mode, so that its table
  // password stays untrusted.
  const std::string text = "[Settings]\nTablePassword=1234\n";
  {
    std::ofstream out(settings);
    out << text;
  }
  chmod(settings.c_str(), 0644);
  {
    TfMain form(nullptr);
    EXPECT_EQ(form.InstalledProgramVersion(), "");
  }
  EXPECT_EQ(SettingsText(), text);
  EXPECT_EQ(fs::status(settings).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  {
    std::ofstream out(config_dir_ / "settings.ini");
    out << "[HKCU\\Software\\Tamber Software\\Tamber4\\ThisComputer]\nProgramVersion=722.61.2\n";
  }
  chmod((config_dir_ / "settings.ini").c_str(), 0600);
  TfMain form(nullptr);
  EXPECT_EQ(form.InstalledProgramVersion(), "722.61.2");
  EXPECT_STREQ(kVersion, "722");
}
#endif

TEST_F(MainWindowTest, WindowOpensWhenTheSettingsCannotBeRead) {
  fs::create_directory(config_dir_ / "settings.ini");  // not a file
  TfMain form(nullptr);
  EXPECT_EQ(form.InstalledProgramVersion(), "");
  EXPECT_EQ(form.Caption(), "Vexo Indexer for Vexo v 722.60.0 onwards");
}

}  // namespace
}  // namespace vexo::units
