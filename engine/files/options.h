// What the engine takes from its caller rather than finding for itself: the
// file system it works through and the memory its large buffers may hold.
#pragma once

#include <cstddef>
#include <string>

#include "engine/files/memory_budget.h"
#include "platform/env.h"

namespace vexo::engine {

// Memory: `budget` is the one figure every large buffer of the work draws
// on (sorts, tables held in memory, index files carried over, a pack's blob
// fields), shared by every thread and table that is given the same pointer.
// Without one, the work draws on MemoryBudget::ForProcess(sort_buffer_bytes),
// so callers giving the same figure share one budget. Work run side by side
// (tables rebuilt or packed at once) may each be given a share of it:
//   MemoryBudget share(&BudgetOf(options), want, least);
//   Options mine = options; mine.budget = &share;
// A share is held until it goes, so take it while holding no other lease.
struct Options {
  platform::Env* env = nullptr;                   // required: every file goes through it
  size_t sort_buffer_bytes = size_t{256} << 20;   // the budget's size when `budget` is null
  MemoryBudget* budget = nullptr;                 // the budget drawn on; null: the process's
};

// `env`, or EngineError(InvalidParameter) naming `path` when the caller gave none.
platform::Env* RequireEnv(platform::Env* env, const std::string& path);

// The budget `options` draws on.
MemoryBudget& BudgetOf(const Options& options);

}  // namespace vexo::engine
