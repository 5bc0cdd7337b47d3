// vexo-table's pack command:
//
//   vexo-table pack [--password P | --password-file F] FILE
//       writes the table anew without the room its deleted records held
#include "tools/vexo_table_pack.h"

#include <getopt.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "engine/files/table_files.h"
#include "engine/format/status.h"
#include "engine/table/table.h"
#include "tools/table_password.h"
#include "tools/table_room.h"

namespace {

using vexo::engine::EngineError;

using vexo::tools::kFailed;
using vexo::tools::kOk;
using vexo::tools::kUsage;

void PackUsage(FILE* out) {
  std::fputs(
      "Usage: vexo-table pack [OPTIONS] FILE\n"
      "Packs a Paradox table (.DB): its records, in their order, are written anew\n"
      "from the first block on with no free or part-empty blocks, the memo file\n"
      "(.MB) anew with only the blobs the records point at, and every index file\n"
      "rebuilt; all files change together or not at all. The structure, the\n"
      "encryption and the records stay as they were.\n"
      "The new files are written beside the old ones first: unless the table's file\n"
      "system has room for all of them (with 5% and 4 MB to spare), nothing is done\n"
      "and the message names the directory, the room needed and the room free.\n"
      "\n"
      "Options:\n"
      PASSWORD_OPTIONS_HELP
      "\n"
      "Exit status: 0 when the table was packed, 1 when it was not (the cause goes\n"
      "to standard error; nothing was changed), 2 on a usage error.\n",
      out);
}

uint64_t SizeOf(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

// The blocks a .DB file of this table holds behind its header.
uint64_t Blocks(uint64_t size, const vexo::engine::TableInfo& info) {
  const uint64_t block = static_cast<uint64_t>(info.block_size_kb) * 1024;
  return size <= info.header_size ? 0 : (size - info.header_size) / block;
}

}  // namespace

int RunPack(int argc, char** argv) {
  vexo::engine::OpenOptions options;
  options.lock_mode = vexo::platform::FileLock::Mode::Exclusive;
  std::string path;
  if (const int rc = vexo::tools::ParseTableCommand(argc, argv, PackUsage, &path, &options.password); rc >= 0) {
    return rc;
  }
  uint64_t db_before = 0, mb_before = 0, db_after = 0, mb_after = 0;
  std::string mb;
  uint32_t records = 0;
  vexo::engine::TableInfo info;
  try {
    auto table = vexo::tools::OpenAskingForPassword(path, options);
    info = table->info();
    bool blobs = false;
    for (const auto& f : info.fields) blobs = blobs || vexo::engine::IsBlob(f.type);
    if (blobs) mb = vexo::engine::FindMemoFile(path, vexo::platform::Env::Default());
    db_before = SizeOf(path);
    if (!mb.empty()) mb_before = SizeOf(mb);
    // Held exclusively, the files cannot grow before the check is acted on.
    if (vexo::tools::CheckRoomForRewrite(path) != kOk) return kFailed;
    table->Pack();
    records = table->RecordCount();
    table->Close();
    db_after = SizeOf(path);
    if (!mb.empty()) mb_after = SizeOf(mb);
  } catch (const EngineError& e) {
    std::fprintf(stderr, "vexo-table: %s\n", e.what());
    return kFailed;
  } catch (const vexo::tools::PasswordFileError& e) {
    std::fprintf(stderr, "vexo-table: %s\n", e.what());
    return kFailed;
  }
  std::printf("%s: packed\n", path.c_str());
  std::printf("records: %u\n", records);
  std::printf("blocks: %llu before, %llu after\n", static_cast<unsigned long long>(Blocks(db_before, info)),
              static_cast<unsigned long long>(Blocks(db_after, info)));
  if (!mb.empty()) {
    std::printf("memo file: %llu bytes before, %llu after\n", static_cast<unsigned long long>(mb_before),
                static_cast<unsigned long long>(mb_after));
  }
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "vexo-table: the table was packed, but the report could not be written\n");
    return kFailed;
  }
  return kOk;
}
