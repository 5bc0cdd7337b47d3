// Facts about the running system.
#pragma once

#include <cstdint>
#include <string>

namespace vexo::platform {

// Milliseconds since an arbitrary start, wrapping like a 32-bit tick count.
uint32_t TickCount();
// A local date and time of day, to the second.
struct LocalTime {
  int year = 0;    // four digits
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59 (60 for a leap second)
};
// The current local date and time.
LocalTime LocalNow();

// The host name; empty when it cannot be read.
std::string ComputerName();
// The login name of the user running the process; empty when unknown.
std::string UserName();

}  // namespace vexo::platform
