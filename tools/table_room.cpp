#include "tools/table_room.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <vector>

#include "engine/files/table_files.h"
#include "platform/env.h"
#include "platform/room.h"

namespace vexo::tools {

namespace {

uint64_t SizeOf(platform::Env* env, const std::string& path) {
  try {
    return env->OpenForRead(path)->Size();
  } catch (const std::exception&) {
    return 0;  // a file that is not there takes no room
  }
}

}  // namespace

uint64_t RoomForRewrite(const std::string& db_path, double db_growth, int memo_copies) {
  platform::Env* env = platform::Env::Default();
  double bytes = static_cast<double>(SizeOf(env, db_path)) * (db_growth > 1.0 ? db_growth : 1.0);
  for (const std::string& f : engine::FindCompanionFiles(db_path, env)) bytes += static_cast<double>(SizeOf(env, f));
  bytes += static_cast<double>(SizeOf(env, engine::FindMemoFile(db_path, env))) * (memo_copies > 1 ? memo_copies : 1);
  return platform::WithRoomMargin(static_cast<uint64_t>(std::ceil(bytes)));
}

int CheckRoomForRewrite(const std::string& db_path, double db_growth, int memo_copies) {
  const std::string dir = platform::HostDirOf(db_path);
  uint64_t needed = 0;
  uint64_t free = 0;
  try {
    needed = RoomForRewrite(db_path, db_growth, memo_copies);
    free = platform::Env::Default()->FreeBytes(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexo-table: %s: cannot tell the room free for the rewrite: %s\n", dir.c_str(), e.what());
    return 1;
  }
  if (free >= needed) return 0;
  std::fprintf(stderr,
               "vexo-table: not enough room in %s to write %s anew: %s needed, %s free; nothing was changed\n",
               dir.c_str(), platform::HostFileNameOf(db_path).c_str(), platform::Megabytes(needed, true).c_str(),
               platform::Megabytes(free, false).c_str());
  return 1;
}

}  // namespace vexo::tools
