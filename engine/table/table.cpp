#include "engine/table/table.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>

#include "engine/files/file_io.h"
#include "engine/files/storage.h"
#include "engine/files/table_files.h"
#include "engine/format/crypt.h"
#include "engine/format/db_file.h"
#include "engine/format/field_codec.h"
#include "engine/format/memo_file.h"
#include "engine/format/text_form.h"
#include "engine/index/index.h"
#include "engine/table/paradox_table.h"
#include "platform/commit.h"
#include "platform/settings.h"

namespace vexo::engine {

namespace table_impl {

void ParadoxTable::Reset(DbHeader header, DbBlocks blocks, bool held) {
  deferred_.reset();
  if (!held) {
    Defer(std::move(header), std::move(blocks));
    return;
  }
  auto image = std::make_shared<Image>();
  image->path = path_;
  image->header = header;
  image->header.raw.clear();
  TakeHeader(std::move(header));
  const size_t rs = info_.record_size;
  image->header.raw = header_;
  image->offsets = offsets_;
  image->rs = rs;
  chain_ = blocks.chain;
  loose_ = std::move(blocks.loose);
  disagreement_ = std::move(blocks.disagreement);
  fault_file_ = path_;
  fault_ = std::move(blocks.fault);
  image->blocks.chain = std::move(blocks.chain);
  image->blocks.counts = std::move(blocks.counts);
  image->blocks.records = std::move(blocks.records);
  image_ = std::move(image);
  rows_.reserve(image_->blocks.records.size() / rs);
  const char* at = image_->blocks.records.data();
  for (size_t k = 0; k < chain_.size(); ++k) {
    for (size_t i = 0; i < image_->blocks.counts[k]; ++i, at += rs) {
      Row row;
      row.block = chain_[k];
      row.stored = at;
      rows_.push_back(std::move(row));
    }
  }
  image_current_ = disagreement_.empty();
  info_.record_count = static_cast<uint32_t>(rows_.size());
  if (file_blocks_ < MaxChainBlock()) file_blocks_ = MaxChainBlock();
  mb_path_.clear();
  if (has_blobs_) mb_path_ = FindMemoFile(path_, options_.env);
}

void ParadoxTable::OpenMemoFile() {
  if (!has_blobs_ || !options_.env->Exists(mb_path_)) {
    blobs_.reset();
  } else {
    blobs_ = std::make_unique<BlobReader>(options_.env->OpenForRead(mb_path_), mb_path_, key_);
  }
  if (has_blobs_ && IsTableFile()) CheckMemoFile();
}

namespace {

// Where the blob pointers of a table's records may point: its .MB, if any,
// and its size.
struct BlobPlaces {
  std::vector<FieldDef> fields;
  std::vector<size_t> offsets;
  std::string db_path, mb_path;
  bool mb_there = false;
  uint64_t mb_size = 0;

  // Why record n's blob pointers (its bytes `rec`) cannot be right, with the
  // file at fault; false when they may be.
  bool Fault(uint32_t n, const char* rec, std::string* file, std::string* why) const {
    for (size_t i = 0; i < fields.size(); ++i) {
      const FieldDef& f = fields[i];
      if (!IsBlob(f.type)) continue;
      bool in_record = false;
      const std::string fault = BlobPlaceFault(f, rec + offsets[i], mb_there, mb_size, &in_record);
      if (fault.empty()) continue;
      *file = in_record ? db_path : mb_path;
      *why = "record " + std::to_string(n + 1) + ", field \"" + f.name + "\": " + fault;
      return true;
    }
    return false;
  }
};

// The records of a table not held, each blob pointer checked as it goes by:
// the first that cannot be right ends the stream with EngineError(Corrupt).
class CheckedStream final : public RecordStream {
 public:
  CheckedStream(std::unique_ptr<RecordStream> records, std::shared_ptr<const BlobPlaces> places)
      : records_(std::move(records)), places_(std::move(places)) {}
  const char* Next() override {
    const char* rec = records_->Next();
    std::string file, why;
    if (rec != nullptr && places_->Fault(n_, rec, &file, &why)) {
      throw EngineError(Status::Corrupt, file, why + "; the table needs a repair before it is changed");
    }
    ++n_;
    return rec;
  }

