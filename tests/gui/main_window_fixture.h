// The main window's model and a window over it, set up as the program sets
// them up, for the tests of either window (Qt or Win32).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "units/Main.h"
#include "vcl/forms.h"

namespace vexo::gui {

template <class Services, class Window>
class MainWindowFixture : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override { Close(); }

  // Makes the window (MakeWindow) and shows it; Close frees it. A test may
  // close it and open it anew.
  virtual void Open() = 0;
  virtual void Close() = 0;

  // Installs the application, then makes the model (as fMain) and the
  // window over it.
  void MakeWindow() {
    services_ = std::make_unique<Services>();
    vcl::SetApplication(services_.get());
    form_ = std::make_unique<units::TfMain>(nullptr);
    units::fMain = form_.get();
    window_ = std::make_unique<Window>(*form_);
  }
  // Undoes MakeWindow in reverse, so that no global outlives its object.
  void FreeWindow() {
    window_.reset();
    units::fMain = nullptr;
    form_.reset();
    vcl::SetApplication(nullptr);
    services_.reset();
  }

  std::unique_ptr<Services> services_;
  std::unique_ptr<units::TfMain> form_;
  std::unique_ptr<Window> window_;
};

}  // namespace vexo::gui
