// vexo-table's repair command:
//
//   vexo-table repair [--password P | --password-file F] [--structure-from SOUND.DB] FILE
//       mends what verify finds wrong with a table: the records the damage
//       left whole into a new table of the same structure (or of a sound
//       copy's, when the header is beyond reading), repeated keys set apart,
//       the damaged files kept under other names
#include "tools/vexo_table_repair.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/format/status.h"
#include "engine/table/repair.h"
#include "platform/file_names.h"
#include "tools/table_command.h"
#include "tools/engine_options.h"
#include "tools/table_room.h"

namespace {

using vexo::engine::RepairReport;
using vexo::platform::DamagedCopyPath;
using vexo::platform::KeyViolationPath;
using vexo::platform::ProblemsPath;

using vexo::tools::kFailed;
using vexo::tools::kOk;
using vexo::tools::kUsage;

void RepairUsage(FILE* out) {
  std::fputs(
      "Usage: vexo-table repair [OPTIONS] FILE\n"
      "Mends what verify finds wrong with a Paradox table (.DB) and its files. The\n"
      "records the damage left whole (the chain's blocks when the chain reads\n"
      "soundly, else every intact data block in file order; never-written blocks\n"
      "and the all-zero records of a torn block of a keyed table are not taken) go\n"
      "into a new table of the same structure with the header's counts written\n"
      "right (a keyed table in key order, its key kept and its indexes rebuilt).\n",
      out);
  std::fprintf(out,
               "A record that repeats a key already taken goes to %s beside it\n"
               "(the same fields, unkeyed), and one holding a value no reader can take to\n"
               "%s likewise. A memo whose data the .MB no longer gives keeps\n"
               "the part the record holds (any other blob is left blank), each named in the\n"
               "report. The damaged .DB, .MB and index files are kept as\n"
               "%s, %s, %s, ... (%s\n"
               "when taken). A report of what was found, taken and left out goes to\n"
               "standard output.\n",
               KeyViolationPath("NAME.DB", 1).c_str(), ProblemsPath("NAME.DB", 1).c_str(),
               DamagedCopyPath("NAME.DB", 1).c_str(),
               DamagedCopyPath("NAME.MB", 1).c_str(), DamagedCopyPath("NAME.PX", 1).c_str(),
               DamagedCopyPath("NAME.*", 2).c_str());
  std::fputs(
      "\n"
      "Options:\n"
      "      --structure-from SOUND.DB\n"
      "                         take the fields, key, block size, code page, sort\n"
      "                         order and encryption from a sound copy of the table\n"
      "                         (the backup's) in place of the damaged header; the\n"
      "                         table's blocks must fit it (the file past the header\n"
      "                         whole blocks, each block whole records), else\n"
      "                         nothing is changed\n"
      PASSWORD_OPTIONS_HELP
      "\n"
      "Exit status: 0 when the table was mended (or needed nothing), 1 when it was\n"
      "not (the cause goes to standard error; nothing was changed) or when verify\n"
      "still finds something the repair could not mend (each named on a \"beyond\n"
      "repair:\" line), 2 on a usage error.\n",
      out);
}

// Block numbers as runs ("1-150, 152"): a large table's list stays one
// short line.
std::string BlockList(const std::vector<uint16_t>& blocks) {
  std::string out;
  for (size_t i = 0; i < blocks.size();) {
    size_t j = i;
    while (j + 1 < blocks.size() && blocks[j + 1] == blocks[j] + 1) ++j;
    if (!out.empty()) out += ", ";
    out += std::to_string(blocks[i]);
    if (j > i) out += (j == i + 1 ? ", " : "-") + std::to_string(blocks[j]);
    i = j + 1;
  }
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
  if (!r.fault.empty()) std::printf("%s: %s\n", r.table.c_str(), r.fault.c_str());
  for (const auto& f : r.found) std::printf("found: %s\n", f.c_str());
  std::string blocks = Count(r.data_blocks.size(), "block", "blocks");
  if (!r.data_blocks.empty()) blocks += " (" + BlockList(r.data_blocks) + ")";
  std::printf("recovered: %s from %s\n", Count(r.recovered_records, "record", "records").c_str(), blocks.c_str());
  if (!r.unchained_blocks.empty()) {
    std::printf("  the chain did not reach %s: %s\n", r.unchained_blocks.size() == 1 ? "block" : "blocks",
                BlockList(r.unchained_blocks).c_str());
  }
  if (!r.free_blocks.empty()) {
    std::printf("free blocks passed over: %zu (%s; what they hold was deleted or never written)\n",
                r.free_blocks.size(), BlockList(r.free_blocks).c_str());
  }
  if (r.damaged_blocks.empty()) {
    std::printf("lost blocks: none\n");
  } else {
    std::printf("lost blocks: %zu\n", r.damaged_blocks.size());
    for (const auto& [number, why] : r.damaged_blocks) std::printf("  block %u: %s\n", number, why.c_str());
  }
  for (const auto& [number, n] : r.zero_records) {
    std::printf("  block %u: %s of all zero bytes at its end not taken (the part a torn write left unwritten)\n",
                number, Count(n, "record", "records").c_str());
  }
  if (r.recovered_records < r.header_records) {
    std::printf("lost records: %u (the header counted %u)\n", r.header_records - r.recovered_records,
                r.header_records);
  } else {
    std::printf("lost records: none (the header counted %u)\n", r.header_records);
  }
  if (r.keyed) std::printf("key: kept, records in key order\n");
  std::printf("repaired table: %s (%s)\n", r.table.c_str(), Count(r.table_records, "record", "records").c_str());
  if (!r.key_violation_table.empty()) {
    std::printf("key violations: %s a key, set apart in %s\n",
                Count(r.key_violations, "record that repeats", "records that repeat").c_str(),
                r.key_violation_table.c_str());
  }
  if (!r.problem_table.empty()) {
    std::printf("problems: %s holding a value no reader can take, set apart in %s\n",
                Count(r.problem_records, "record", "records").c_str(), r.problem_table.c_str());
    for (const auto& p : r.problems) {
      std::printf("  block %u, record %u, field \"%s\": %s\n", p.block, p.record, p.field.c_str(), p.why.c_str());
    }
  }
  for (const auto& b : r.lost_blobs) {
    std::string key = b.key.empty() ? std::string() : " (key " + b.key + ")";
    std::printf("blob not readable: %s record %u%s, field \"%s\": %s; ", b.table.c_str(), b.record, key.c_str(),
                b.field.c_str(), b.why.c_str());
    if (b.kept > 0) {
      std::printf("kept the first %s, which the record holds\n", Count(b.kept, "byte", "bytes").c_str());
    } else {
      std::printf("left blank\n");
    }
  }
  if (!r.fresh_memo_file.empty()) {
    std::printf("memo file written anew, empty: %s (its header could not be read)\n", r.fresh_memo_file.c_str());
  }
  for (const auto& f : r.rebuilt) std::printf("rebuilt: %s\n", f.c_str());
  for (const auto& f : r.removed) std::printf("removed: %s\n", f.c_str());
  if (!r.removed_why.empty()) std::printf("  (%s)\n", r.removed_why.c_str());
  std::printf("damaged file kept as: %s\n", r.kept_as.c_str());
  for (const auto& f : r.kept_too) std::printf("  and: %s\n", f.c_str());
  for (const auto& f : r.unmended) std::printf("beyond repair: %s\n", f.c_str());
}

}  // namespace

