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
#include "platform/commit.h"
#include "platform/settings.h"

namespace vexo::engine {

namespace {

using platform::FileLock;

struct Row {
  uint16_t block = 0;  // the physical block the row was last written to; 0: new
  // The record bytes as stored (decrypted): in the table's image as read,
  // or `own` once written here (null `stored`).
  const char* stored = nullptr;
  std::string own;
  bool dead = false;  // deleted, not yet closed up (ParadoxTable::CloseUp)
  const char* data() const { return stored ? stored : own.data(); }
  // Set once the row was changed: the new contents of its blob fields, by
  // field index (empty: null). The blob pointers in `data` are then void.
  std::unique_ptr<std::vector<std::string>> blobs;
};

class ParadoxTable final : public Table {
 public:
  ParadoxTable(std::string path, platform::Env* env, std::unique_ptr<FileLock> lock, DbHeader header,
               DbBlocks blocks, bool held)
      : path_(std::move(path)), env_(env), lock_(std::move(lock)) {
    Reset(std::move(header), std::move(blocks), held);
  }

  // Takes what a table file holds, as read by ParseDbHeader/ReadDbBlocks.
  // The rows point into the records read, which the table keeps as its
  // snapshot rather than copying each row. Not `held`: `blocks` has the
  // chain alone, and the records stay in the file until a change needs
  // them (Materialize).
  void Reset(DbHeader header, DbBlocks blocks, bool held = true) {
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
    if (has_blobs_) mb_path_ = FindMemoFile(path_, env_);
  }

  // Changes not written by Flush or Close are dropped here: a destructor
  // could not report a failed write, so it does not try one.
  ~ParadoxTable() override = default;

  void OpenMemoFile() {
    if (!has_blobs_ || !env_->Exists(mb_path_)) {
      blobs_.reset();
      return;
    }
    blobs_ = WithIoErrors([&] { return std::make_unique<BlobReader>(env_->OpenForRead(mb_path_), mb_path_, key_); });
  }

  const TableInfo& info() const override { return info_; }
  const std::string& path() const override { return path_; }
  uint32_t RecordCount() const override {
    if (deferred_) return deferred_->total;
    return static_cast<uint32_t>(rows_.size() - dead_);
  }

  // Row n to be read, and its record bytes: a table not held has only
  // unchanged rows, read from the file.
  std::pair<const Row&, const char*> RowToRead(uint32_t n) const {
    CloseUp();
    CheckIndex(n);
    static const Row kUnchanged;
    if (deferred_) return {kUnchanged, DeferredRecord(n)};
    return {rows_[n], rows_[n].data()};
  }

  Record ReadRecord(uint32_t n) const override {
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
  }

  void AppendRecordText(uint32_t n, std::string* out) const override {
    const auto to_read = RowToRead(n);
    const Row& row = to_read.first;
    const char* stored = to_read.second;
    const auto blob = [&](size_t i) {
      if (!row.blobs) return ReadBlob(info_.fields[i], stored + offsets_[i], n);
      const std::string& b = (*row.blobs)[i];
      return b.empty() ? Value::Null() : Value::Bytes(b);
    };
    engine::AppendRecordText(info_.fields, stored, blob, out);
  }

  void Append(const Record& record) override {
    RequireWritable();
    Materialize();
    CloseUp();
    Row row;
    EncodeRow(record, nullptr, &row);
    rows_.push_back(std::move(row));
    info_.record_count = static_cast<uint32_t>(rows_.size());
    dirty_ = true;
    image_current_ = false;
  }

  void Update(uint32_t n, const Record& record) override {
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
  }

  // A row is marked and the rows closed up at the next other use: while
  // every marked row lies behind `n` (deletions from the end forward, as a
  // sweep makes them), record n is still row n, and a sweep costs one pass
  // rather than a move of the rows behind each deleted one.
  void Delete(uint32_t n) override {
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
  }

  void Flush() override;
  void Pack() override;
  void Rewrite(std::string image, const std::vector<std::pair<std::string, std::string>>& companions) override;
  void Replace(std::string image, const std::function<void(platform::FileGroup*)>& others) override;

  void Close() override {
    Flush();
    lock_.reset();
  }

  void CloseUp() const {
    if (dead_ == 0) return;
    rows_.erase(std::remove_if(rows_.begin(), rows_.end(), [](const Row& r) { return r.dead; }), rows_.end());
    dead_ = 0;
    first_dead_ = SIZE_MAX;
  }

  std::shared_ptr<const Image> Snapshot() const override {
    return image_current_ && !dirty_ ? image_ : nullptr;
  }

  std::vector<std::string> CompanionFiles() const override {
    // An index file's companions are its table's, not its own.
    if (!IsTableFile()) return {};
    return FindCompanionFiles(path_, env_);
  }

 private:
  uint16_t MaxChainBlock() const {
    uint16_t m = 0;
    for (uint16_t b : chain_) m = std::max(m, b);
    return m;
  }

