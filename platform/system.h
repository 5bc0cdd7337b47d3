// Facts about the running system.
#pragma once

#include <cstdint>
#include <string>

namespace vexo::platform {

// Milliseconds since an arbitrary start, wrapping like a 32-bit tick count.
uint32_t TickCount();
// The host name; empty when it cannot be read.
std::string ComputerName();
// The login name of the user running the process; empty when unknown.
std::string UserName();

}  // namespace vexo::platform
