// vexo-table's pack command (vexo_table_pack.cpp).
#pragma once

#include <memory>

#include "tools/table_command.h"

namespace vexo::tools {

std::unique_ptr<TableCommand> MakePackCommand();

}  // namespace vexo::tools
