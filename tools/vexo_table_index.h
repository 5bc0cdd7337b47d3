// vexo-table's index commands (vexo_table_index.cpp): verify and add-index.
#pragma once

#include <memory>

#include "tools/table_command.h"

namespace vexo::tools {

std::unique_ptr<TableCommand> MakeVerifyCommand();
std::unique_ptr<TableCommand> MakeAddIndexCommand();

}  // namespace vexo::tools

// Each runs its command through the driver, taking the command line from
// the command's name on: argv[0] is "verify" or "add-index".
int RunVerify(int argc, char** argv);
int RunAddIndex(int argc, char** argv);
