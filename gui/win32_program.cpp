// The program entry of vexo-indexer on Windows: the Win32 window, or the
// headless run.
#include <clocale>

#include "gui/front_end.h"
#include "gui/program.h"
#include "gui/win32_api.h"
#include "gui/win32_application.h"
#include "gui/win32_window.h"

namespace vexo::gui {
namespace {

// The program is a console program so that --headless writes to the
// console it is started from; started from the menu or Explorer, Windows
// opened a console for it alone, which the window does not need.
void DropOwnConsole() {
  DWORD processes[2];
  if (GetConsoleProcessList(processes, 2) == 1) FreeConsole();
}

int RunWindowProgram(char* /*program_name*/, const FormSetup& setup) {
  DropOwnConsole();
  // Collation and character classes follow the user's locale; numbers stay
  // in the C form.
  std::setlocale(LC_COLLATE, "");
  std::setlocale(LC_CTYPE, "");
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);

  Win32ApplicationServices app;
  return WithApplication(app, setup, [&app](units::TfMain& form) {
    Win32Window window(form);
    if (!window.handle()) return 1;
    app.SetMainWindow(window.handle());
    window.Show();
    const int code = app.RunMainLoop();
    app.SetMainWindow(nullptr);
    return code;
  });
}

}  // namespace

int IndexerMain(int argc, char** argv, const std::function<void(units::TfMain&)>& setup) {
  return RunIndexerProgram(argc, argv, RunWindowProgram, setup);
}

}  // namespace vexo::gui
