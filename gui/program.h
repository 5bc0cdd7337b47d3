// The program entry of vexo-indexer: the window (Qt, or Win32 on Windows),
// or the headless run.
#pragma once

#include <functional>

#include "units/Main.h"

namespace vexo::gui {

// Runs the program on its command line and returns the process's exit
// status. `setup`, when given, sees the main window's model right after it
// is created (tests use it to put a run in place).
int IndexerMain(int argc, char** argv, const std::function<void(units::TfMain&)>& setup = {});

}  // namespace vexo::gui
