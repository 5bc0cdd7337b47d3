// Runs the window tests inside one QApplication, with a private settings
// directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

#include "tests/support/temp_dir.h"

int main(int argc, char** argv) {
  // The offscreen platform unless the caller chose one (test listing runs
  // without the test's environment).
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  vexo::test_support::TempDir dir;
  setenv("VEXO_CONFIG_DIR", dir.path().c_str(), 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
