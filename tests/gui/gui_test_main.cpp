// Runs the window tests inside one QApplication, with a private settings
// directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <filesystem>

int main(int argc, char** argv) {
  // The offscreen platform unless the caller chose one (test listing runs
  // without the test's environment).
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  std::string dir = (std::filesystem::temp_directory_path() / "vexo-gui-XXXXXX").string();
  if (!mkdtemp(dir.data())) return 1;
  setenv("VEXO_CONFIG_DIR", dir.c_str(), 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  std::filesystem::remove_all(dir);
  return status;
}
