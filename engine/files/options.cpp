#include "engine/files/options.h"

#include "engine/format/status.h"

namespace vexo::engine {

platform::Env* RequireEnv(platform::Env* env, const std::string& path) {
  if (!env) throw EngineError(Status::InvalidParameter, path, "no Env was given to work through");
  return env;
}

}  // namespace vexo::engine

namespace vexo::engine {

MemoryBudget& BudgetOf(const Options& options) {
  return options.budget ? *options.budget : *MemoryBudget::ForProcess(options.sort_buffer_bytes);
}

}  // namespace vexo::engine
