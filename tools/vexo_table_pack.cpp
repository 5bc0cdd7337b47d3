// vexo-table's pack command:
//
//   vexo-table pack [--password P | --password-file F] FILE
//       writes the table anew without the room its deleted records held
#include "tools/vexo_table_pack.h"

#include <cstdio>
#include <memory>
#include <string>

#include "engine/files/table_files.h"
#include "engine/format/status.h"
#include "engine/table/table.h"
#include "platform/env.h"
#include "platform/error.h"
#include "tools/table_command.h"
#include "tools/table_room.h"

namespace {

using vexo::tools::kFailed;
using vexo::tools::kOk;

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

// The size serves only the printed figures, so a file that cannot be examined counts as 0 bytes
// and does not make the command fail. Links are followed to measure the file itself, not the link.
uint64_t SizeOf(const std::string& path) {
  try {
    return vexo::platform::Env::Default()->Info(path, /*follow_links=*/true).size;
  } catch (const vexo::platform::IoError&) {
    return 0;
  }
}

// The blocks a .DB file of this table holds behind its header.
uint64_t Blocks(uint64_t size, const vexo::engine::TableInfo& info) {
  // Widened before multiplying, so the product is computed in 64 bits. With 4 KB blocks and a
  // 2048-byte header, a file of 43008 bytes gives 40960 / 4096 = 10 blocks; a part block at the
  // end is dropped. The comparison below keeps the unsigned subtraction from wrapping when the
  // file is no longer than its header.
  const uint64_t block = static_cast<uint64_t>(info.block_size_kb) * 1024;
  return size <= info.header_size ? 0 : (size - info.header_size) / block;
}

}  // namespace

namespace {

// Measures the files, packs, then measures again, so that the report can set the old sizes against
// the new ones.
class PackCommand : public vexo::tools::TableCommand {
 public:
  void Usage(FILE* out) const override { PackUsage(out); }
  int Run(vexo::tools::CommandLine& line) override {
    line.open.lock_mode = vexo::platform::FileLock::Mode::Exclusive;
    const std::string& path = line.path;
    auto table = line.Open();
    // Taken as a copy because the block counts are worked out from it after the table is closed.
    const vexo::engine::TableInfo info = table->info();
    bool blobs = false;
    for (const auto& f : info.fields) blobs = blobs || vexo::engine::IsBlob(f.type);
    // The memo file is looked for only when a field is of a blob type. An empty name stands for no
    // memo file and leaves its line out of the report.
    const std::string mb = blobs ? vexo::engine::FindMemoFile(path, vexo::platform::Env::Default()) : "";
    const uint64_t db_before = SizeOf(path);
    const uint64_t mb_before = mb.empty() ? 0 : SizeOf(mb);
    // Held exclusively, the files cannot grow before the check is acted on.
    if (vexo::tools::CheckRoomForRewrite(path) != kOk) return kFailed;
    table->Pack();
    // Read while the table is still open; the sizes below are taken by path and can wait until
    // after Close.
    const uint32_t records = table->RecordCount();
    table->Close();
    // Reached only when Pack and Close have both returned without an exception.
    line.changed = "packed";
    const uint64_t db_after = SizeOf(path);
    const uint64_t mb_after = mb.empty() ? 0 : SizeOf(mb);
    std::printf("%s: packed\n", path.c_str());
    std::printf("records: %u\n", records);
    // The casts match %llu on platforms where uint64_t is a different type from unsigned long
    // long. Both counts use the header and block size read before the pack.
    std::printf("blocks: %llu before, %llu after\n", static_cast<unsigned long long>(Blocks(db_before, info)),
                static_cast<unsigned long long>(Blocks(db_after, info)));
    if (!mb.empty()) {
      std::printf("memo file: %llu bytes before, %llu after\n", static_cast<unsigned long long>(mb_before),
                  static_cast<unsigned long long>(mb_after));
    }
    return kOk;
  }
};

}  // namespace

std::unique_ptr<vexo::tools::TableCommand> vexo::tools::MakePackCommand() { return std::make_unique<PackCommand>(); }
