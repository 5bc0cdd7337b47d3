// A table's validity checks and referential-integrity links, read from the
// .VAL beside its .DB.
#pragma once

#include <optional>
#include <string>

#include "engine/format/val_file.h"
#include "platform/env.h"

namespace vexo::engine {

struct TableChecks {
  std::string path;  // the .VAL read
  val::ValFile file;
};

// The checks of the table at `db_path`; nullopt when it has no .VAL.
// Throws EngineError naming the .VAL: Corrupt or Unsupported as
// val::ParseValFile says, Io when it cannot be read.
std::optional<TableChecks> ReadTableChecks(const std::string& db_path, platform::Env* env);

}  // namespace vexo::engine
