// vexo-table's repair command (vexo_table_repair.cpp).
#pragma once

#include <memory>

#include "tools/table_command.h"

namespace vexo::tools {

std::unique_ptr<TableCommand> MakeRepairCommand();

}  // namespace vexo::tools