namespace {

class RepairCommand : public vexo::tools::TableCommand {
 public:
  void Usage(FILE* out) const override { RepairUsage(out); }
  std::vector<option> LongOptions() const override {
    return {{"structure-from", required_argument, nullptr, kStructureFrom}};
  }
  int TakeOption(int option, const char* value) override {
    if (option != kStructureFrom) return kUsage;
    structure_from_ = value;
    return kOk;
  }
  int Run(vexo::tools::CommandLine& line) override {
    vexo::engine::RepairOptions options = vexo::tools::Repairing();
    options.password = line.open.password;
    options.structure_from = structure_from_;
    // The new table, its index files and the two tables of records set apart
    // beside it, which share its records and each get a copy of its memo.
    if (vexo::tools::CheckRoomForRewrite(line.path, 2.0, /*memo_copies=*/3) != kOk) return kFailed;
    const RepairReport report = vexo::engine::RepairTable(line.path, options);
    if (!report.sound) line.changed = "repaired";
    PrintReport(report);
    return report.unmended.empty() ? kOk : kFailed;
  }

 private:
  enum { kStructureFrom = 256 };
  std::string structure_from_;
};

}  // namespace

std::unique_ptr<vexo::tools::TableCommand> vexo::tools::MakeRepairCommand() { return std::make_unique<RepairCommand>(); }
