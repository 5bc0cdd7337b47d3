// The table behind Table, for the files that implement it: table.cpp holds
// the rows, the records of a table too large to hold read as they are
// needed, and the commit; table_write.cpp the flush (where each row goes and
// the .DB written a few blocks at a time); table_pack.cpp the pack, held or
// streamed from the old file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/files/file_io.h"
#include "engine/files/storage.h"
#include "engine/format/memo_file.h"
#include "engine/table/table.h"

namespace vexo::engine::table_impl {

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
  ParadoxTable(std::string path, const Options& options, std::unique_ptr<FileLock> lock, DbHeader header,
               DbBlocks blocks, bool held)
      : path_(std::move(path)), options_(options), lock_(std::move(lock)) {
    Reset(std::move(header), std::move(blocks), held);
  }

  // Takes what a table file holds, as read by ParseDbHeader/ReadDbBlocks.
  // The rows point into the records read, which the table keeps as its
  // snapshot rather than copying each row. Not `held`: `blocks` has the
  // chain alone, and the records stay in the file until a change needs
  // them (Materialize).
  void Reset(DbHeader header, DbBlocks blocks, bool held = true);

  // Changes not written by Flush or Close are dropped here: a destructor
  // could not report a failed write, so it does not try one.
  ~ParadoxTable() override = default;
  // The budget's part the rows held stand for, kept while the table is open.
  void KeepRowsMemory(MemoryBudget::Lease lease) { rows_memory_ = std::move(lease); }

  void OpenMemoFile();

  const TableInfo& info() const override { return info_; }
  const std::string& path() const override { return path_; }
  uint32_t RecordCount() const override {
    if (deferred_) return deferred_->total;
    return static_cast<uint32_t>(rows_.size() - dead_);
  }

  // Row n to be read, and its record bytes: a table not held has only
  // unchanged rows, read from the file.
  std::pair<const Row&, const char*> RowToRead(uint32_t n) const;
  Record ReadRecord(uint32_t n) const override;
  void AppendRecordText(uint32_t n, std::string* out) const override;
  void Append(const Record& record) override;
  void Update(uint32_t n, const Record& record) override;

  // A row is marked and the rows closed up at the next other use: while
  // every marked row lies behind `n` (deletions from the end forward, as a
  // sweep makes them), record n is still row n, and a sweep costs one pass
  // rather than a move of the rows behind each deleted one.
  void Delete(uint32_t n) override;

  void Flush() override;
  void Pack() override;
  void Rewrite(std::string image, const std::vector<std::pair<std::string, std::string>>& companions) override;
  void Replace(std::string image, const std::function<void(platform::FileGroup*)>& others) override;
  void ReplaceStreamed(std::string header, DbBlocks blocks, platform::FileGroup::Writer write,
                       const std::function<void(platform::FileGroup*)>& others) override;

  void Close() override {
    Flush();
    lock_.reset();
  }

  void CloseUp() const;

  std::shared_ptr<const Image> Snapshot() const override {
    return image_current_ && !dirty_ ? image_ : nullptr;
  }

  std::vector<std::string> CompanionFiles() const override;
  void RequireSound() const override;

 private:
  // The memo check of RequireSound: the .MB's header, then each blob
  // pointer of the records held; those of a table not held as they stream.
  void CheckMemoFile();

  uint16_t MaxChainBlock() const {
    uint16_t m = 0;
    for (uint16_t b : chain_) m = std::max(m, b);
    return m;
  }

  void CheckIndex(uint32_t n) const;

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
  void TakeHeader(DbHeader header);
  void Defer(DbHeader header, DbBlocks blocks);

  // Record n of a table not held, read with the block that holds it.
  const char* DeferredRecord(uint32_t n) const;

  // Takes in the records of a table not held, before a change.
  void Materialize();

  bool IsTableFile() const { return info_.file_type == 0 || info_.file_type == 2; }

  void RequireWritable() const;

  Value ReadBlob(const FieldDef& f, const char* p, uint32_t n) const {
    return ReadBlobValue(f, p, n, blobs_.get(), path_, mb_path_);
  }

  void EncodeRow(const Record& record, const Row* old, Row* row);

  // Puts the rows in the order of the primary key; KeyViolation, with the
  // rows as they were, when two share a key.
  void SortByKey();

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
  // The same for blob field `f` stored at `p`.
  static size_t StoredBlobSize(const FieldDef& f, const char* p);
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
  // The blob fields of every record of a table not held, kept apart from
  // the records, a row of `stride` bytes for each record in order: record
  // r's field `at[j].first` at byte `at[j].second` of row r.
  struct StoredBlobs {
    // The rows, held or in work files beside the table.
    class Rows;
    std::unique_ptr<Rows> rows;
    std::vector<std::pair<size_t, size_t>> at;
    size_t stride = 0;
    StoredBlobs();
    ~StoredBlobs();
  };
  // LayOutAllBlobs for the blobs `stored` points at, in the same order and
  // to the same bytes, without reading the records again; sets each row's
  // fields to point at the new blocks.
  void LayOutStoredBlobs(uint16_t mod, StoredBlobs& stored, const BlobLayout::Emit& emit) const;
  // PackStreamed's one read of the `n` records: each handed to `scan` (if
  // any), the blob fields kept in `stored`, held while the memory budget
  // has room for them, else in work files. Returns how many were read.
  size_t ReadForPack(size_t n, LayoutIndexScan* scan, StoredBlobs* stored) const;
  // Writes the .MB that `group` holds ahead of the rest while `scan` (if
  // any) makes the index files, each written ahead too and put in `group`.
  void WriteMemoBesideIndexes(platform::FileGroup* group, LayoutIndexScan* scan);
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
  // Refuses a rewrite of the whole file: ReadOnly, or pending changes.
  void RequireUnchanged() const;
  // Commits `image`, a whole table file, with what `others` puts in the
  // group, and takes what the image holds; `same_key`: the image must be
  // encrypted as the table is (an index rewrite), else any table will do.
  void CommitImage(std::string image, const std::function<void(platform::FileGroup*)>& others, bool same_key);

  std::string path_;
  std::string mb_path_;
  Options options_;  // its Env and sort memory, from whoever opened it
  // The budget's part its rows held in memory stand for.
  MemoryBudget::Lease rows_memory_;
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
  // What RequireSound reports (the file and what is wrong); empty: sound.
  std::string fault_file_;
  std::string fault_;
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

}  // namespace vexo::engine::table_impl
