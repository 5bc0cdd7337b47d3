// What a test hands the engine: the real file system and the sort memory
// the settings give, read at each call as the product reads them when it
// opens a database.
#pragma once

#include "engine/files/options.h"
#include "engine/table/repair.h"
#include "engine/table/table.h"
#include "platform/env.h"
#include "platform/settings.h"

namespace vexo::engine::testing {

inline platform::Env* RealEnv() { return platform::Env::Default(); }

inline Options RealOptions() { return Options{platform::Env::Default(), platform::SortBufferBytes()}; }

// The same through `env` (a fault-injecting one, say).
inline Options OptionsWith(platform::Env* env) {
  Options o = RealOptions();
  o.env = env;
  return o;
}

// Options that open a table as OpenOptions{} did, through the real file system.
inline OpenOptions Opening() {
  OpenOptions o;
  o.engine = RealOptions();
  return o;
}

inline RepairOptions Repairing() {
  RepairOptions o;
  o.engine = RealOptions();
  return o;
}

}  // namespace vexo::engine::testing
