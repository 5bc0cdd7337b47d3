#include "engine/table/repair.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <set>

#include "engine/files/file_io.h"
#include "engine/files/storage.h"
#include "engine/files/table_files.h"
#include "engine/format/crypt.h"
#include "engine/format/db_file.h"
#include "engine/format/field_codec.h"
#include "engine/format/index_file.h"
#include "engine/format/status.h"
#include "engine/index/build.h"
#include "engine/index/image.h"
#include "engine/index/index.h"
#include "engine/index/key_order.h"
#include "platform/commit.h"

namespace vexo::engine {

namespace {

constexpr int kMaxKeptNames = 99;

// "T.damaged.DB", then "T.damaged2.DB", ...: beside the table, its
// extension kept so that its letter case stays the table's.
std::string KeptName(const std::string& db_path, int n) {
  const size_t dot = db_path.find_last_of('.');
  const size_t name_start = db_path.size() - platform::HostFileNameOf(db_path).size();
  const bool has_ext = dot != std::string::npos && dot >= name_start;
  const std::string stem = has_ext ? db_path.substr(0, dot) : db_path;
  const std::string ext = has_ext ? db_path.substr(dot) : std::string();
  return stem + ".damaged" + (n > 1 ? std::to_string(n) : std::string()) + ext;
}

// Gives the damaged file a second name that no file had: a link fails on a
// name that is taken, so nothing is ever overwritten.
std::string KeepDamaged(platform::Env* env, const std::string& db_path) {
  for (int n = 1; n <= kMaxKeptNames; ++n) {
    const std::string name = KeptName(db_path, n);
    if (env->Link(db_path, name)) return name;
    if (!env->Exists(name)) {
      throw EngineError(Status::Io, db_path,
                        "the damaged table cannot be kept as " + name +
                            " (the file system gives it no second name); nothing was changed");
    }
  }
  throw EngineError(Status::Io, db_path,
                    "the names for keeping the damaged table (" + KeptName(db_path, 1) + " to " +
                        KeptName(db_path, kMaxKeptNames) + ") are all taken; nothing was changed");
}

// The highest autoincrement value among the records, so that none is given
// out twice after records the header had lost come back.
uint32_t HighestAutoInc(const TableInfo& info, const std::string& records, uint32_t from) {
  uint32_t high = from;
  size_t offset = 0;
  for (const FieldDef& f : info.fields) {
    if (f.type == FieldType::AutoInc) {
      for (size_t at = 0; at + info.record_size <= records.size(); at += info.record_size) {
        const Value v = DecodeField(f, records.data() + at + offset);
        if (v.kind == Value::Kind::Int && v.i > static_cast<int64_t>(high) && v.i <= 0x7FFFFFFF) {
          high = static_cast<uint32_t>(v.i);
        }
      }
    }
    offset += RecordBytes(f);
  }
  return high;
}

// Every index file beside the table, in the order FindIndexFiles gives.
std::vector<std::string> IndexFilesOf(const IndexFileSet& set) {
  std::vector<std::string> out;
  if (!set.primary.empty()) out.push_back(set.primary);
  for (const auto& s : set.secondary) {
    out.push_back(s.x);
    if (!s.y.empty()) out.push_back(s.y);
  }
  out.insert(out.end(), set.stray_y.begin(), set.stray_y.end());
  return out;
}

// The damaged table read whole, after the checks that it may be repaired.
DbHeader ReadForRepair(platform::Env* env, const std::string& db_path, const RepairOptions& options,
                       std::string* bytes) {
  *bytes = ReadWholeFile(env, db_path);
  DbHeader header = ParseDbHeader(*bytes, db_path);
  const TableInfo& info = header.info;
  if (info.file_type != px::kKeyedTable && info.file_type != px::kUnkeyedTable) {
    throw EngineError(Status::InvalidParameter, db_path,
                      "the file is a secondary index (file type " + std::to_string(info.file_type) +
                          "); it is rebuilt with its table's indexes, not repaired");
  }
  if (header.key != 0 && !options.ignore_password) {
    if (options.password.empty()) {
      throw EngineError(Status::BadPassword, db_path, "the table is encrypted and no password was given");
    }
    if (PasswordKey(options.password) != header.key) {
      throw EngineError(Status::BadPassword, db_path, "the table is encrypted and the password given is wrong");
    }
  }
  return header;
}

// What the chain and a scan of every block find: the report's fault and
// blocks, and the records of every data block.
DbScan Survey(const std::string& bytes, const DbHeader& header, const std::string& db_path, RepairReport* report) {
  report->table = db_path;
  report->header_records = header.info.record_count;
  try {
    report->fault = ReadDbBlocks(bytes, header, header.key, db_path, ChainCount::Report).disagreement;
  } catch (const EngineError& e) {
    report->fault = e.detail();
  }
  DbScan scan = ScanDbBlocks(bytes, header, header.key);
  for (const ScannedBlock& b : scan.blocks) {
    switch (b.state) {
      case ScannedBlock::State::Data:
        report->data_blocks.push_back(b.number);
        if (!b.in_chain) report->unchained_blocks.push_back(b.number);
        break;
      case ScannedBlock::State::Free:
        ++report->free_blocks;
        break;
      case ScannedBlock::State::Damaged:
        report->damaged_blocks.emplace_back(b.number, b.why);
        break;
    }
  }
  report->recovered_records = static_cast<uint32_t>(scan.records.size() / header.info.record_size);
  return scan;
}

// The records in file order, or in key order when the key holds; a key the
// records break is dropped from `raw`, the header of the new file.
std::string OrderRecords(const Options& options, const DbScan& scan, const DbHeader& header, const std::string& db_path,
                         std::string* raw, RepairReport* report) {
  const TableInfo& info = header.info;
  const size_t rs = info.record_size;
  std::string records = scan.records;
  const int nk = info.file_type == px::kKeyedTable ? info.key_field_count : 0;
  if (nk == 0) return records;
  std::vector<const char*> recs(report->recovered_records);
  for (size_t i = 0; i < recs.size(); ++i) recs[i] = scan.records.data() + i * rs;
  try {
    const std::vector<uint32_t> order = KeyOrder(options, info, nk, recs, db_path);
    records.clear();
    for (uint32_t i : order) records.append(recs[i], rs);
    report->keyed = true;
  } catch (const EngineError& e) {
    if (e.status() != Status::KeyViolation) throw;
    // The records matter more than the key: they are all kept, and the
    // key is for whoever looks after the data to add again.
    std::string fields;
    for (int i = 0; i < nk; ++i) fields += (i ? ";" : "") + info.fields[i].name;
    report->key_dropped = "the key (" + fields + ") is not unique among the recovered records: " + e.detail();
    HeaderFields unkeyed = DecodeHeaderFields(*raw);
    unkeyed.file_type = px::kUnkeyedTable;
    unkeyed.key_fields = 0;
    EncodeHeaderFields(unkeyed, raw);
  }
  return records;
}

// The new .DB: `raw` with the counts of `records` laid out from block 1.
std::string NewImage(std::string raw, const std::string& records, const DbHeader& header,
                     const std::string& db_path, uint32_t count) {
  const TableInfo& info = header.info;
  const size_t rs = info.record_size;
  const std::vector<uint16_t> block_counts = FullBlockCounts(count, (header.block_size - kBlockHeader) / rs, db_path);
  const size_t blocks = block_counts.size();
  DbBlockCounts counts;
  counts.records = count;
  counts.blocks_in_use = counts.file_blocks = counts.last_block = static_cast<uint16_t>(blocks);
  counts.first_block = blocks ? 1 : 0;
  SetDbBlockCounts(&raw, counts);
  HeaderFields fields = DecodeHeaderFields(raw);
  fields.auto_increment = HighestAutoInc(info, records, info.auto_increment);
  EncodeHeaderFields(fields, &raw);
  AppendChainBlocks(&raw, records, rs, header.block_size, block_counts, header.key);
  return raw;
}

// Index files: made anew for the new image where they can be, removed
// where they cannot (they would point at records that moved).
FileContents RebuildIndexFiles(const Options& options, const std::string& db_path, const std::string& image,
                               const IndexFileSet& set, int level, RepairReport* report) {
  FileContents companions;
  // A secondary index whose file cannot be read or whose unique key the
  // recovered records break is left out, not the repair.
  auto rebuild = [&] {
    try {
      companions = IndexFilesForImage(db_path, image, options);
      return true;
    } catch (const EngineError& e) {
      if (e.status() != Status::Corrupt && e.status() != Status::KeyViolation) throw;
      report->removed_why = "secondary indexes were not rebuilt: " + std::string(e.what());
      return false;
    }
  };
  if (report->keyed) {
    if (!rebuild()) {
      const std::string px_path = set.primary.empty() ? TableFiles(db_path).PathFor("PX") : set.primary;
      companions = {{px_path, PrimaryIndexFile(TableImage(db_path, image))}};
    }
  } else if (!report->key_dropped.empty()) {
    if (!set.secondary.empty()) report->removed_why = "secondary indexes point at records by key, which is gone";
  } else {
    rebuild();
  }
  if (level < 4 && !set.secondary.empty() && report->removed_why.empty()) {
    report->removed_why = "a level 3 table's secondary indexes are not rebuilt";
  }
  std::set<std::string> written;
  for (const auto& [path, data] : companions) {
    written.insert(path);
    report->rebuilt.push_back(path);
  }
  for (const std::string& path : IndexFilesOf(set)) {
    if (!written.count(path)) report->removed.push_back(path);
  }
  return companions;
}

// Keeps the damaged file under a second name, then writes the new one with
// its index files; on failure the second name goes again.
void CommitRepair(platform::Env* env, const std::string& db_path, std::string image, FileContents companions,
                  RepairReport* report) {
  report->kept_as = KeepDamaged(env, db_path);
  try {
    platform::FileGroup group(env);
    group.NewFilesLike(db_path);
    group.Put(db_path, std::move(image));
    for (auto& [path, data] : companions) group.Put(path, std::move(data));
    for (const std::string& path : report->removed) group.Remove(path);
    group.LockFirst(platform::FileLock::Mode::Exclusive);
    CommitGroup(group);
  } catch (...) {
    // The table is as it was: its second name goes.
    try {
      env->Remove(report->kept_as);
    } catch (const platform::IoError&) {
    }
    report->kept_as.clear();
    throw;
  }
}

}  // namespace

RepairReport RepairTable(const std::string& db_path, const RepairOptions& options) {
  return WithIoErrors([&] {
    platform::Env* env = RequireEnv(options.engine.env, db_path);
    if (!env->Exists(db_path)) {
      throw EngineError(Status::NotFound, db_path, "the table does not exist");
    }
    auto lock = LockTableFile(env, db_path, platform::FileLock::Mode::Exclusive);
    std::string bytes;
    const DbHeader header = ReadForRepair(env, db_path, options, &bytes);
    RepairReport report;
    const DbScan scan = Survey(bytes, header, db_path, &report);
    if (report.fault.empty() && report.unchained_blocks.empty()) {
      report.sound = true;
      return report;
    }
    if (report.fault.empty()) report.fault = "the block chain holds what the header counts, but not every data block";
    std::string raw = header.raw;
    const std::string records = OrderRecords(options.engine, scan, header, db_path, &raw, &report);
    std::string image = NewImage(std::move(raw), records, header, db_path, report.recovered_records);
    FileContents companions =
        RebuildIndexFiles(options.engine, db_path, image, FindIndexFiles(db_path, env), header.info.level, &report);
    CommitRepair(env, db_path, std::move(image), std::move(companions), &report);
    return report;
  });
}

}  // namespace vexo::engine
