// vexo-table's restructure command (vexo_table_restructure.cpp).
#pragma once

#include <memory>

#include "tools/table_command.h"

namespace vexo::tools {

std::unique_ptr<TableCommand> MakeRestructureCommand();

}  // namespace vexo::tools
