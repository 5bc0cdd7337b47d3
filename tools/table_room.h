// Whether a table's file system has room for the table written anew: the
// rewrite puts a new copy of every file beside the old ones before any is
// renamed over, so for a moment both are on the disk.
#pragma once

#include <cstdint>
#include <string>

namespace vexo::tools {

// The room needed for writing the table at `db_path` anew: its .DB (grown
// by `db_growth`, the new record size over the old, when above 1), its .MB,
// its index and check files, with a margin for the sort's runs and the
// file system's own blocks. `memo_copies` new memo files are counted: a
// repair gives the tables it sets records apart in a copy of the .MB each.
uint64_t RoomForRewrite(const std::string& db_path, double db_growth = 1.0, int memo_copies = 1);

// Checks that room before anything changes. Returns 0, or 1 with the
// directory, the room needed and the room free, in megabytes, on
// standard error.
int CheckRoomForRewrite(const std::string& db_path, double db_growth = 1.0, int memo_copies = 1);

}  // namespace vexo::tools