  void CheckIndex(uint32_t n) const {
    const size_t count = deferred_ ? deferred_->total : rows_.size();
    if (n >= count) {
      throw EngineError(Status::InvalidParameter, path_,
                        "record " + std::to_string(n) + " out of range (" + std::to_string(count) + " records)");
    }
  }

  // A table too large to hold: its chain, and the block last read.
  struct Deferred {
    DbHeader header;
    std::vector<uint16_t> chain;
    std::vector<uint16_t> counts;
    std::vector<uint32_t> first;  // first record of each chain block, and the total behind them
    uint32_t total = 0;
    uint64_t file_size = 0;
    DbFileReader read;
    std::string block;
    size_t cached = SIZE_MAX;     // the chain block in `block`
    const char* records = nullptr;
  };

  // The header's part of Reset and Defer: no rows, nothing pending.
  void TakeHeader(DbHeader header) {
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

  void Defer(DbHeader header, DbBlocks blocks) {
    auto d = std::make_unique<Deferred>();
    d->header = header;
    TakeHeader(std::move(header));
    chain_ = blocks.chain;
    loose_ = std::move(blocks.loose);
    disagreement_.clear();
    d->chain = blocks.chain;
    d->counts = blocks.counts;
    uint32_t at = 0;
    for (uint16_t c : d->counts) {
      d->first.push_back(at);
      at += c;
    }
    d->first.push_back(at);
    d->total = at;
    std::shared_ptr<platform::RandomAccessFile> file = WithIoErrors([&] { return env_->OpenForRead(path_); });
    d->file_size = WithIoErrors([&] { return file->Size(); });
    d->read = WindowedReader(std::move(file), d->file_size, path_);
    // The snapshot streams the records from the file as indexes are built.
    image_ = std::make_shared<Image>(StreamImage(env_, path_, d->header, std::move(blocks)));
    image_current_ = true;
    info_.record_count = d->total;
    deferred_ = std::move(d);
    if (file_blocks_ < MaxChainBlock()) file_blocks_ = MaxChainBlock();
    mb_path_.clear();
    if (has_blobs_) mb_path_ = FindMemoFile(path_, env_);
  }

  // Record n of a table not held, read with the block that holds it.
  const char* DeferredRecord(uint32_t n) const {
    Deferred& d = *deferred_;
    if (d.cached == SIZE_MAX || n < d.first[d.cached] || n >= d.first[d.cached + 1]) {
      const size_t k = static_cast<size_t>(std::upper_bound(d.first.begin(), d.first.end(), n) - d.first.begin()) - 1;
      d.cached = SIZE_MAX;
      d.records = ReadChainBlock(d.read, d.file_size, d.header, key_, d.chain[k], d.counts[k], path_, &d.block);
      d.cached = k;
    }
    return d.records + static_cast<size_t>(n - d.first[d.cached]) * info_.record_size;
  }

  // Takes in the records of a table not held, before a change.
  void Materialize() {
    if (!deferred_) return;
    const Deferred& d = *deferred_;
    DbHeader header = d.header;
    DbBlocks blocks = ReadDbBlocks(d.read, d.file_size, header, key_, path_);
    Reset(std::move(header), std::move(blocks));
  }

  bool IsTableFile() const { return info_.file_type == 0 || info_.file_type == 2; }

  void RequireWritable() const {
    if (!IsTableFile()) {
      throw EngineError(Status::ReadOnly, path_,
                        "the file is a secondary index (file type " + std::to_string(info_.file_type) +
                            "); it is rebuilt with its table's indexes, not changed as a table");
    }
    // Records the chain does not reach would be lost by a rewrite.
    if (!disagreement_.empty()) {
      throw EngineError(Status::Corrupt, path_, disagreement_ + "; the table needs a repair before it is changed");
    }
    if (!lock_ || lock_->mode() != FileLock::Mode::Exclusive) {
      throw EngineError(Status::ReadOnly, path_,
                        "the table is open for reading only; changes need it opened exclusively");
    }
  }

  Value ReadBlob(const FieldDef& f, const char* p, uint32_t n) const {
    return ReadBlobValue(f, p, n, blobs_.get(), path_, mb_path_);
  }

  void EncodeRow(const Record& record, const Row* old, Row* row) {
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

  // Puts the rows in the order of the primary key; KeyViolation, with the
  // rows as they were, when two share a key.
  void SortByKey() {
    std::vector<const char*> records;
    records.reserve(rows_.size());
    for (const Row& row : rows_) records.push_back(row.data());
    const std::vector<uint32_t> order = PrimaryKeyOrder(info_, records, path_);
    bool moved = false;
    for (size_t i = 0; i < order.size() && !moved; ++i) moved = order[i] != i;
    if (!moved) return;
    std::vector<Row> sorted;
    sorted.reserve(rows_.size());
    for (uint32_t i : order) sorted.push_back(std::move(rows_[i]));
    rows_ = std::move(sorted);
  }

  // The blobs of changed rows laid out in new .MB blocks, and the rows' new
  // record bytes that point at them.
  struct MemoUpdate {
    std::vector<std::pair<size_t, std::string>> changed;  // (row, record bytes)
    std::unique_ptr<BlobLayout> blocks;                   // null: no new blocks
    uint16_t mod = 0;
    uint64_t old_size = 0;
    uint64_t base = 0;
  };
  MemoUpdate StoreBlobs();
  // Puts the new .MB in `group`: the old one, byte for byte, with the new
  // blocks behind it, so that the old .DB stays valid with it.
  void PutMemoFile(const MemoUpdate& memo, platform::FileGroup* group) const;

  // The size of the value of blob field `i` of a row (null: one not
  // changed) whose record bytes are `data`, without reading it.
  size_t BlobSize(const char* data, const Row* row, size_t i) const;
  // Visits every row in order with its record bytes: the rows held, or the
  // records of a table not held as its file has them (row null).
  void EachRow(const std::function<void(size_t r, const char* data, const Row* row)>& visit) const;
  // Packs a table not held without taking its records in: false, with
  // nothing done, when a keyed table's records are out of key order.
  bool PackStreamed();
  // Lays out every blob the rows point at in a .MB of their own, behind its
  // header: small ones first, then large ones, so that each block is done
  // before the next begins and `emit` gets them in file order, plain. With
  // `field_of`, where each row's blob field goes, to point at the new blocks.
  void LayOutAllBlobs(uint16_t mod, const std::function<void(std::string)>& emit,
                      const std::function<char*(size_t row, size_t field)>& field_of) const;
  // Puts a fresh .MB in `group`, read blob by blob from the old one while it
  // is written.
  void PutPackedMemoFile(uint16_t mod, platform::FileGroup* group) const;
  uint16_t NextMod() const {
    const uint16_t mod = static_cast<uint16_t>((blobs_ ? blobs_->mod_count() : 0) + 1);
    return mod == 0 ? 1 : mod;
  }

  // Where each row goes in the file written next.
  struct BlockPlan {
    std::vector<uint16_t> chain;      // blocks in chain order
    std::vector<uint16_t> row_block;  // the block of each row
    uint32_t file_blocks = 0;
    bool kept = false;                // rows stay in the blocks they came from
  };
  BlockPlan PlanInPlace() const;
  BlockPlan PlanFromStart() const;
  // The new header and the whole .DB image of the plan.
  std::string NewHeader(const BlockPlan& plan) const;
  // Writes the .DB of the plan to `out`, a few blocks at a time, so that the
  // new file is never held whole beside the rows.
  void WriteImage(platform::WritableFile* out, const std::string& header, const BlockPlan& plan,
                  const Image& plain) const;
  // The records of the file WriteImage writes as they are before
  // scrambling: the rows in the plan's blocks, read from memory.
  Image PlainImage(const std::string& header, const BlockPlan& plan, const MemoUpdate& memo) const;
  // The rows now live where the written file has them.
  // The rows now live where the written file has them: in `plain`, the
  // file's records, which the table keeps in place of the rows' own bytes.
  void TakeWritten(std::string header, BlockPlan plan, std::shared_ptr<Image> plain);

  // Writes the rows as `plan` lays them out (their blob pointers from
  // `memo`), with the .MB that `put_memo` adds and, `with_indexes`, every
  // index file, as one group; the table then holds what was written.
  void WriteRows(BlockPlan plan, MemoUpdate& memo, bool with_indexes,
                 const std::function<void(platform::FileGroup*)>& put_memo);
  // The same for the records of `plain` (PlainImage of the plan), blob
  // pointers and all.
  void WritePlain(std::string header, BlockPlan plan, std::shared_ptr<Image> plain, bool with_indexes,
                  const std::function<void(platform::FileGroup*)>& put_memo);

  // Writes the .DB image, the .MB that `put_memo` adds (if any) and
  // `companions` as one group, moving the lock to the new .DB; on failure
  // every file stays as it was.
  void CommitFiles(platform::FileGroup::Writer image, const std::function<void(platform::FileGroup*)>& put_memo,
                   FileContents companions);
  // Commits `image` with `companions` and takes what the image holds.
  void CommitImage(std::string image, FileContents companions);

  std::string path_;
  std::string mb_path_;
  platform::Env* env_;
  std::unique_ptr<FileLock> lock_;
  TableInfo info_;
  std::string header_;
  uint32_t key_ = 0;
  size_t block_size_ = 0;
  uint16_t file_blocks_ = 0;
  uint16_t first_free_ = 0;
  uint32_t autoinc_ = 0;
  bool has_blobs_ = false;
  bool dirty_ = false;
  std::vector<size_t> offsets_;
  std::vector<uint16_t> chain_;
  std::vector<std::pair<uint16_t, std::string>> loose_;
  std::string disagreement_;  // the header and the chain disagree on the records: nothing is written
  // Rows, deleted ones among them until CloseUp (mutable: a read closes
  // them up).
  mutable std::vector<Row> rows_;
  mutable size_t dead_ = 0;
  mutable size_t first_dead_ = SIZE_MAX;
  // The records as last read, which unchanged rows point into; the
  // snapshot while `image_current_` (the rows are the file's, in its order).
  std::shared_ptr<Image> image_;
  bool image_current_ = false;
  std::unique_ptr<BlobReader> blobs_;
  // Set while the records are not held.
  mutable std::unique_ptr<Deferred> deferred_;
};

ParadoxTable::MemoUpdate ParadoxTable::StoreBlobs() {
  MemoUpdate memo;
  memo.old_size = blobs_ ? blobs_->size() : 0;
  memo.base = memo.old_size == 0 ? kMbBlock : (memo.old_size + kMbBlock - 1) / kMbBlock * kMbBlock;
  memo.mod = NextMod();
  auto layout = std::make_unique<BlobLayout>(memo.base, memo.mod, mb_path_);
  for (size_t r = 0; r < rows_.size(); ++r) {
    const Row& row = rows_[r];
    if (!row.blobs) continue;
    std::string data(row.data(), info_.record_size);
    for (size_t i = 0; i < info_.fields.size(); ++i) {
      const FieldDef& f = info_.fields[i];
      if (!IsBlob(f.type)) continue;
      const std::string& value = (*row.blobs)[i];
      PutBlobField(f, data.data() + offsets_[i], value, layout->Place(f, value, static_cast<uint32_t>(r)));
    }
    memo.changed.emplace_back(r, std::move(data));
  }
  if (!layout->bytes().empty()) memo.blocks = std::move(layout);
  return memo;
}

void ParadoxTable::PutMemoFile(const MemoUpdate& memo, platform::FileGroup* group) const {
  const BlobReader* old = blobs_.get();
  const uint32_t key = key_;
  group->Put(mb_path_, [&memo, old, key](platform::WritableFile* out) {
    if (memo.old_size == 0) {
      out->Append(FreshMbHeader(memo.mod, key));
    } else {
      constexpr size_t kPiece = 1 << 20;
      for (uint64_t at = 0; at < memo.old_size; at += kPiece) {
        std::string piece = old->ReadStored(at, static_cast<size_t>(std::min<uint64_t>(kPiece, memo.old_size - at)));
        if (at == 0 && piece.size() >= 256) {
          // The header counts modifications; the new blobs carry the count.
          if (key) DecryptMbBytes(piece.data(), 256, key);
          if (piece[0] == 0) platform::EncodeFixed16(piece.data() + 3, memo.mod);
          if (key) EncryptMbBytes(piece.data(), 256, key);
        }
        out->Append(piece);
      }
      if (memo.base > memo.old_size) out->Append(std::string(static_cast<size_t>(memo.base - memo.old_size), '\0'));
    }
    std::string tail = memo.blocks->bytes();
    if (key) EncryptMbBytes(tail.data(), tail.size(), key);
    out->Append(tail);
  });
}

// Every row stays in the block it came from, so that indexes that point at
// blocks stay right after updates; new rows go to the end of the chain.
// Not kept (plan.kept false) when a block would be left empty or rows are
// out of chain order.
ParadoxTable::BlockPlan ParadoxTable::PlanInPlace() const {
  BlockPlan plan;
  if (chain_.empty()) return plan;
  const size_t capacity = (block_size_ - kBlockHeader) / info_.record_size;
  const size_t n = rows_.size();
  plan.chain = chain_;
  plan.row_block.assign(n, 0);
  std::vector<size_t> position(65536, SIZE_MAX);
  for (size_t k = 0; k < plan.chain.size(); ++k) position[plan.chain[k]] = k;
  std::vector<size_t> count(plan.chain.size(), 0);
  size_t at = 0;
  size_t r = 0;
  for (; r < n && rows_[r].block != 0; ++r) {
    const size_t k = position[rows_[r].block];
    if (k == SIZE_MAX || k < at) return BlockPlan{};
    at = k;
    ++count[k];
    plan.row_block[r] = rows_[r].block;
  }
  for (size_t c : count) {
    if (c == 0) return BlockPlan{};
  }
  size_t room = capacity - count.back();
  uint32_t next_number = file_blocks_;
  for (; r < n; ++r) {
    if (rows_[r].block != 0) return BlockPlan{};
    if (room == 0) {
      if (++next_number > 0xFFFF) return BlockPlan{};
      plan.chain.push_back(static_cast<uint16_t>(next_number));
      room = capacity;
    }
    plan.row_block[r] = plan.chain.back();
    --room;
  }
  plan.file_blocks = file_blocks_;
  for (uint16_t b : plan.chain) plan.file_blocks = std::max<uint32_t>(plan.file_blocks, b);
  plan.kept = true;
  return plan;
}

// The rows laid out anew from block 1 on.
ParadoxTable::BlockPlan ParadoxTable::PlanFromStart() const {
  const size_t capacity = (block_size_ - kBlockHeader) / info_.record_size;
  const size_t n = rows_.size();
  const size_t blocks = FullBlockCounts(n, capacity, path_).size();
  BlockPlan plan;
  for (size_t b = 1; b <= blocks; ++b) plan.chain.push_back(static_cast<uint16_t>(b));
  plan.row_block.resize(n);
  for (size_t r = 0; r < n; ++r) plan.row_block[r] = static_cast<uint16_t>(r / capacity + 1);
  plan.file_blocks = static_cast<uint32_t>(blocks);
  return plan;
}

std::string ParadoxTable::NewHeader(const BlockPlan& plan) const {
  std::string header = header_;
  DbBlockCounts counts;
  counts.records = static_cast<uint32_t>(deferred_ ? deferred_->total : rows_.size());
  counts.blocks_in_use = static_cast<uint16_t>(plan.chain.size());
  counts.file_blocks = static_cast<uint16_t>(plan.file_blocks);
  counts.first_block = plan.chain.empty() ? 0 : plan.chain.front();
  counts.last_block = plan.chain.empty() ? 0 : plan.chain.back();
  counts.first_free_block = plan.kept ? first_free_ : 0;
  SetDbBlockCounts(&header, counts);
  platform::EncodeFixed32(header.data() + dbh::kAutoInc, autoinc_);
  return header;
}

void ParadoxTable::WriteImage(platform::WritableFile* out, const std::string& header, const BlockPlan& plan,
                              const Image& plain) const {
  const size_t rs = info_.record_size;
  // Each block's place in the chain, and the first record of each chain block.
  std::vector<uint32_t> place(static_cast<size_t>(plan.file_blocks) + 1, UINT32_MAX);
  std::vector<size_t> first(plan.chain.size(), 0);
  for (size_t k = 0, at = 0; k < plan.chain.size(); ++k) {
    place[plan.chain[k]] = static_cast<uint32_t>(k);
    first[k] = at;
    at += plain.blocks.counts[k];
  }
  std::vector<const std::string*> loose(static_cast<size_t>(plan.file_blocks) + 1, nullptr);
  if (plan.kept) {
    // Blocks outside the chain (free ones) stay as they were.
    for (const auto& [b, raw] : loose_) {
      if (b <= plan.file_blocks) loose[b] = &raw;
    }
  }
  BlockWriter blocks(out, header, block_size_, rs, key_);
  for (uint32_t b = 1; b <= plan.file_blocks; ++b) {
    char* block = blocks.Next();
    const uint32_t k = place[b];
    if (k != UINT32_MAX) {
      const size_t count = plain.blocks.counts[k];
      std::memcpy(block + kBlockHeader, plain.rec(static_cast<uint32_t>(first[k])), count * rs);
      blocks.SealInChain(plan.chain, k, count);
    } else if (loose[b]) {
      std::memcpy(block, loose[b]->data(), block_size_);
    }
  }
  blocks.Finish();
}

Image ParadoxTable::PlainImage(const std::string& header, const BlockPlan& plan, const MemoUpdate& memo) const {
  const size_t rs = info_.record_size;
  const size_t n = rows_.size();
  Image img;
  img.path = path_;
  img.header = ParseDbHeader(header, path_);
  img.offsets = offsets_;
  img.rs = rs;
  img.blocks.records.resize(n * rs);
  char* out = img.blocks.records.data();
  size_t r = 0, next_changed = 0;
  for (uint16_t b : plan.chain) {
    uint16_t count = 0;
    for (; r < n && plan.row_block[r] == b; ++r, ++count, out += rs) {
      const bool changed = next_changed < memo.changed.size() && memo.changed[next_changed].first == r;
      std::memcpy(out, changed ? memo.changed[next_changed++].second.data() : rows_[r].data(), rs);
    }
    img.blocks.chain.push_back(b);
    img.blocks.counts.push_back(count);
  }
  return img;
}

void ParadoxTable::TakeWritten(std::string header, BlockPlan plan, std::shared_ptr<Image> plain) {
  plain->header.raw = header;
  for (size_t i = 0; i < rows_.size(); ++i) {
    rows_[i].stored = plain->rec(static_cast<uint32_t>(i));
    rows_[i].own = std::string();
    rows_[i].blobs.reset();
    rows_[i].block = plan.row_block[i];
  }
  image_ = std::move(plain);
  if (!plan.kept) {
    loose_.clear();
    first_free_ = 0;
  }
  chain_ = std::move(plan.chain);
  file_blocks_ = static_cast<uint16_t>(plan.file_blocks);
  header_ = std::move(header);
  info_.auto_increment = autoinc_;
  info_.record_count = static_cast<uint32_t>(rows_.size());
  dirty_ = false;
  image_current_ = false;
}

void ParadoxTable::Flush() {
  if (!dirty_) return;
  RequireWritable();
  CloseUp();
  // Index files beside the table are written anew with it. A keyed table
  // has its records put back in key order first, so that a key violation
  // stops the write before any file changes, and gets its .PX even when the
  // file is gone: its key is the header's.
  const IndexFileSet indexes = FindIndexFiles(path_, env_);
  const bool keyed = info_.file_type == 0 && info_.key_field_count > 0;
  if (keyed) SortByKey();
  MemoUpdate memo = StoreBlobs();
  // New blobs put behind a header that cannot be read could not be read back.
  if (memo.blocks && blobs_ && !blobs_->header_fault().empty()) {
    ThrowCorrupt(mb_path_, "the new blobs are not written into a memo file that cannot be read: " +
                               blobs_->header_fault());
  }
  BlockPlan plan = PlanInPlace();
  if (!plan.kept) plan = PlanFromStart();
  std::function<void(platform::FileGroup*)> put_memo;
  if (memo.blocks) put_memo = [&memo, this](platform::FileGroup* group) { PutMemoFile(memo, group); };
  WriteRows(std::move(plan), memo, keyed || !indexes.empty(), put_memo);
}

void ParadoxTable::WriteRows(BlockPlan plan, MemoUpdate& memo, bool with_indexes,
                             const std::function<void(platform::FileGroup*)>& put_memo) {
  std::string header = NewHeader(plan);
  auto plain = std::make_shared<Image>(PlainImage(header, plan, memo));
  // The changed rows' bytes are in the plain records now.
  memo.changed = {};
  WritePlain(std::move(header), std::move(plan), std::move(plain), with_indexes, put_memo);
}

void ParadoxTable::WritePlain(std::string header, BlockPlan plan, std::shared_ptr<Image> plain, bool with_indexes,
                              const std::function<void(platform::FileGroup*)>& put_memo) {
  FileContents companions;
  if (with_indexes) companions = IndexFilesForImage(*plain, env_);
  CommitFiles([&](platform::WritableFile* out) { WriteImage(out, header, plan, *plain); }, put_memo,
              std::move(companions));
  TakeWritten(std::move(header), std::move(plan), std::move(plain));
  OpenMemoFile();
}

void ParadoxTable::EachRow(const std::function<void(size_t r, const char* data, const Row* row)>& visit) const {
  if (!deferred_) {
    for (size_t r = 0; r < rows_.size(); ++r) visit(r, rows_[r].data(), &rows_[r]);
    return;
  }
  ForEachRecord(*image_, [&](uint32_t r, const char* data) { visit(r, data, nullptr); });
}

size_t ParadoxTable::BlobSize(const char* data, const Row* row, size_t i) const {
  if (row && row->blobs) return (*row->blobs)[i].size();
  const FieldDef& f = info_.fields[i];
  const BlobRef ref = ReadBlobRef(f, data + offsets_[i]);
  if (f.type == FieldType::Graphic && ref.block_offset != 0 && ref.length >= kGraphicPrefix) {
    return ref.length - kGraphicPrefix;
  }
  return ref.length;
}

void ParadoxTable::LayOutAllBlobs(uint16_t mod, const std::function<void(std::string)>& emit,
                                  const std::function<char*(size_t row, size_t field)>& field_of) const {
  BlobLayout layout(kMbBlock, mod, mb_path_, emit);
  for (const bool shared_pass : {true, false}) {
    EachRow([&](size_t r, const char* data, const Row* row) {
      for (size_t i = 0; i < info_.fields.size(); ++i) {
        const FieldDef& f = info_.fields[i];
        if (!IsBlob(f.type)) continue;
        const bool graphic = f.type == FieldType::Graphic;
        const size_t size = BlobSize(data, row, i);
        // Values the record holds whole go with the first pass.
        const bool in_record = size == 0 || (!graphic && size <= LeaderSize(f));
        const bool shared = in_record || BlobAppender::Shares(graphic ? size + kGraphicPrefix : size, graphic);
        if (shared != shared_pass) continue;
        std::string value;
        if (row && row->blobs) {
          value = (*row->blobs)[i];
        } else if (size != 0) {
          value = ReadBlob(f, data + offsets_[i], static_cast<uint32_t>(r)).s;
        }
        const BlobRef ref = layout.Place(f, value, static_cast<uint32_t>(r));
        if (field_of) PutBlobField(f, field_of(r, i), value, ref);
      }
    });
    layout.Finish();
  }
}

void ParadoxTable::PutPackedMemoFile(uint16_t mod, platform::FileGroup* group) const {
  PutFreshMemoFile(group, mb_path_, mod, key_,
                   [this, mod](const BlobLayout::Emit& emit) { LayOutAllBlobs(mod, emit, {}); });
}

// A flush that lays every row out anew from block 1 and writes the .MB
// from nothing, so that nothing deleted keeps room in either file.
void ParadoxTable::Pack() {
  RequireWritable();
  if (deferred_ && PackStreamed()) return;
  Materialize();
  CloseUp();
  const IndexFileSet indexes = FindIndexFiles(path_, env_);
  const bool keyed = info_.file_type == 0 && info_.key_field_count > 0;
  if (keyed) SortByKey();
  const uint16_t mod = NextMod();
  BlockPlan plan = PlanFromStart();
  std::string header = NewHeader(plan);
  // The records go out in row order: record r of the new file is row r.
  auto plain = std::make_shared<Image>(PlainImage(header, plan, MemoUpdate{}));
  // Every blob is read once before anything is written, so that a blob that
  // cannot be read stops the pack with the files as they were; each
  // record's pointers are set to where its blobs go in the new .MB.
  if (has_blobs_) {
    const size_t rs = info_.record_size;
    char* records = plain->blocks.records.data();
    const std::vector<size_t>& offsets = offsets_;
    LayOutAllBlobs(mod, [](std::string) {}, [&](size_t r, size_t i) { return records + r * rs + offsets[i]; });
  }
  std::function<void(platform::FileGroup*)> put_memo;
  if (has_blobs_) put_memo = [mod, this](platform::FileGroup* group) { PutPackedMemoFile(mod, group); };
  WritePlain(std::move(header), std::move(plan), std::move(plain), keyed || !indexes.empty(), put_memo);
}

bool ParadoxTable::PackStreamed() {
  const size_t rs = info_.record_size;
  const size_t n = deferred_->total;
  const bool keyed = info_.file_type == 0 && info_.key_field_count > 0;
  // Only a table held can be put back in key order.
  if (keyed && !RecordsInKeyOrder(*image_, info_.key_field_count)) return false;
  const IndexFileSet indexes = FindIndexFiles(path_, env_);
  const uint16_t mod = NextMod();
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  const Layout layout = PackedLayout(std::move(order), (block_size_ - kBlockHeader) / rs, path_);
  BlockPlan plan;
  plan.chain = layout.chain;
  plan.file_blocks = static_cast<uint32_t>(layout.chain.size());
  std::string header = NewHeader(plan);
  // Each record's blob fields as they point into the new .MB, laid out
  // (and every blob read once) before anything is written.
  std::vector<size_t> blob_at(info_.fields.size(), 0);
  size_t blob_bytes = 0;
  for (size_t i = 0; i < info_.fields.size(); ++i) {
    if (!IsBlob(info_.fields[i].type)) continue;
    blob_at[i] = blob_bytes;
    blob_bytes += info_.fields[i].size;
  }
  std::string blob_fields(has_blobs_ ? n * blob_bytes : 0, '\0');
  if (has_blobs_) {
    LayOutAllBlobs(mod, [](std::string) {}, [&](size_t r, size_t i) {
      return blob_fields.data() + r * blob_bytes + blob_at[i];
    });
  }
  FileContents companions;
  if (keyed || !indexes.empty()) companions = IndexFilesForLayout(*image_, layout, env_);
  std::function<void(platform::FileGroup*)> put_memo;
  if (has_blobs_) put_memo = [mod, this](platform::FileGroup* group) { PutPackedMemoFile(mod, group); };
  auto write = [&](platform::WritableFile* out) {
    auto stream = image_->open_records();
    BlockWriter blocks(out, header, block_size_, rs, key_);
    size_t r = 0;
    for (size_t k = 0; k < layout.chain.size(); ++k) {
      char* at = blocks.Next() + kBlockHeader;
      for (uint16_t j = 0; j < layout.counts[k]; ++j, ++r, at += rs) {
        const char* rec = stream->Next();
        if (!rec) throw EngineError(Status::Corrupt, path_, "the table changed while it was read");
        std::memcpy(at, rec, rs);
        if (!has_blobs_) continue;
        for (size_t i = 0; i < info_.fields.size(); ++i) {
          if (IsBlob(info_.fields[i].type)) {
            std::memcpy(at + offsets_[i], blob_fields.data() + r * blob_bytes + blob_at[i], info_.fields[i].size);
          }
        }
      }
      blocks.SealInChain(layout.chain, k, layout.counts[k]);
    }
    blocks.Finish();
  };
  CommitFiles(write, put_memo, std::move(companions));
  // The table is now the packed file, its records still left in it.
  DbHeader written = ParseDbHeader(header, path_);
  DbBlocks blocks;
  blocks.chain = layout.chain;
  blocks.counts = layout.counts;
  Defer(std::move(written), std::move(blocks));
  OpenMemoFile();
  return true;
}

void ParadoxTable::CommitFiles(platform::FileGroup::Writer image,
                               const std::function<void(platform::FileGroup*)>& put_memo, FileContents companions) {
  platform::FileGroup group(env_);
  group.Put(path_, std::move(image));
  if (put_memo) put_memo(&group);
  for (auto& [path, data] : companions) group.Put(path, std::move(data));
  group.LockFirst(lock_ ? lock_->mode() : FileLock::Mode::Exclusive);
  lock_ = CommitGroup(group);
}

void ParadoxTable::CommitImage(std::string image, FileContents companions) {
  DbHeader header = ParseDbHeader(image, path_);
  DbBlocks blocks = ReadDbBlocks(image, header, header.key, path_);
  if (header.key != key_) {
    throw EngineError(Status::InvalidParameter, path_, "the new table file is not encrypted as the table is");
  }
  {
    auto whole = std::make_shared<std::string>(std::move(image));
    CommitFiles([whole](platform::WritableFile* out) { out->Append(*whole); }, nullptr, std::move(companions));
  }
  Reset(std::move(header), std::move(blocks));
  OpenMemoFile();
}

void ParadoxTable::Rewrite(std::string image, const std::vector<std::pair<std::string, std::string>>& companions) {
  RequireWritable();
  if (dirty_) {
    throw EngineError(Status::InvalidParameter, path_, "the table has changes not yet written; flush it first");
  }
  for (const auto& c : companions) {
    if (c.first == path_) throw EngineError(Status::InvalidParameter, path_, "the table file is given twice");
  }
  CommitImage(std::move(image), companions);
}

void ParadoxTable::Replace(std::string image, const std::function<void(platform::FileGroup*)>& others) {
  RequireWritable();
  if (dirty_) {
    throw EngineError(Status::InvalidParameter, path_, "the table has changes not yet written; flush it first");
  }
  // The image is read as the table it will be before anything is written;
  // its key is its own, which may differ from the table's.
  DbHeader header = ParseDbHeader(image, path_);
  DbBlocks blocks = ReadDbBlocks(image, header, header.key, path_);
  if (header.info.file_type != 0 && header.info.file_type != 2) {
    throw EngineError(Status::InvalidParameter, path_, "the new file is not a table");
  }
  platform::FileGroup group(env_);
  group.Put(path_, std::move(image));
  if (others) others(&group);
  group.LockFirst(lock_ ? lock_->mode() : FileLock::Mode::Exclusive);
  lock_ = CommitGroup(group);
  Reset(std::move(header), std::move(blocks));
  OpenMemoFile();
}

std::unique_ptr<ParadoxTable> Load(const std::string& path, platform::Env* env, std::unique_ptr<FileLock> lock,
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
  const uint64_t record_bytes = uint64_t{header.info.record_count} * header.info.record_size;
  if (!options.accept_chain_disagreement && (header.info.file_type == 0 || header.info.file_type == 2)) {
    // Small tables are held without asking the settings.
    const uint64_t limit = options.resident_limit       ? *options.resident_limit
                           : record_bytes > (1u << 20) ? platform::SortBufferBytes() / 4
                                                       : UINT64_MAX;
    held = record_bytes <= limit;
  }
  DbBlocks blocks = ReadDbBlocks(read, file_size, header, key, path,
                                 options.accept_chain_disagreement ? ChainCount::Report : ChainCount::Refuse, held);
  auto table =
      std::make_unique<ParadoxTable>(path, env, std::move(lock), std::move(header), std::move(blocks), held);
  table->OpenMemoFile();
  return table;
}

}  // namespace

std::unique_ptr<Table> Table::Open(const std::string& path, const OpenOptions& options) {
  platform::Env* env = options.env ? options.env : platform::Env::Default();
  std::unique_ptr<FileLock> lock;
  if (options.lock) FinishInterruptedWrites(env, path);
  if (!WithIoErrors([&] { return env->Exists(path); })) {
    throw EngineError(Status::NotFound, path, "the table does not exist");
  }
  if (options.lock) lock = LockTableFile(env, path, options.lock_mode);
  // The file is read a window at a time as the chain is walked, so that the
  // table holds its records once, not the file's bytes beside them.
  std::shared_ptr<platform::RandomAccessFile> file = WithIoErrors([&] { return env->OpenForRead(path); });
  const uint64_t size = WithIoErrors([&] { return file->Size(); });
  const DbFileReader read = WindowedReader(std::move(file), size, path, options.read_window);
  // A header is at most 64 KB: this holds it whole, or the whole file.
  std::string head(static_cast<size_t>(std::min<uint64_t>(size, 65536)), '\0');
  read(0, head.size(), head.data());
  return Load(path, env, std::move(lock), head, read, size, options);
}

std::unique_ptr<Table> Table::Create(const std::string& path, const TableSpec& spec, const OpenOptions& options) {
  platform::Env* env = options.env ? options.env : platform::Env::Default();
  const uint32_t key = PasswordKey(spec.password);
  const std::string header = BuildDbHeader(spec, platform::HostFileNameOf(path), key, path);
  std::unique_ptr<FileLock> old_lock;
  if (WithIoErrors([&] { return env->Exists(path); })) old_lock = LockTableFile(env, path, FileLock::Mode::Exclusive);
  platform::FileGroup group(env);
  group.Put(path, header);
  bool blobs = false;
  for (const auto& f : spec.fields) blobs = blobs || IsBlob(f.type);
  if (blobs) PutFreshMemoFile(&group, FindMemoFile(path, env), 1, key, {});
  group.LockFirst(FileLock::Mode::Exclusive);
  auto lock = CommitGroup(group);
  OpenOptions own = options;
  own.password = spec.password;
  own.ignore_password = false;
  const DbFileReader read = [&header](uint64_t offset, size_t n, char* out) {
    std::memcpy(out, header.data() + offset, n);
    return n;
  };
  return Load(path, env, std::move(lock), header, read, header.size(), own);
}

}  // namespace vexo::engine
