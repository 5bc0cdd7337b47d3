// The product's version, set once in the top CMakeLists.txt (project VERSION).
#pragma once

namespace vexo::platform {
inline constexpr const char* kVersion = VEXO_VERSION;
}  // namespace vexo::platform