 private:
  std::unique_ptr<RecordStream> records_;
  std::shared_ptr<const BlobPlaces> places_;
  uint32_t n_ = 0;
};

}  // namespace

void ParadoxTable::CheckMemoFile() {
  if (!fault_.empty()) return;
  if (blobs_ && !blobs_->header_fault().empty()) {
    fault_file_ = mb_path_;
    fault_ = blobs_->header_fault();
    return;
  }
  auto places = std::make_shared<BlobPlaces>();
  places->fields = info_.fields;
  places->offsets = offsets_;
  places->db_path = path_;
  places->mb_path = mb_path_;
  places->mb_there = blobs_ != nullptr;
  places->mb_size = blobs_ ? blobs_->size() : 0;
  if (deferred_) {
    // Its records are read only when its indexes are built or it is
    // changed: the pointers are checked then, on the way.
    if (!image_ || !image_->open_records) return;
    image_->open_records = [records = image_->open_records, places]() -> std::unique_ptr<RecordStream> {
      return std::make_unique<CheckedStream>(records(), places);
    };
    return;
  }
  uint32_t bad = 0;
  for (uint32_t n = 0; n < rows_.size(); ++n) {
    std::string file, why;
    if (!places->Fault(n, rows_[n].data(), &file, &why)) continue;
    if (bad++ == 0) {
      fault_file_ = file;
      fault_ = why;
    }
  }
  if (bad > 1) fault_ += " (and " + std::to_string(bad - 1) + " more record(s) like it)";
}

void ParadoxTable::RequireSound() const {
  if (!fault_.empty()) {
    throw EngineError(Status::Corrupt, fault_file_, fault_ + "; the table needs a repair before it is changed");
  }
}

std::pair<const Row&, const char*> ParadoxTable::RowToRead(uint32_t n) const {
  CloseUp();
  CheckIndex(n);
  static const Row kUnchanged;
  if (deferred_) return {kUnchanged, DeferredRecord(n)};
  return {rows_[n], rows_[n].data()};
}

Record ParadoxTable::ReadRecord(uint32_t n) const {
  return WithIoErrors([&] {
    const auto [row, stored] = RowToRead(n);
    Record rec;
    rec.reserve(info_.fields.size());
    for (size_t i = 0; i < info_.fields.size(); ++i) {
      const FieldDef& f = info_.fields[i];
      const char* p = stored + offsets_[i];
      if (!IsBlob(f.type)) {
        rec.push_back(DecodeField(f, p));
      } else if (row.blobs) {
        const std::string& b = (*row.blobs)[i];
        rec.push_back(b.empty() ? Value::Null() : Value::Bytes(b));
      } else {
        rec.push_back(ReadBlob(f, p, n));
      }
    }
    return rec;
  });
}

void ParadoxTable::AppendRecordText(uint32_t n, std::string* out) const {
  WithIoErrors([&] {
    const auto to_read = RowToRead(n);
    const Row& row = to_read.first;
    const char* stored = to_read.second;
    const auto blob = [&](size_t i) {
      if (!row.blobs) return ReadBlob(info_.fields[i], stored + offsets_[i], n);
      const std::string& b = (*row.blobs)[i];
      return b.empty() ? Value::Null() : Value::Bytes(b);
    };
    engine::AppendRecordText(info_.fields, stored, blob, out);
  });
}

void ParadoxTable::Append(const Record& record) {
  WithIoErrors([&] {
    RequireWritable();
    Materialize();
    CloseUp();
    Row row;
    EncodeRow(record, nullptr, &row);
    rows_.push_back(std::move(row));
    info_.record_count = static_cast<uint32_t>(rows_.size());
    dirty_ = true;
    image_current_ = false;
  });
}

void ParadoxTable::Update(uint32_t n, const Record& record) {
  WithIoErrors([&] {
    RequireWritable();
    Materialize();
    CloseUp();
    CheckIndex(n);
    Row row;
    row.block = rows_[n].block;
    EncodeRow(record, &rows_[n], &row);
    rows_[n] = std::move(row);
    dirty_ = true;
    image_current_ = false;
  });
}

void ParadoxTable::Delete(uint32_t n) {
  WithIoErrors([&] {
    RequireWritable();
    Materialize();
    if (n >= first_dead_) CloseUp();
    CheckIndex(n);
    rows_[n].dead = true;
    ++dead_;
    first_dead_ = n;
    info_.record_count = static_cast<uint32_t>(rows_.size() - dead_);
    dirty_ = true;
    image_current_ = false;
  });
}

void ParadoxTable::CloseUp() const {
  if (dead_ == 0) return;
  rows_.erase(std::remove_if(rows_.begin(), rows_.end(), [](const Row& r) { return r.dead; }), rows_.end());
  dead_ = 0;
  first_dead_ = SIZE_MAX;
}

std::vector<std::string> ParadoxTable::CompanionFiles() const {
  // An index file's companions are its table's, not its own.
  if (!IsTableFile()) return {};
  return FindCompanionFiles(path_, options_.env);
}

void ParadoxTable::CheckIndex(uint32_t n) const {
  const size_t count = deferred_ ? deferred_->total : rows_.size();
  if (n >= count) {
    throw EngineError(Status::InvalidParameter, path_,
                      "record " + std::to_string(n) + " out of range (" + std::to_string(count) + " records)");
  }
}

void ParadoxTable::TakeHeader(DbHeader header) {
  offsets_.clear();
  rows_.clear();
  dead_ = 0;
  first_dead_ = SIZE_MAX;
  has_blobs_ = false;
  dirty_ = false;
  info_ = std::move(header.info);
  header_ = std::move(header.raw);
  key_ = header.key;
  block_size_ = header.block_size;
  file_blocks_ = header.file_blocks;
  first_free_ = header.first_free_block;
  autoinc_ = info_.auto_increment;
  size_t off = 0;
  for (const auto& f : info_.fields) {
    offsets_.push_back(off);
    off += RecordBytes(f);
    if (IsBlob(f.type)) has_blobs_ = true;
  }
}

void ParadoxTable::Defer(DbHeader header, DbBlocks blocks) {
  auto d = std::make_unique<Deferred>();
  d->header = header;
  TakeHeader(std::move(header));
  chain_ = blocks.chain;
  loose_ = std::move(blocks.loose);
  disagreement_.clear();
  fault_file_ = path_;
  fault_ = blocks.fault;
  d->chain = blocks.chain;
  d->counts = blocks.counts;
  uint32_t at = 0;
  for (uint16_t c : d->counts) {
    d->first.push_back(at);
    at += c;
  }
  d->first.push_back(at);
  d->total = at;
  std::shared_ptr<platform::RandomAccessFile> file = options_.env->OpenForRead(path_);
  d->file_size = file->Size();
  d->read = WindowedReader(std::move(file), d->file_size, path_);
  // The snapshot streams the records from the file as indexes are built.
  image_ = std::make_shared<Image>(StreamImage(options_.env, path_, d->header, std::move(blocks)));
  image_current_ = true;
  info_.record_count = d->total;
  deferred_ = std::move(d);
  if (file_blocks_ < MaxChainBlock()) file_blocks_ = MaxChainBlock();
  mb_path_.clear();
  if (has_blobs_) mb_path_ = FindMemoFile(path_, options_.env);
}

const char* ParadoxTable::DeferredRecord(uint32_t n) const {
  Deferred& d = *deferred_;
  if (d.cached == SIZE_MAX || n < d.first[d.cached] || n >= d.first[d.cached + 1]) {
    const size_t k = static_cast<size_t>(std::upper_bound(d.first.begin(), d.first.end(), n) - d.first.begin()) - 1;
    d.cached = SIZE_MAX;
    d.records = ReadChainBlock(d.read, d.file_size, d.header, key_, d.chain[k], d.counts[k], path_, &d.block);
    d.cached = k;
  }
  return d.records + static_cast<size_t>(n - d.first[d.cached]) * info_.record_size;
}

void ParadoxTable::Materialize() {
  if (!deferred_) return;
  const Deferred& d = *deferred_;
  DbHeader header = d.header;
  DbBlocks blocks = ReadDbBlocks(d.read, d.file_size, header, key_, path_);
  Reset(std::move(header), std::move(blocks));
}

void ParadoxTable::RequireWritable() const {
  if (!IsTableFile()) {
    throw EngineError(Status::ReadOnly, path_,
                      "the file is a secondary index (file type " + std::to_string(info_.file_type) +
                          "); it is rebuilt with its table's indexes, not changed as a table");
  }
  // Records the chain does not reach would be lost by a rewrite.
  if (!disagreement_.empty()) {
    throw EngineError(Status::Corrupt, path_, disagreement_ + "; the table needs a repair before it is changed");
  }
  RequireSound();
  if (!lock_ || lock_->mode() != FileLock::Mode::Exclusive) {
    throw EngineError(Status::ReadOnly, path_,
                      "the table is open for reading only; changes need it opened exclusively");
  }
}

void ParadoxTable::EncodeRow(const Record& record, const Row* old, Row* row) {
  const size_t nf = info_.fields.size();
  if (record.size() != nf) {
    throw EngineError(Status::InvalidParameter, path_,
                      "a record of this table has " + std::to_string(nf) + " fields, not " +
                          std::to_string(record.size()));
  }
  row->stored = nullptr;
  row->own.assign(info_.record_size, '\0');
  if (has_blobs_) row->blobs = std::make_unique<std::vector<std::string>>(nf);
  uint32_t autoinc = autoinc_;
  for (size_t i = 0; i < nf; ++i) {
    const FieldDef& f = info_.fields[i];
    char* p = row->own.data() + offsets_[i];
    const Value& v = record[i];
    if (IsBlob(f.type)) {
      if (v.is_null()) continue;
      if (v.kind != Value::Kind::Bytes) {
        throw EngineError(Status::InvalidParameter, path_,
                          "field \"" + f.name + "\" (" + FieldTypeName(f.type) + "): expects bytes");
      }
      (*row->blobs)[i] = v.s;
      continue;
    }
    if (f.type == FieldType::AutoInc && v.is_null()) {
      if (old) {
        std::memcpy(p, old->data() + offsets_[i], 4);
        continue;
      }
      if (autoinc >= 2147483647u) {
        throw EngineError(Status::InvalidParameter, path_, "field \"" + f.name + "\": autoincrement exhausted");
      }
      EncodeField(f, Value::Int(static_cast<int64_t>(++autoinc)), p, path_);
      continue;
    }
    EncodeField(f, v, p, path_);
    if (f.type == FieldType::AutoInc && v.kind == Value::Kind::Int && v.i > static_cast<int64_t>(autoinc)) {
      autoinc = static_cast<uint32_t>(v.i);
    }
  }
  autoinc_ = autoinc;
}

void ParadoxTable::SortByKey() {
  std::vector<const char*> records;
  records.reserve(rows_.size());
  for (const Row& row : rows_) records.push_back(row.data());
  const std::vector<uint32_t> order = PrimaryKeyOrder(options_, info_, records, path_);
  bool moved = false;
  for (size_t i = 0; i < order.size() && !moved; ++i) moved = order[i] != i;
  if (!moved) return;
  std::vector<Row> sorted;
  sorted.reserve(rows_.size());
  for (uint32_t i : order) sorted.push_back(std::move(rows_[i]));
  rows_ = std::move(sorted);
}

void ParadoxTable::CommitFiles(platform::FileGroup::Writer image,
                               const std::function<void(platform::FileGroup*)>& put_memo, FileContents companions) {
  platform::FileGroup group(options_.env);
  group.NewFilesLike(path_);
  group.Put(path_, std::move(image));
  if (put_memo) put_memo(&group);
  for (auto& [path, data] : companions) group.Put(path, std::move(data));
  group.LockFirst(lock_ ? lock_->mode() : FileLock::Mode::Exclusive);
  lock_ = CommitGroup(group);
}

void ParadoxTable::RequireUnchanged() const {
  RequireWritable();
  if (dirty_) {
    throw EngineError(Status::InvalidParameter, path_, "the table has changes not yet written; flush it first");
  }
}

void ParadoxTable::CommitImage(std::string image, const std::function<void(platform::FileGroup*)>& others,
                               bool same_key) {
  // The image is read as the table it will be before anything is written.
  DbHeader header = ParseDbHeader(image, path_);
  DbBlocks blocks = ReadDbBlocks(image, header, header.key, path_);
  if (same_key && header.key != key_) {
    throw EngineError(Status::InvalidParameter, path_, "the new table file is not encrypted as the table is");
  }
  if (!same_key && header.info.file_type != 0 && header.info.file_type != 2) {
    throw EngineError(Status::InvalidParameter, path_, "the new file is not a table");
  }
  {
    auto whole = std::make_shared<std::string>(std::move(image));
    CommitFiles([whole](platform::WritableFile* out) { out->Append(*whole); }, others, {});
  }
  Reset(std::move(header), std::move(blocks));
  OpenMemoFile();
}

void ParadoxTable::Rewrite(std::string image, const std::vector<std::pair<std::string, std::string>>& companions) {
  WithIoErrors([&] {
    RequireUnchanged();
    for (const auto& c : companions) {
      if (c.first == path_) throw EngineError(Status::InvalidParameter, path_, "the table file is given twice");
    }
    CommitImage(
        std::move(image),
        [&companions](platform::FileGroup* group) {
          for (const auto& [path, data] : companions) group->Put(path, data);
        },
        /*same_key=*/true);
  });
}

// A restructure's image has a key of its own, which may differ from the table's.
void ParadoxTable::Replace(std::string image, const std::function<void(platform::FileGroup*)>& others) {
  WithIoErrors([&] {
    RequireUnchanged();
    CommitImage(std::move(image), others, /*same_key=*/false);
  });
}

// A restructure's new .DB too large to hold, written by `write`: the
// table then reads it from its file as needed.
void ParadoxTable::ReplaceStreamed(std::string header_bytes, DbBlocks blocks, platform::FileGroup::Writer write,
                                   const std::function<void(platform::FileGroup*)>& others) {
  WithIoErrors([&] {
    RequireUnchanged();
    DbHeader header = ParseDbHeader(header_bytes, path_);
    if (header.info.file_type != 0 && header.info.file_type != 2) {
      throw EngineError(Status::InvalidParameter, path_, "the new file is not a table");
    }
    CommitFiles(std::move(write), others, {});
    Reset(std::move(header), std::move(blocks), /*held=*/false);
    OpenMemoFile();
  });
}

}  // namespace table_impl

namespace {

using table_impl::ParadoxTable;
using platform::FileLock;

std::unique_ptr<ParadoxTable> Load(const std::string& path, std::unique_ptr<FileLock> lock,
                                   std::string_view head, const DbFileReader& read, uint64_t file_size,
                                   const OpenOptions& options) {
  DbHeader header = ParseDbHeader(head, path);
  uint32_t key = header.key;
  if (key != 0 && !options.ignore_password) {
    if (options.password.empty()) {
      throw EngineError(Status::BadPassword, path, "the table is encrypted and no password was given");
    }
    if (PasswordKey(options.password) != key) {
      throw EngineError(Status::BadPassword, path, "the table is encrypted and the password given is wrong");
    }
  }
  // A table larger than the limit is read through once here, to check its
  // chain, and its records are left in the file. One opened to be repaired
  // is always held: its chain is not to be trusted.
  bool held = true;
  MemoryBudget::Lease rows_memory;
  const uint64_t record_bytes = uint64_t{header.info.record_count} * header.info.record_size;
  if (!options.accept_chain_disagreement && (header.info.file_type == 0 || header.info.file_type == 2)) {
    // Small tables are held without asking the budget. A larger one is held
    // when its rows (about twice their record bytes) take at most a quarter
    // of the budget and leave a quarter of it free for the sorts beside them:
    // held, its index files and sorts come on top, and a larger table read
    // from its file costs little more time.
    MemoryBudget& budget = BudgetOf(options.engine);
    if (record_bytes > (1u << 20) && (!options.resident_limit || record_bytes <= *options.resident_limit)) {
      const uint64_t cost = record_bytes * 2;
      if (cost <= budget.usable() / 4) rows_memory = budget.TryReserve(static_cast<size_t>(cost), budget.usable() / 4);
      held = bool(rows_memory) || options.resident_limit.has_value();
    } else if (options.resident_limit) {
      held = record_bytes <= *options.resident_limit;
    }
  }
  DbBlocks blocks = ReadDbBlocks(read, file_size, header, key, path,
                                 options.accept_chain_disagreement ? ChainCount::Report : ChainCount::Refuse, held);
  auto table =
      std::make_unique<ParadoxTable>(path, options.engine, std::move(lock), std::move(header), std::move(blocks), held);
  table->KeepRowsMemory(std::move(rows_memory));
  table->OpenMemoFile();
  return table;
}

}  // namespace

std::unique_ptr<Table> Table::Open(const std::string& path, const OpenOptions& options) {
  return WithIoErrors([&] {
    platform::Env* env = RequireEnv(options.engine.env, path);
    std::unique_ptr<FileLock> lock;
    if (options.lock) FinishInterruptedWrites(env, path);
    if (!env->Exists(path)) {
      throw EngineError(Status::NotFound, path, "the table does not exist");
    }
    if (options.lock) lock = LockTableFile(env, path, options.lock_mode);
    // The file is read a window at a time as the chain is walked, so that the
    // table holds its records once, not the file's bytes beside them.
    std::shared_ptr<platform::RandomAccessFile> file = env->OpenForRead(path);
    const uint64_t size = file->Size();
    const DbFileReader read = WindowedReader(std::move(file), size, path, options.read_window);
    // A header is at most 64 KB: this holds it whole, or the whole file.
    std::string head(static_cast<size_t>(std::min<uint64_t>(size, 65536)), '\0');
    read(0, head.size(), head.data());
    return Load(path, std::move(lock), head, read, size, options);
  });
}

std::unique_ptr<Table> Table::Create(const std::string& path, const TableSpec& design, const OpenOptions& options) {
  return WithIoErrors([&] {
    platform::Env* env = RequireEnv(options.engine.env, path);
    const uint32_t key = PasswordKey(design.password);
    const std::string header = BuildDbHeader(design, platform::HostFileNameOf(path), key, path);
    std::unique_ptr<FileLock> old_lock;
    if (env->Exists(path)) old_lock = LockTableFile(env, path, FileLock::Mode::Exclusive);
    platform::FileGroup group(env);
    group.Put(path, header);
    bool blobs = false;
    for (const auto& f : design.fields) blobs = blobs || IsBlob(f.type);
    if (blobs) PutFreshMemoFile(&group, FindMemoFile(path, env), 1, key, {});
    group.LockFirst(FileLock::Mode::Exclusive);
    auto lock = CommitGroup(group);
    OpenOptions own = options;
    own.password = design.password;
    own.ignore_password = false;
    const DbFileReader read = [&header](uint64_t offset, size_t n, char* out) {
      std::memcpy(out, header.data() + offset, n);
      return n;
    };
    return Load(path, std::move(lock), header, read, header.size(), own);
  });
}

}  // namespace vexo::engine
