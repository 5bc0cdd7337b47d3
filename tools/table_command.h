// The one way vexo-table's commands are run: each command says what options
// of its own it takes and what it does with the table; the driver takes the
// command line (its options wherever they stand, the password options, --help,
// the one FILE), reads a password file, turns every error into a message on
// standard error, checks that the report reached standard output, and gives
// the exit status.
#pragma once

#include <getopt.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/table/table.h"
#include "tools/table_password.h"
#include "tools/engine_options.h"

namespace vexo::tools {

// A command line once the driver has taken it.
struct CommandLine {
  std::string path;            // the table's .DB, as given
  engine::OpenOptions open = vexo::tools::Opening();    // the password given or read from its file
  // Set by a command that changed the table ("packed", ...), so that a report
  // that cannot be written still says that the change was made.
  const char* changed = nullptr;

  // The table, opened with `open` (asking at the terminal for a password the
  // command line did not give, see OpenAskingForPassword).
  std::unique_ptr<engine::Table> Open(std::string* used_password = nullptr) const {
    return OpenAskingForPassword(path, open, used_password);
  }
};

class TableCommand {
 public:
  virtual ~TableCommand() = default;

  virtual void Usage(FILE* out) const = 0;
  // The command's own options, beyond those of every command: getopt's
  // letters ("f:n:") and long options (without the terminating entry).
  virtual const char* ShortOptions() const { return ""; }
  virtual std::vector<option> LongOptions() const { return {}; }
  // One of its own options, as getopt returned it. Returns kOk, or kUsage
  // with the cause on standard error.
  virtual int TakeOption(int /*option*/, const char* /*value*/) { return kUsage; }
  // Called once every option is taken, before any file is read: kOk, or
  // kUsage when the options alone show that the command cannot run (with the
  // cause on standard error; without one, the usage is shown).
  virtual int CheckOptions() { return kOk; }
  // Does the work. Returns the exit status; an EngineError or any other
  // exception it throws becomes a message and status 1.
  virtual int Run(CommandLine& line) = 0;
};

// Runs `command` on argv (argv[0] is the command's name).
int RunTableCommand(TableCommand& command, int argc, char** argv);

// Whether an option of the command line takes the next argument as its
// value (for finding the command among options written before it): an option
// of any of `commands` that takes a value. A short option that is a flag in
// one command and takes a value in another is taken as the flag.
bool TakesValue(const std::vector<const TableCommand*>& commands, const std::string& arg);

// Text of a table (in its code page `code_page`) as the terminal shows it:
// UTF-8, as every text the tool prints. The one place where it is converted.
std::string ToTerminal(const std::string& native, uint16_t code_page);

// The field of `info` named `name`, letter case not counted, as the table
// spells it or in ANSI text: its number from 1, or 0 when there is none.
int FieldNumber(const engine::TableInfo& info, const std::string& name);

}  // namespace vexo::tools
