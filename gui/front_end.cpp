/*
 * Turns the command line into one of the program's runs: help, version, the list of backups, a
 * restore, the headless job or the window. RunIndexerProgram parses everything first, so a wrong
 * command line ends before a model exists. The headless job and the restore create a
 * HeadlessApplication and go through WithApplication, which makes it the current application, and
 * WithMainModules, which creates the form and the data module and points the units' globals at
 * them. The body they are given runs inside both and its result becomes the exit status.
 */
#include "gui/front_end.h"

#include <getopt.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#undef MessageBox  // a macro of <windows.h>; the services have their own
#else
#include <unistd.h>
#endif

#include "gui/headless.h"
#include "platform/system.h"
#include "platform/version.h"
#include "units/BackupList.h"
#include "units/DataLevel.h"
#include "vcl/charset.h"

namespace vexo::gui {
namespace {

// Kept apart from 0, 1 and 2, the results of a run, so that a script can tell a mistyped command
// from a failed job.
constexpr int kUsageError = 64;

// The options and exit statuses described here have to follow ParseOptions and the run functions.
// The preprocessor picks the last part of this one literal, so each branch has to end it with its
// own semicolon.
const char kHelp[] =
    "Usage: vexo-indexer [--headless [--pack]]\n"
    "       vexo-indexer --list-backups\n"
    "       vexo-indexer --restore NAME | --restore-table NAME TABLE\n"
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
    "  --list-backups  list the backups in c:\\backup, the runs' and the restores',\n"
    "              newest first: date and time, tables, size, and how the run\n"
    "              that made each ended\n"
    "  --restore NAME  put the backup NAME (from the list, or a directory) back\n"
    "              over the data, without a window: every table it holds, each\n"
    "              with its memo and check file and without its old index files,\n"
    "              then the indexes rebuilt. The data it replaces is kept first\n"
    "              in a backup of its own, listed and restored as the others.\n"
    "              A backup that is not whole is refused, changing nothing\n"
    "  --restore-table NAME TABLE  the same for the one table TABLE\n"
    "  --help      show this help and exit\n"
    "  --version   show the version and exit\n"
    "\n"
    "Exit status with --headless: 0 the job went through to its end and showed no\n"
    "error; 1 it reported errors on its way (each in its box on standard error) or\n"
    "an error stopped it; 2 it stopped early, before changing anything (the data\n"
    "is in use by another program, the alias names two directories that differ\n"
    "only in letter case, or the backup could not be made whole). --restore\n"
    "and --restore-table end the same way; 2 also when the backup is not whole.\n"
    "A wrong command line gives 64.\n"
    "\n"
#ifdef _WIN32
    "Settings are read from the registry (HKEY_CURRENT_USER\\Software\\Vexo\\Indexer),\n"
    "or from %VEXO_CONFIG_DIR%\\settings.ini when VEXO_CONFIG_DIR is set; the\n"
    "engine's aliases from engine.cfg there (by default in %APPDATA%\\Vexo\\Indexer).\n";
#else
    "Settings are read from $VEXO_CONFIG_DIR/settings.ini (by default\n"
    "~/.config/vexo/settings.ini).\n";
#endif

// With every flag left false the program opens its window.
struct Options {
  bool list_backups = false;
  bool restore = false;
  std::string backup;  // with restore
  std::string table;   // with restore: one table alone
  bool headless = false;
  bool pack = false;
  bool help = false;
  bool version = false;
};

// Parses the options; false (after a message) on a wrong command line.
bool ParseOptions(int argc, char** argv, Options& options) {
  // These options have no short form. Their values start at 256, above any character code, so they
  // cannot collide with the letters used below or with the '?' getopt_long returns for an error.
  enum { kListBackups = 256, kRestore, kRestoreTable };
  // The letters H, p and V are only return values: the short option string below is "h" alone, so
  // -p is refused while --pack works. The entry of zeros ends the table.
  static const option kLong[] = {
      {"list-backups", no_argument, nullptr, kListBackups},
      {"restore", required_argument, nullptr, kRestore},
      {"restore-table", required_argument, nullptr, kRestoreTable},
      {"headless", no_argument, nullptr, 'H'},
      {"pack", no_argument, nullptr, 'p'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  // getopt_long keeps its place in this global; without the reset a second parse in the same
  // process would go on where the first one ended.
  optind = 1;
  int c;
  while ((c = getopt_long(argc, argv, "h", kLong, nullptr)) != -1) {
    switch (c) {
      case 'H': options.headless = true; break;
      case 'p': options.pack = true; break;
      case 'h': options.help = true; break;
      case 'V': options.version = true; break;
      case kListBackups: options.list_backups = true; break;
      case kRestore:
      case kRestoreTable:
        // Both forms of restore share this flag, so a second one of either kind is refused.
        if (options.restore) {
          std::cerr << "vexo-indexer: one backup at a time\n";
          return false;
        }
        options.restore = true;
        options.backup = optarg;
        // The table follows the backup's name.
        if (c == kRestoreTable) {
          if (optind >= argc || argv[optind][0] == '-') {
            std::cerr << "vexo-indexer: --restore-table needs the backup's name and the table's\n";
            return false;
          }
          // getopt_long takes one argument per option, so the second is read by hand. For
          // "--restore-table B1 ITEMS" optind is 3 here and points at ITEMS; moving it on to 4
          // keeps the name from being reported below as an unexpected argument.
          options.table = argv[optind++];
        }
        break;
      default: return false;  // getopt_long has said what is wrong
    }
  }
  if (optind < argc) {
    std::cerr << "vexo-indexer: unexpected argument '" << argv[optind] << "'\n";
    return false;
  }
  // The combinations are checked after the loop, so the order of the options does not matter. They
  // also come before help and version are acted on: "--help --pack" is a usage error.
  if ((options.list_backups || options.restore) && (options.headless || options.pack)) {
    std::cerr << "vexo-indexer: --list-backups and --restore go without --headless and --pack\n";
    return false;
  }
  if (options.list_backups && options.restore) {
    std::cerr << "vexo-indexer: --list-backups and --restore go one at a time\n";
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
  // Clears to null instead of restoring an earlier value, so two guards on the same global must
  // not be nested.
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

int RunHeadlessProgram(bool pack, const FormSetup& setup) {
  // Collation, character classes and the log's date and time follow the
  // user's locale; numbers stay in the C form.
  std::setlocale(LC_COLLATE, "");
  std::setlocale(LC_CTYPE, "");
  std::setlocale(LC_TIME, "");
  HeadlessApplication app(std::cout, std::cerr, StandardOutputIsTerminal());
  return WithApplication(app, setup, [&](units::TfMain& form) {
    // For benchmarks: each phase's length on standard error, one line each.
    const char* phase_times = std::getenv("VEXO_PHASE_TIMES");
    // Unset, empty and "0" all leave the timing off; any other value turns it on.
    if (phase_times != nullptr && *phase_times != '\0' && std::string(phase_times) != "0") {
      form.OnPhaseTimed = [](const std::string& phase, double seconds) {
        char line[96];
        // A phase named pack that took 1.5 seconds gives "vexo-phase pack 1.500". The decimal
        // point is certain because LC_NUMERIC is left alone above.
        std::snprintf(line, sizeof line, "vexo-phase %s %.3f\n", phase.c_str(), seconds);
        std::cerr << line << std::flush;
      };
    }
    return RunHeadless(form, pack, app);
  });
}

int ListBackupsProgram() {
  std::setlocale(LC_COLLATE, "");
  std::setlocale(LC_CTYPE, "");
  std::cout << vcl::AnsiToUtf8(units::BackupListText(units::ListBackups())) << std::flush;
  // The stream was flushed just before, so a failed write, as on a full disk, shows here and gives
  // 1.
  return std::cout ? 0 : 1;
}

// Set up like the headless job, but it starts RestoreBackup instead of Proceed. For a plain
// --restore the table is an empty string.
int RunRestoreProgram(const Options& options, const FormSetup& setup) {
  std::setlocale(LC_COLLATE, "");
  std::setlocale(LC_CTYPE, "");
  std::setlocale(LC_TIME, "");
  HeadlessApplication app(std::cout, std::cerr, StandardOutputIsTerminal());
  return WithApplication(app, setup, [&](units::TfMain& form) {
    return RunHeadlessRestore(form, options.backup, options.table, app);
  });
}

}  // namespace

// On Windows the question has an effect: a console that can take escape sequences is switched to
// them and to UTF-8 output before true is returned.
bool StandardOutputIsTerminal() {
#ifdef _WIN32
  if (!_isatty(_fileno(stdout))) return false;
  // The NUL device is a character device too; only a console has a mode.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return false;
  // The bar line is redrawn with escape sequences and the texts are UTF-8;
  // a console that takes neither gets one plain line per change.
  if (!(mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) &&
      !SetConsoleMode(out, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    return false;
  }
  SetConsoleOutputCP(CP_UTF8);
  return true;
#else
  return isatty(STDOUT_FILENO) == 1;
#endif
}

// The locals go in reverse order: dmLevel is cleared and the data module freed, then fMain is
// cleared and the form freed. So the data module is destroyed while the form still exists. By the
// time setup runs both globals are set; an empty setup is skipped, because calling an empty
// std::function throws.
int WithMainModules(const FormSetup& setup, const std::function<int(units::TfMain&)>& body) {
  auto form = std::make_unique<units::TfMain>(nullptr);
  ScopedGlobal main_form(units::fMain, form.get());
  auto data_module = std::make_unique<units::TdmLevel>(nullptr);
  ScopedGlobal level_module(units::dmLevel, data_module.get());
  if (setup) setup(*form);
  return body(*form);
}

int WithApplication(vcl::TApplicationServices& app, const FormSetup& setup,
                    const std::function<int(units::TfMain&)>& body) {
  vcl::SetApplication(&app);
  // The status is held until the application is cleared, which happens after the modules are gone,
  // so their destructors still find it set.
  const int status = WithMainModules(setup, body);
  vcl::SetApplication(nullptr);
  return status;
}

void RunGuarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (...) {
    vcl::HandleException(std::current_exception());
  }
}

int RunIndexerProgram(int argc, char** argv, const WindowFrontEnd& window, const FormSetup& setup) {
  // On Windows the arguments become UTF-8 and the output is written as it
  // is on Linux.
  platform::StartProgram(&argc, &argv);
  // The command line is checked before any window system is asked for.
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
  // ParseOptions has refused every mix of these three, so their order does not matter. Help and
  // version do win over them, and help over version.
  if (options.list_backups) return ListBackupsProgram();
  if (options.restore) return RunRestoreProgram(options, setup);
  if (options.headless) return RunHeadlessProgram(options.pack, setup);
  return window(argv[0], setup);
}

}  // namespace vexo::gui
