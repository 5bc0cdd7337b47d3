#include "gui/program.h"

#include <QApplication>
#include <clocale>

#include "gui/form_window.h"
#include "gui/front_end.h"
#include "gui/qt_application.h"

namespace vexo::gui {
namespace {

int RunWindowProgram(char* program_name, const FormSetup& setup) {
  // Qt gets no options of its own from the command line (its environment
  // variables, such as QT_QPA_PLATFORM, still apply).
  int qt_argc = 1;
  char* qt_argv[] = {program_name, nullptr};
  QApplication qt_app(qt_argc, qt_argv);
  // Desktops match the window to the menu's entry (its name and icon) by this.
  QGuiApplication::setDesktopFileName("vexo-indexer");
  // Qt sets every locale category from the environment; numbers stay in the
  // C form for the engine.
  std::setlocale(LC_NUMERIC, "C");

  QtApplicationServices app;
  return WithApplication(app, setup, [&app](units::TfMain& form) {
    FormWindow window(form);
    app.SetMainWindow(&window);
    window.show();
    return app.RunMainLoop();
  });
}

}  // namespace

int IndexerMain(int argc, char** argv, const std::function<void(units::TfMain&)>& setup) {
  return RunIndexerProgram(argc, argv, RunWindowProgram, setup);
}

}  // namespace vexo::gui
