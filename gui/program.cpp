#include "gui/program.h"

#include "units/DataLevel.h"
#include "platform/version.h"

#include <getopt.h>
#include <unistd.h>

#include <QApplication>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "gui/form_window.h"
#include "gui/headless.h"
#include "gui/qt_application.h"

namespace vexo::gui {
namespace {

constexpr int kUsageError = 64;

const char kHelp[] =
    "Usage: vexo-indexer [--headless [--pack]]\n"
    "\n"
    "Vexo Indexer backs up the shop's Paradox data, brings old table structures\n"
    "up to date, rebuilds every index and optionally packs the tables. Close every\n"
    "other program that uses the data first.\n"
    "\n"
    "Without options it opens its window: press Proceed to run the job (tick the\n"
    "pack box to pack the tables as well), or Cancel to quit. The window closes\n"
    "itself when the job is done.\n"
    "\n"
    "  --headless  do the whole job without a window, as if Proceed were pressed.\n"
    "              The status and progress go to standard output (a progress bar\n"
    "              on a terminal, one line per change otherwise). Every message\n"
    "              box is written to standard error as \"<caption>: <text>\" and\n"
    "              taken as answered with OK. No display is needed.\n"
    "  --pack      with --headless: pack the tables as well (the pack box ticked)\n"
    "  --help      show this help and exit\n"
    "  --version   show the version and exit\n"
    "\n"
    "Exit status with --headless: 0 the job went through to its end and showed no\n"
    "error; 1 it reported errors on its way (each in its box on standard error) or\n"
    "an error stopped it; 2 it stopped early, before changing anything (the data\n"
    "is in use by another program, the alias names two directories that differ\n"
    "only in letter case, or the backup could not be made whole).\n"
    "A wrong command line gives 64.\n"
    "\n"
    "Settings are read from $VEXO_CONFIG_DIR/settings.ini (by default\n"
    "~/.config/vexo/settings.ini).\n";

struct Options {
  bool headless = false;
  bool pack = false;
  bool help = false;
  bool version = false;
};

// Parses the options; false (after a message) on a wrong command line.
bool ParseOptions(int argc, char** argv, Options& options) {
  static const option kLong[] = {
      {"headless", no_argument, nullptr, 'H'},
      {"pack", no_argument, nullptr, 'p'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  optind = 1;
  int c;
  while ((c = getopt_long(argc, argv, "h", kLong, nullptr)) != -1) {
    switch (c) {
      case 'H': options.headless = true; break;
      case 'p': options.pack = true; break;
      case 'h': options.help = true; break;
      case 'V': options.version = true; break;
      default: return false;  // getopt_long has said what is wrong
    }
  }
  if (optind < argc) {
    std::cerr << "vexo-indexer: unexpected argument '" << argv[optind] << "'\n";
    return false;
  }
  if (options.pack && !options.headless) {
    std::cerr << "vexo-indexer: --pack goes with --headless (in the window, tick the pack box)\n";
    return false;
  }
  return true;
}

// Points a unit's global (fMain, dmLevel) at an object the program owns and
// clears it again when the guard goes, so that the global never outlives the
// object, whichever way the scope is left.
template <typename T>
class ScopedGlobal {
 public:
  ScopedGlobal(T*& global, T* object) : global_(global) { global_ = object; }
  ~ScopedGlobal() { global_ = nullptr; }
  ScopedGlobal(const ScopedGlobal&) = delete;
  ScopedGlobal& operator=(const ScopedGlobal&) = delete;

 private:
  T*& global_;
};

int UsageError() {
  std::cerr << "Try 'vexo-indexer --help'.\n";
  return kUsageError;
}

int RunHeadlessProgram(bool pack, const std::function<void(units::TfMain&)>& setup) {
  // Collation and character classes follow the user's locale; numbers stay
  // in the C form.
  std::setlocale(LC_COLLATE, "");
  std::setlocale(LC_CTYPE, "");
  HeadlessApplication app(std::cout, std::cerr, isatty(STDOUT_FILENO) == 1);
  vcl::SetApplication(&app);
  int status;
  {
    units::TfMain form(nullptr);
    ScopedGlobal main_form(units::fMain, &form);
    units::TdmLevel data_module(nullptr);
    ScopedGlobal level_module(units::dmLevel, &data_module);
    if (setup) setup(form);
    // For benchmarks: each phase's length on standard error, one line each.
    const char* phase_times = std::getenv("VEXO_PHASE_TIMES");
    if (phase_times != nullptr && *phase_times != '\0' && std::string(phase_times) != "0") {
      form.OnPhaseTimed = [](const std::string& phase, double seconds) {
        char line[96];
        std::snprintf(line, sizeof line, "vexo-phase %s %.3f\n", phase.c_str(), seconds);
        std::cerr << line << std::flush;
      };
    }
    status = RunHeadless(form, pack, app);
  }
  vcl::SetApplication(nullptr);
  return status;
}

int RunWindowProgram(char* program_name, const std::function<void(units::TfMain&)>& setup) {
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
  vcl::SetApplication(&app);
  int status;
  {
    auto form = std::make_unique<units::TfMain>(nullptr);
    ScopedGlobal main_form(units::fMain, form.get());
    auto data_module = std::make_unique<units::TdmLevel>(nullptr);
    ScopedGlobal level_module(units::dmLevel, data_module.get());
    if (setup) setup(*form);
    {
      FormWindow window(*form);
      app.SetMainWindow(&window);
      window.show();
      status = app.RunMainLoop();
    }
  }
  vcl::SetApplication(nullptr);
  return status;
}

}  // namespace

int IndexerMain(int argc, char** argv, const std::function<void(units::TfMain&)>& setup) {
  // The command line is checked before Qt starts, which needs a display.
  Options options;
  if (!ParseOptions(argc, argv, options)) return UsageError();
  if (options.help) {
    std::cout << kHelp;
    return 0;
  }
  if (options.version) {
    std::cout << "vexo-indexer " << platform::kVersion << "\n";
    return 0;
  }
  if (options.headless) return RunHeadlessProgram(options.pack, setup);
  return RunWindowProgram(argv[0], setup);
}

}  // namespace vexo::gui
