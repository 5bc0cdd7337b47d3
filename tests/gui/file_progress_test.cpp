// The file operations' progress window on Qt's offscreen platform: what it
// shows, and its Cancel stopping a real copy.
#include <gtest/gtest.h>

#include <QApplication>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <memory>

#include "gui/qt_application.h"
#include "tests/support/temp_dir.h"
#include "units/SHFileOp.h"

namespace vexo::gui {
namespace {

namespace fs = std::filesystem;

class FileProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = std::make_unique<QWidget>();
    window_->show();
    services_.SetMainWindow(window_.get());
    vcl::SetApplication(&services_);
  }
  void TearDown() override { vcl::SetApplication(nullptr); }

  QProgressDialog* Dialog() { return window_->findChild<QProgressDialog*>(QStringLiteral("fileProgress")); }

  QtApplicationServices services_;
  std::unique_ptr<QWidget> window_;
};

TEST_F(FileProgressTest, TheWindowShowsTitleCountAndFileAndItsCancelIsAnswered) {
  services_.BeginFileProgress("Copying...", 3);
  QProgressDialog* dialog = Dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->windowTitle(), "Copying...");
  EXPECT_EQ(dialog->maximum(), 3);
  EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);

  EXPECT_FALSE(services_.FileProgress(1, "C:\\DATA\\A\xE7ores.DB"));  // Windows-1252
  EXPECT_EQ(dialog->value(), 1);
  EXPECT_EQ(dialog->labelText(), QString::fromUtf8("C:\\DATA\\A\u00E7ores.DB"));
  EXPECT_FALSE(services_.FileProgress(2, ""));
  EXPECT_EQ(dialog->labelText(), "Copying...");

  auto* cancel = dialog->findChild<QPushButton*>();
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->text(), "Cancel");
  QTest::mouseClick(cancel, Qt::LeftButton);
  EXPECT_TRUE(services_.FileProgress(2, "C:\\DATA\\B.DB"));

  services_.EndFileProgress();
  EXPECT_EQ(Dialog(), nullptr);
}

// A real copy of a file named as the host spells it (UTF-8): the window
// shows the name as it is.
TEST_F(FileProgressTest, AFileNamedBeyondAsciiIsShownAsItIsSpelt) {
  class Watching : public QtApplicationServices {
   public:
    bool FileProgress(int done, const std::string& name) override {
      const bool cancelled = QtApplicationServices::FileProgress(done, name);
      if (QProgressDialog* dialog = window->findChild<QProgressDialog*>(QStringLiteral("fileProgress"))) {
        labels << dialog->labelText();
      }
      return cancelled;
    }
    QWidget* window = nullptr;
    QStringList labels;
  } watching;
  watching.window = window_.get();
  watching.SetMainWindow(window_.get());
  vcl::SetApplication(&watching);
  test_support::TempDir dir;
  std::ofstream(dir / "Caf\xC3\xA9.DB") << "records";
  units::TShellFileOp op(nullptr);
  op.AddFile(dir.path() + "/*.db");
  EXPECT_FALSE(op.CopyFiles(dir / "backup"));
  EXPECT_EQ(watching.labels, QStringList{QString::fromUtf8(dir.path() + "/Caf\u00E9.DB")});
  EXPECT_TRUE(fs::exists(dir / "backup/Caf\xC3\xA9.DB"));
  vcl::SetApplication(&services_);
}

TEST_F(FileProgressTest, CancellingTheWindowStopsARealCopyAndTheRequestSaysSo) {
  test_support::TempDir dir;
  for (const char* name : {"A.DB", "B.DB", "C.DB"}) std::ofstream(dir / name) << name;
  // Pressed as soon as the window lets messages run, before any file.
  QTimer::singleShot(0, [this] {
    if (QProgressDialog* dialog = Dialog()) QTest::mouseClick(dialog->findChild<QPushButton*>(), Qt::LeftButton);
  });
  units::TShellFileOp op(nullptr);
  op.AddFile(dir.path() + "/*.db");
  EXPECT_TRUE(op.CopyFiles(dir / "backup"));
  EXPECT_TRUE(fs::is_empty(dir / "backup"));
  EXPECT_EQ(op.FileList()->Count(), 0);
  EXPECT_TRUE(op.FailedNames().empty());
  EXPECT_EQ(Dialog(), nullptr);
}

}  // namespace
}  // namespace vexo::gui
