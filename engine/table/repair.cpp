#include "engine/table/repair.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <set>

#include "engine/files/file_io.h"
#include "engine/files/storage.h"
#include "engine/files/table_files.h"
#include "engine/format/crypt.h"
#include "engine/format/db_file.h"
#include "engine/format/field_codec.h"
#include "engine/format/index_file.h"
#include "engine/format/memo_file.h"
#include "engine/format/status.h"
#include "engine/format/text_form.h"
#include "engine/index/build.h"
#include "engine/index/image.h"
#include "engine/index/index.h"
#include "engine/index/key_order.h"
#include "platform/commit.h"
#include "platform/file_names.h"

namespace vexo::engine {

namespace {

constexpr int kMaxKeptNames = platform::kMaxDamagedCopies;

std::string KeptName(const std::string& path, int n) { return platform::DamagedCopyPath(path, n); }

// Gives each of the damaged files (the .DB first) a second name that no file
// had, all with the same number: a link fails on a name that is taken, so
// nothing is ever overwritten.
std::vector<std::string> KeepDamaged(platform::Env* env, const std::vector<std::string>& files) {
  const std::string& db_path = files.front();
  for (int n = 1; n <= kMaxKeptNames; ++n) {
    std::vector<std::string> kept;
    bool taken = false;
    for (const std::string& f : files) {
      const std::string name = KeptName(f, n);
      if (env->Link(f, name)) {
        kept.push_back(name);
        continue;
      }
      for (const std::string& k : kept) env->Remove(k);
      if (!env->Exists(name)) {
        throw EngineError(Status::Io, f,
                          "the damaged file cannot be kept as " + name +
                              " (the file system gives it no second name); nothing was changed");
      }
      taken = true;
      break;
    }
    if (!taken) return kept;
  }
  throw EngineError(Status::Io, db_path,
                    "the names for keeping the damaged table (" + KeptName(db_path, 1) + " to " +
                        KeptName(db_path, kMaxKeptNames) + ") are all taken; nothing was changed");
}

// A name for a table of records set apart (`name_for(db_path, n)`) that
// neither it nor its .MB has.
std::string FreeSetApartName(platform::Env* env, const std::string& db_path,
                             std::string (*name_for)(const std::string&, int), const char* what) {
  for (int n = 1; n <= kMaxKeptNames; ++n) {
    const std::string name = name_for(db_path, n);
    if (!env->Exists(name) && !env->Exists(FindMemoFile(name, env))) return name;
  }
  throw EngineError(Status::Io, db_path,
                    std::string("the names for the ") + what + " table (" + name_for(db_path, 1) + " to " +
                        name_for(db_path, kMaxKeptNames) + ") are all taken; nothing was changed");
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

// The damaged file's blocks behind the header of the sound copy at
// `sound_path`, once they are seen to fit it; the counts come from the
// damaged header when the copy's header takes them, else they stay the
// copy's (the repair writes them anew from the blocks either way).
DbHeader BorrowStructure(platform::Env* env, const std::string& db_path, const std::string& sound_path,
                         std::string* bytes) {
  const std::string sound_bytes = ReadWholeFile(env, sound_path);
  DbHeader sound = ParseDbHeader(sound_bytes, sound_path);
  if (sound.info.file_type != px::kKeyedTable && sound.info.file_type != px::kUnkeyedTable) {
    throw EngineError(Status::InvalidParameter, sound_path,
                      "the file whose structure was to be taken is not a table (file type " +
                          std::to_string(sound.info.file_type) + "); nothing was changed");
  }
  const size_t hs = sound.info.header_size;
  const auto refuse = [&](const std::string& why) {
    throw EngineError(Status::InvalidParameter, db_path,
                      "its blocks do not fit the structure of " + sound_path + ": " + why + "; nothing was changed");
  };
  if (bytes->size() < hs || (bytes->size() - hs) % sound.block_size != 0) {
    refuse("the file's " + std::to_string(bytes->size()) + " bytes are not a " + std::to_string(hs) +
           "-byte header and whole blocks of " + std::to_string(sound.block_size) + " bytes");
  }
  // Sizes the damaged header still gives are the file's own: its blocks
  // were written with them (zero where the header lost them).
  const HeaderFields own = DecodeHeaderFields(*bytes);
  const auto same = [&](uint32_t own_value, uint32_t value, const std::string& what) {
    if (own_value != 0 && own_value != value) {
      refuse("its header gives " + std::to_string(own_value) + " as the " + what + ", the structure " +
             std::to_string(value));
    }
  };
  same(own.record_size, sound.info.record_size, "record size");
  same(own.block_size_kb * 1024u, static_cast<uint32_t>(sound.block_size), "block size");
  same(own.header_size, static_cast<uint32_t>(hs), "header size");
  std::string raw = sound.raw;
  DbBlockCounts counts;
  counts.records = own.record_count;
  counts.blocks_in_use = own.blocks_in_use;
  counts.file_blocks = own.file_blocks;
  counts.first_block = own.first_block;
  counts.last_block = own.last_block;
  counts.first_free_block = own.first_free_block;
  SetDbBlockCounts(&raw, counts);
  std::string image = raw + bytes->substr(hs);
  DbHeader header;
  try {
    header = ParseDbHeader(image, db_path);
  } catch (const EngineError&) {
    image = sound.raw + bytes->substr(hs);
    header = ParseDbHeader(image, db_path);
  }
  for (const ScannedBlock& b : ScanDbBlocks(image, header, header.key).blocks) {
    if (b.misfit) refuse("block " + std::to_string(b.number) + ": " + b.why);
  }
  *bytes = std::move(image);
  return header;
}

// The damaged table read whole, after the checks that it may be repaired.
DbHeader ReadForRepair(platform::Env* env, const std::string& db_path, const RepairOptions& options,
                       std::string* bytes) {
  *bytes = ReadWholeFile(env, db_path);
  DbHeader header = options.structure_from.empty() ? ParseDbHeader(*bytes, db_path)
                                                   : BorrowStructure(env, db_path, options.structure_from, bytes);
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

bool AllZero(const char* p, size_t n) {
  return std::all_of(p, p + n, [](char c) { return c == 0; });
}

// Where a record taken lay in the damaged file: its block and its place in
// it, from 1.
struct Place {
  uint16_t block;
  uint16_t record;
};

// The records the damage left whole. When the chain reads soundly, its
// blocks alone, in its order: a block outside it is free, and what it still
// holds was deleted. Otherwise every data block of the file, in file order.
// Never-written blocks give nothing, and neither do the all-zero records at
// the end of a keyed table's block, the part a torn write left unwritten.
// `places` gets where each record taken lay.
std::string TakeRecords(const std::string& bytes, const DbHeader& header, const std::string& db_path,
                        RepairReport* report, std::vector<Place>* places) {
  const size_t rs = header.info.record_size;
  std::vector<uint16_t> chain;
  try {
    const DbBlocks read = ReadDbBlocks(bytes, header, header.key, db_path, ChainCount::Report);
    report->fault = read.disagreement;
    if (read.disagreement.empty()) chain = read.chain;
  } catch (const EngineError& e) {
    report->fault = e.detail();
  }
  const DbScan scan = ScanDbBlocks(bytes, header, header.key);
  std::map<uint16_t, std::pair<const char*, size_t>> data;  // block: its records
  size_t at = 0;
  for (const ScannedBlock& b : scan.blocks) {
    switch (b.state) {
      case ScannedBlock::State::Data:
        data[b.number] = {scan.records.data() + at, b.count};
        at += b.count * rs;
        break;
      case ScannedBlock::State::Free:
        report->free_blocks.push_back(b.number);
        break;
      case ScannedBlock::State::Damaged:
      case ScannedBlock::State::Blank:
        report->damaged_blocks.emplace_back(b.number, b.why);
        break;
    }
  }
  if (chain.empty()) {
    for (const auto& [number, recs] : data) chain.push_back(number);
  } else {
    // The free blocks among the data blocks are passed over.
    const std::set<uint16_t> in_chain(chain.begin(), chain.end());
    for (const auto& [number, recs] : data) {
      if (!in_chain.count(number)) report->free_blocks.push_back(number);
    }
    std::sort(report->free_blocks.begin(), report->free_blocks.end());
  }
  const bool keyed = header.info.file_type == px::kKeyedTable && header.info.key_field_count > 0;
  std::string records;
  for (uint16_t number : chain) {
    const auto it = data.find(number);
    if (it == data.end()) continue;
    auto [recs, count] = it->second;
    size_t whole = count;
    while (keyed && whole > 0 && AllZero(recs + (whole - 1) * rs, rs)) --whole;
    if (whole < count) report->zero_records.emplace_back(number, static_cast<uint16_t>(count - whole));
    if (whole == 0) continue;
    report->data_blocks.push_back(number);
    const ScannedBlock& b = scan.blocks[number - 1];
    if (!b.in_chain) report->unchained_blocks.push_back(number);
    records.append(recs, whole * rs);
    for (size_t r = 0; r < whole; ++r) places->push_back({number, static_cast<uint16_t>(r + 1)});
  }
  report->recovered_records = static_cast<uint32_t>(records.size() / rs);
  return records;
}

// The records in key order, each key once; those that repeat a key already
// taken go to `repeats`, in the order they were taken (the first taken of a
// key stays in the table).
std::string OrderRecords(const std::string& taken, const DbHeader& header, std::string* repeats) {
  const TableInfo& info = header.info;
  const size_t rs = info.record_size;
  const int nk = info.file_type == px::kKeyedTable ? info.key_field_count : 0;
  if (nk == 0) return taken;
  const KeySpec key = PrimaryKeySpec(info, nk);
  std::vector<uint32_t> order(taken.size() / rs);
  std::iota(order.begin(), order.end(), 0u);
  const char* base = taken.data();
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return key.Compare(base + a * rs, base + b * rs) < 0; });
  std::string records;
  std::vector<uint32_t> repeated;
  const char* last = nullptr;
  for (uint32_t i : order) {
    const char* rec = base + i * rs;
    if (last && key.Compare(last, rec) == 0) {
      repeated.push_back(i);
      continue;
    }
    records.append(rec, rs);
    last = rec;
  }
  std::sort(repeated.begin(), repeated.end());
  for (uint32_t i : repeated) repeats->append(base + i * rs, rs);
  return records;
}

// The records taken whose values every reader can take; the others go to
// `problems`, in the order taken, each value named in the report.
std::string SetApartProblems(const std::string& taken, const std::vector<Place>& places, const TableInfo& info,
                             std::string* problems, RepairReport* report) {
  const size_t rs = info.record_size;
  std::string sound;
  for (size_t r = 0; r * rs < taken.size(); ++r) {
    const char* rec = taken.data() + r * rs;
    bool bad = false;
    size_t offset = 0;
    for (const FieldDef& f : info.fields) {
      const std::string why = ValueFault(f, rec + offset);
      if (!why.empty()) {
        report->problems.push_back({places[r].block, places[r].record, f.name, why});
        bad = true;
      }
      offset += RecordBytes(f);
    }
    (bad ? *problems : sound).append(rec, rs);
  }
  report->problem_records = static_cast<uint32_t>(problems->size() / rs);
  return sound;
}

// The key of a record as text, its fields joined by ", ".
std::string KeyText(const TableInfo& info, const char* rec) {
  std::string out;
  size_t offset = 0;
  for (int i = 0; i < info.key_field_count && i < static_cast<int>(info.fields.size()); ++i) {
    const FieldDef& f = info.fields[i];
    if (i > 0) out += ", ";
    out += FormatValue(f, DecodeField(f, rec + offset));
    offset += RecordBytes(f);
  }
  return out;
}

// The blobs of `records` (bound for `table`) whose data the .MB does not
// give, as the reader finds them: each record keeps what it holds itself, a
// memo's first bytes (its leader), any other blob nothing, since part of a
// picture or an OLE object is none. A missing .MB is no fault of the blobs:
// they are left to point into it, for verify to name.
void MendBlobs(std::string* records, const DbHeader& header, bool keyed, const BlobReader* blobs,
               const std::string& mb_path, const std::string& table, RepairReport* report) {
  const TableInfo& info = header.info;
  const size_t rs = info.record_size;
  std::vector<std::pair<size_t, size_t>> blob_fields;  // field, offset
  size_t offset = 0;
  for (size_t i = 0; i < info.fields.size(); ++i) {
    if (IsBlob(info.fields[i].type)) blob_fields.emplace_back(i, offset);
    offset += RecordBytes(info.fields[i]);
  }
  if (blob_fields.empty() || !blobs) return;
  for (size_t r = 0; r * rs < records->size(); ++r) {
    char* rec = records->data() + r * rs;
    for (const auto& [i, at] : blob_fields) {
      const FieldDef& f = info.fields[i];
      char* p = rec + at;
      try {
        (void)ReadBlobValue(f, p, static_cast<uint32_t>(r), blobs, table, mb_path);
        continue;
      } catch (const EngineError& e) {
        if (e.status() != Status::Corrupt) throw;
        RepairReport::LostBlob lost;
        lost.table = table;
        lost.record = static_cast<uint32_t>(r + 1);
        if (keyed) lost.key = KeyText(info, rec);
        lost.field = f.name;
        // The reader names the record and field, which the report gives.
        std::string why = e.detail();
        const std::string place = RecordFieldPlace(static_cast<uint32_t>(r), f) + ": ";
        if (why.compare(0, place.size(), place) == 0) why.erase(0, place.size());
        lost.why = e.file() + ": " + why;
        const BlobRef ref = ReadBlobRef(f, p);
        BlobRef in_record;
        if (f.type == FieldType::Memo) in_record.length = static_cast<uint32_t>(std::min<size_t>(ref.length, LeaderSize(f)));
        if (in_record.length == 0) std::memset(p, 0, f.size);
        WriteBlobRef(f, p, in_record);
        lost.kept = in_record.length;
        report->lost_blobs.push_back(std::move(lost));
      }
    }
  }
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
  try {
    companions = IndexFilesForImage(db_path, image, options);
  } catch (const EngineError& e) {
    // A secondary index whose file cannot be read or whose unique key the
    // records break is left out, not the repair.
    if (e.status() != Status::Corrupt && e.status() != Status::KeyViolation) throw;
    report->removed_why = "secondary indexes were not rebuilt: " + std::string(e.what());
    if (report->keyed) {
      const std::string px_path = set.primary.empty() ? TableFiles(db_path).PathFor("PX") : set.primary;
      companions = {{px_path, PrimaryIndexFile(TableImage(db_path, image))}};
    }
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

// Keeps the damaged files under second names, then writes the new ones as
// one group; on failure the second names go again.
void CommitRepair(platform::Env* env, const std::string& db_path, std::string image, FileContents companions,
                  const std::vector<std::string>& damaged, RepairReport* report) {
  const std::vector<std::string> kept = KeepDamaged(env, damaged);
  report->kept_as = kept.front();
  report->kept_too.assign(kept.begin() + 1, kept.end());
  try {
    platform::FileGroup group(env);
    group.NewFilesLike(db_path);
    group.Put(db_path, std::move(image));
    for (auto& [path, data] : companions) group.Put(path, std::move(data));
    for (const std::string& path : report->removed) group.Remove(path);
    group.LockFirst(platform::FileLock::Mode::Exclusive);
    CommitGroup(group);
  } catch (...) {
    // The table is as it was: the second names go.
    for (const std::string& k : kept) {
      try {
        env->Remove(k);
      } catch (const platform::IoError&) {
      }
    }
    report->kept_as.clear();
    report->kept_too.clear();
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
    report.table = db_path;
    report.header_records = header.info.record_count;
    // What the repair mends is what verify finds: nothing, and the table
    // is left as it is.
    report.found = VerifyTableFiles(db_path, options.engine);
    if (report.found.empty()) {
      report.sound = true;
      report.recovered_records = header.info.record_count;
      return report;
    }
    std::vector<Place> places;
    const std::string taken = TakeRecords(bytes, header, db_path, &report, &places);
    std::string problems;
    const std::string decodable = SetApartProblems(taken, places, header.info, &problems, &report);
    std::string repeats;
    std::string records = OrderRecords(decodable, header, &repeats);
    report.keyed = header.info.file_type == px::kKeyedTable && header.info.key_field_count > 0;
    const size_t rs = header.info.record_size;
    if (!repeats.empty()) {
      report.key_violations = static_cast<uint32_t>(repeats.size() / rs);
      report.key_violation_table = FreeSetApartName(env, db_path, platform::KeyViolationPath, "key-violation");
    }
    if (!problems.empty()) report.problem_table = FreeSetApartName(env, db_path, platform::ProblemsPath, "problems");

    // Blobs the .MB no longer gives are cut to what their records hold.
    const std::string mb = FindMemoFile(db_path, env);
    std::unique_ptr<BlobReader> blobs;
    if (env->Exists(mb)) blobs = std::make_unique<BlobReader>(env->OpenForRead(mb), mb, header.key);
    MendBlobs(&records, header, report.keyed, blobs.get(), mb, db_path, &report);
    MendBlobs(&repeats, header, report.keyed, blobs.get(), mb, report.key_violation_table, &report);
    MendBlobs(&problems, header, report.keyed, blobs.get(), mb, report.problem_table, &report);
    // A .MB whose header cannot be read gave no blob: an empty one takes its place.
    const bool fresh_memo = blobs && !blobs->header_fault().empty() &&
                            std::any_of(header.info.fields.begin(), header.info.fields.end(),
                                        [](const FieldDef& f) { return IsBlob(f.type); });
    if (fresh_memo) report.fresh_memo_file = mb;
    const auto memo_bytes = [&] { return fresh_memo ? FreshMbHeader(0, header.key) : ReadWholeFile(env, mb); };

    const uint32_t count = static_cast<uint32_t>(records.size() / rs);
    report.table_records = count;
    std::string image = NewImage(header.raw, records, header, db_path, count);
    const IndexFileSet set = FindIndexFiles(db_path, env);
    FileContents companions = RebuildIndexFiles(options.engine, db_path, image, set, header.info.level, &report);
    if (fresh_memo) companions.emplace_back(mb, memo_bytes());
    // The records set apart keep the same fields without the key, so that
    // all of them can be held; the .MB goes with them, their blobs in it.
    const auto set_apart = [&](const std::string& path, const std::string& held) {
      std::string raw = header.raw;
      HeaderFields unkeyed = DecodeHeaderFields(raw);
      unkeyed.file_type = px::kUnkeyedTable;
      unkeyed.key_fields = 0;
      EncodeHeaderFields(unkeyed, &raw);
      const uint32_t n = static_cast<uint32_t>(held.size() / rs);
      companions.emplace_back(path, NewImage(std::move(raw), held, header, db_path, n));
      if (blobs) companions.emplace_back(FindMemoFile(path, env), memo_bytes());
    };
    if (!repeats.empty()) set_apart(report.key_violation_table, repeats);
    if (!problems.empty()) set_apart(report.problem_table, problems);
    std::vector<std::string> damaged{db_path};
    if (blobs) damaged.push_back(mb);
    for (const std::string& f : IndexFilesOf(set)) damaged.push_back(f);
    CommitRepair(env, db_path, std::move(image), std::move(companions), damaged, &report);
    // What verify still finds is beyond this repair.
    report.unmended = VerifyTableFiles(db_path, options.engine);
    return report;
  });
}

}  // namespace vexo::engine
