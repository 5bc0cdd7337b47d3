// vexo-table's repair command:
//
//   vexo-table repair [--password P | --password-file F] FILE
//       recovers every intact data block of a damaged table into a new
//       table beside it, keeps the damaged file under another name and
//       says what was recovered and what was lost
#include "tools/vexo_table_repair.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/format/status.h"
#include "engine/table/repair.h"
#include "tools/table_command.h"
#include "tools/engine_options.h"

namespace {

using vexo::engine::RepairReport;

using vexo::tools::kOk;

void RepairUsage(FILE* out) {
  std::fputs(
      "Usage: vexo-table repair [OPTIONS] FILE\n"
      "Recovers a Paradox table (.DB) whose header and block chain no longer reach\n"
      "all of its records: every intact data block of the file, in file order, goes\n"
      "into a new table of the same structure (a keyed table in key order, with its\n"
      "indexes rebuilt). The damaged file is kept as NAME.damaged.DB (NAME.damaged2.DB,\n"
      "... when taken); the memo file stays as it is. A report of the blocks and\n"
      "records recovered and lost goes to standard output.\n"
      "\n"
      "When two recovered records share the primary key, every record is kept and\n"
      "the table is written unkeyed, its index files removed; the report names the\n"
      "key, to be added again (add-index --primary) once the duplicates are resolved.\n"
      "\n"
      "Options:\n"
      PASSWORD_OPTIONS_HELP
      "\n"
      "Exit status: 0 when a table was recovered (or needed nothing), 1 when it was\n"
      "not (the cause goes to standard error; nothing was changed), 2 on a usage\n"
      "error.\n",
      out);
}

std::string BlockList(const std::vector<uint16_t>& blocks) {
  std::string out;
  for (size_t i = 0; i < blocks.size(); ++i) out += (i ? ", " : "") + std::to_string(blocks[i]);
  return out;
}

std::string Count(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void PrintReport(const RepairReport& r) {
  if (r.sound) {
    std::printf("%s: sound (%s, every data block in the chain); nothing to repair\n", r.table.c_str(),
                Count(r.recovered_records, "record", "records").c_str());
    return;
  }
  std::printf("%s: %s\n", r.table.c_str(), r.fault.c_str());
  std::string blocks = Count(r.data_blocks.size(), "block", "blocks");
  if (!r.data_blocks.empty()) blocks += " (" + BlockList(r.data_blocks) + ")";
  std::printf("recovered: %s from %s\n", Count(r.recovered_records, "record", "records").c_str(), blocks.c_str());
  if (!r.unchained_blocks.empty()) {
    std::printf("  the chain did not reach %s: %s\n", r.unchained_blocks.size() == 1 ? "block" : "blocks",
                BlockList(r.unchained_blocks).c_str());
  }
  if (r.free_blocks > 0) std::printf("free blocks passed over: %zu\n", r.free_blocks);
  if (r.damaged_blocks.empty()) {
    std::printf("lost blocks: none\n");
  } else {
    std::printf("lost blocks: %zu\n", r.damaged_blocks.size());
    for (const auto& [number, why] : r.damaged_blocks) std::printf("  block %u: %s\n", number, why.c_str());
  }
  if (r.recovered_records < r.header_records) {
    std::printf("lost records: %u (the header counted %u)\n", r.header_records - r.recovered_records,
                r.header_records);
  } else {
    std::printf("lost records: none (the header counted %u)\n", r.header_records);
  }
  if (r.keyed) std::printf("key: kept, records in key order\n");
  if (!r.key_dropped.empty()) std::printf("key: dropped, the table is written unkeyed: %s\n", r.key_dropped.c_str());
  for (const auto& f : r.rebuilt) std::printf("rebuilt: %s\n", f.c_str());
  for (const auto& f : r.removed) std::printf("removed: %s\n", f.c_str());
  if (!r.removed_why.empty()) std::printf("  (%s)\n", r.removed_why.c_str());
  std::printf("damaged file kept as: %s\n", r.kept_as.c_str());
}

}  // namespace

namespace {

class RepairCommand : public vexo::tools::TableCommand {
 public:
  void Usage(FILE* out) const override { RepairUsage(out); }
  int Run(vexo::tools::CommandLine& line) override {
    vexo::engine::RepairOptions options = vexo::tools::Repairing();
    options.password = line.open.password;
    const RepairReport report = vexo::engine::RepairTable(line.path, options);
    if (!report.sound) line.changed = "repaired";
    PrintReport(report);
    return kOk;
  }
};

}  // namespace

std::unique_ptr<vexo::tools::TableCommand> vexo::tools::MakeRepairCommand() { return std::make_unique<RepairCommand>(); }
