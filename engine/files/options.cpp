#include "engine/files/options.h"

#include "engine/format/status.h"

namespace vexo::engine {

platform::Env* RequireEnv(platform::Env* env, const std::string& path) {
  if (!env) throw EngineError(Status::InvalidParameter, path, "no Env was given to work through");
  return env;
}

}  // namespace vexo::engine
