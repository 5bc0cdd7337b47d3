// Room on a file system: what a write needs with its margin, and how the
// sizes are shown to a user.
#pragma once

#include <cstdint>
#include <string>

namespace vexo::platform {

// What a write of `bytes` takes with its margin: a twentieth more for the
// file system's own blocks and the sort's work files, and 4 MiB for the
// small ones, whose overheads are not in proportion.
inline uint64_t WithRoomMargin(uint64_t bytes) { return bytes + (bytes + 19) / 20 + (uint64_t{4} << 20); }

// Bytes as megabytes with one decimal ("12.4 MB"), rounded up or down: a
// room needed is shown rounded up and a room free rounded down, so that
// the two never read alike when one falls short.
std::string Megabytes(uint64_t bytes, bool round_up);

}  // namespace vexo::platform
