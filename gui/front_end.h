// What both front ends of vexo-indexer share, with no window system in it:
// the command line, the help and version texts, the headless run as a
// program, the making of the main window's model and data module, and the
// guard the windows run the model's handlers under.
#pragma once

#include <functional>

#include "units/Main.h"
#include "vcl/forms.h"

namespace vexo::gui {

// Sees the main window's model right after it is created (tests use it to
// put a run in place).
using FormSetup = std::function<void(units::TfMain&)>;

// Opens the window front end over the main window's model and returns the
// process's exit status. `program_name` is argv[0].
using WindowFrontEnd = std::function<int(char* program_name, const FormSetup& setup)>;

// Runs vexo-indexer on its command line: --help, --version and --headless
// here, the window through `window`. A wrong command line gives 64.
int RunIndexerProgram(int argc, char** argv, const WindowFrontEnd& window, const FormSetup& setup);

// Creates the main window's model (fMain) and the data module (dmLevel),
// lets `setup` see the model, runs `body` on it and frees both, the globals
// cleared before the objects go.
int WithMainModules(const FormSetup& setup, const std::function<int(units::TfMain&)>& body);

// Makes `app` the application, runs `body` on the main window's model
// (WithMainModules) and clears the application again.
int WithApplication(vcl::TApplicationServices& app, const FormSetup& setup,
                    const std::function<int(units::TfMain&)>& body);

// Runs a handler of the model from a window's event: an exception goes to
// the application's default exception handling instead of into the window
// system's event loop.
void RunGuarded(const std::function<void()>& handler);

// Whether standard output is a terminal the bar line can be redrawn on.
bool StandardOutputIsTerminal();

}  // namespace vexo::gui
