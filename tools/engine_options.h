// What a tool hands the engine: the real file system and the sort memory
// the settings give, as the program reads them when it opens a database.
#pragma once

#include "engine/files/options.h"
#include "engine/table/repair.h"
#include "engine/table/table.h"
#include "platform/env.h"
#include "platform/settings.h"

namespace vexo::tools {

inline platform::Env* RealEnv() { return platform::Env::Default(); }

inline engine::Options RealOptions() { return engine::Options{platform::Env::Default(), platform::SortBufferBytes()}; }

// Options that open a table shared, through the real file system.
inline engine::OpenOptions Opening() {
  engine::OpenOptions o;
  o.engine = RealOptions();
  return o;
}

inline engine::RepairOptions Repairing() {
  engine::RepairOptions o;
  o.engine = RealOptions();
  return o;
}

}  // namespace vexo::tools
