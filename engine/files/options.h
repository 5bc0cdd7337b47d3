// What the engine takes from its caller rather than finding for itself: the
// file system it works through and the memory a sort may hold.
#pragma once

#include <cstddef>
#include <string>

#include "platform/env.h"

namespace vexo::engine {

struct Options {
  platform::Env* env = nullptr;                   // required: every file goes through it
  size_t sort_buffer_bytes = size_t{256} << 20;   // records a sort holds before it spills runs
};

// `env`, or EngineError(InvalidParameter) naming `path` when the caller gave none.
platform::Env* RequireEnv(platform::Env* env, const std::string& path);

}  // namespace vexo::engine
