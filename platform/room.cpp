#include "platform/room.h"

#include <cstdio>

namespace vexo::platform {

std::string Megabytes(uint64_t bytes, bool round_up) {
  // Tenths of a megabyte (1,048,576 bytes).
  const uint64_t tenth = (uint64_t{1} << 20) / 10;
  const uint64_t tenths = round_up ? (bytes + tenth - 1) / tenth : bytes / tenth;
  char text[48];
  std::snprintf(text, sizeof text, "%llu.%llu MB", static_cast<unsigned long long>(tenths / 10),
                static_cast<unsigned long long>(tenths % 10));
  return text;
}

}  // namespace vexo::platform
