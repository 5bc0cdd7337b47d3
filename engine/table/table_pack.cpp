// The pack of a table: every row from block 1 on and a fresh .MB, from the
// rows held or streamed from the old file of a table too large to hold.
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>

#include "engine/files/table_files.h"
#include "engine/format/db_file.h"
#include "engine/format/field_codec.h"
#include "engine/index/index.h"
#include "engine/index/record_sort.h"
#include "engine/table/paradox_table.h"
#include "platform/threads.h"

namespace vexo::engine::table_impl {

void ParadoxTable::EachRow(const std::function<void(size_t r, const char* data, const Row* row)>& visit) const {
  if (!deferred_) {
    for (size_t r = 0; r < rows_.size(); ++r) visit(r, rows_[r].data(), &rows_[r]);
    return;
  }
  ForEachRecord(*image_, [&](uint32_t r, const char* data) { visit(r, data, nullptr); });
}

size_t ParadoxTable::BlobSize(const char* data, const Row* row, size_t i) const {
  if (row && row->blobs) return (*row->blobs)[i].size();
  return StoredBlobSize(info_.fields[i], data + offsets_[i]);
}

size_t ParadoxTable::StoredBlobSize(const FieldDef& f, const char* p) {
  const BlobRef ref = ReadBlobRef(f, p);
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

// Rows of a fixed size written once in order, then read in order by each
// pass, which may change them for the passes after: held, or (when the
// memory budget has no room for them) in work files beside the table, a
// piece at a time, each pass reading one file and writing the next.
class ParadoxTable::StoredBlobs::Rows {
 public:
  Rows(platform::Env* env, const std::string& near, size_t stride, size_t n, bool spill)
      : stride_(std::max<size_t>(stride, 1)), spill_(spill), files_(env, near), env_(env) {
    if (!spill_) {
      held_.resize(n * stride);
      return;
    }
    piece_ = std::max<size_t>(1, kPiece / stride_) * stride_;
    pending_.reserve(piece_);
    out_ = files_.Create(&path_);
  }
  bool spilled() const { return spill_; }
  // Room for the next row of the first fill, written before the next call.
  char* Next() {
    if (!spill_) return held_.data() + filled_++ * stride_;
    if (pending_.size() + stride_ > piece_) Flush();
    pending_.resize(pending_.size() + stride_);
    ++filled_;
    return pending_.data() + pending_.size() - stride_;
  }
  // Reads the rows in order as the last pass left them.
  class Reader {
   public:
    explicit Reader(Rows* rows) : rows_(rows) {
      if (rows_->spill_) file_ = rows_->env_->OpenForRead(rows_->path_);
    }
    char* Next() {
      if (!file_) return rows_->held_.data() + r_++ * rows_->stride_;
      if (pos_ == piece_.size()) {
        const uint64_t size = uint64_t{rows_->filled_} * rows_->stride_;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(size - at_, rows_->piece_));
        if (want == 0) throw EngineError(Status::Internal, rows_->path_, "more rows read back than were written");
        piece_.resize(want);
        if (file_->Read(at_, want, piece_.data()) != want) {
          throw EngineError(Status::Io, rows_->path_, "a work file was cut short while it was read back");
        }
        at_ += want;
        pos_ = 0;
      }
      ++r_;
      pos_ += rows_->stride_;
      return piece_.data() + pos_ - rows_->stride_;
    }

   private:
    Rows* rows_;
    std::unique_ptr<platform::RandomAccessFile> file_;
    std::string piece_;
    uint64_t at_ = 0;
    size_t pos_ = 0;
    size_t r_ = 0;
  };
  Reader Read() {
    EndFill();
    return Reader(this);
  }
  // Each row in order handed to `visit`, which may change it.
  void Rewrite(const std::function<void(size_t r, char* row)>& visit) {
    Reader in = Read();
    if (!spill_) {
      for (size_t r = 0; r < filled_; ++r) visit(r, in.Next());
      return;
    }
    std::string next_path;
    std::unique_ptr<platform::WritableFile> out = files_.Create(&next_path);
    for (size_t r = 0; r < filled_; ++r) {
      char* row = in.Next();
      visit(r, row);
      pending_.append(row, stride_);
      if (pending_.size() + stride_ > piece_) {
        out->Append(pending_);
        pending_.clear();
      }
    }
    if (!pending_.empty()) out->Append(pending_);
    pending_.clear();
    out->Close();
    files_.Remove(path_);
    path_ = next_path;
  }

 private:
  static constexpr size_t kPiece = size_t{1} << 20;
  void Flush() {
    out_->Append(pending_);
    pending_.clear();
  }
  void EndFill() {
    if (!out_) return;
    if (!pending_.empty()) Flush();
    out_->Close();
    out_.reset();
  }

  const size_t stride_;
  const bool spill_;
  RunFiles files_;
  platform::Env* env_;
  std::string held_;
  size_t filled_ = 0;
  size_t piece_ = 0;
  std::string pending_;
  std::string path_;
  std::unique_ptr<platform::WritableFile> out_;
};

ParadoxTable::StoredBlobs::StoredBlobs() = default;
ParadoxTable::StoredBlobs::~StoredBlobs() = default;

void ParadoxTable::LayOutStoredBlobs(uint16_t mod, StoredBlobs& stored, const BlobLayout::Emit& emit) const {
  BlobLayout layout(kMbBlock, mod, mb_path_, emit);
  for (const bool shared_pass : {true, false}) {
    // A field set keeps its blob's length, so the pass that follows still
    // sees which fields are its own.
    stored.rows->Rewrite([&](size_t r, char* row) {
      for (const auto& [i, at] : stored.at) {
        const FieldDef& f = info_.fields[i];
        const bool graphic = f.type == FieldType::Graphic;
        const size_t size = StoredBlobSize(f, row + at);
        // Values the record holds whole go with the first pass.
        const bool in_record = size == 0 || (!graphic && size <= LeaderSize(f));
        const bool shared = in_record || BlobAppender::Shares(graphic ? size + kGraphicPrefix : size, graphic);
        if (shared != shared_pass) continue;
        std::string value;
        if (size != 0) value = ReadBlob(f, row + at, static_cast<uint32_t>(r)).s;
        const BlobRef ref = layout.Place(f, value, static_cast<uint32_t>(r));
        PutBlobField(f, row + at, value, ref);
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
  WithIoErrors([&] {
    RequireWritable();
    if (deferred_ && PackStreamed()) return;
    Materialize();
    CloseUp();
    const IndexFileSet indexes = FindIndexFiles(path_, options_.env);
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
  });
}

size_t ParadoxTable::ReadForPack(size_t n, LayoutIndexScan* scan, StoredBlobs* stored) const {
  for (size_t i = 0; i < info_.fields.size(); ++i) {
    if (!IsBlob(info_.fields[i].type)) continue;
    stored->at.push_back({i, stored->stride});
    stored->stride += info_.fields[i].size;
  }
  size_t seen = 0;
  ForEachRecord(*image_, [&](uint32_t r, const char* rec) {
    ++seen;
    if (scan) scan->Take(r, rec);
    if (!has_blobs_ || r >= n) return;
    char* to = stored->rows->Next();
    for (const auto& [i, at] : stored->at) std::memcpy(to + at, rec + offsets_[i], info_.fields[i].size);
  });
  return seen;
}

void ParadoxTable::WriteMemoBesideIndexes(platform::FileGroup* group, LayoutIndexScan* scan) {
  // The index files are made beside the .MB's write, from other files, and
  // each written ahead as soon as it is made, in a group of their own
  // until both are done; a blob that cannot be read is still the fault
  // reported first, and nothing is then in place of the old files.
  platform::FileGroup indexes(options_.env);
  indexes.NewFilesLike(path_);
  const FileSink ahead = WriteAheadInto(&indexes);
  platform::ThreadGroup indexing;
  // Without a thread to spare, the index files are made after the .MB.
  if (scan && has_blobs_) indexing.Start(1, [&](size_t) { scan->Files(ahead); });
  try {
    if (has_blobs_) group->WriteAhead(mb_path_);
  } catch (...) {
    indexing.Join();
    throw;
  }
  if (indexing.size() > 0) {
    if (std::exception_ptr index_fault = indexing.Join()) std::rethrow_exception(index_fault);
  } else if (scan) {
    scan->Files(ahead);
  }
  group->TakeFrom(&indexes);
}

bool ParadoxTable::PackStreamed() {
  const size_t rs = info_.record_size;
  const size_t n = deferred_->total;
  const bool keyed = info_.file_type == 0 && info_.key_field_count > 0;
  const IndexFileSet indexes = FindIndexFiles(path_, options_.env);
  const uint16_t mod = NextMod();
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  const Layout layout = PackedLayout(std::move(order), (block_size_ - kBlockHeader) / rs, path_);
  BlockPlan plan;
  plan.chain = layout.chain;
  plan.file_blocks = static_cast<uint32_t>(layout.chain.size());
  std::string header = NewHeader(plan);
  // One read of the records: what the index files need (the key order, the
  // first key of each new block, what the indexes carried over hold) and
  // every record's blob fields, so that the blobs are laid out (and read)
  // from those alone, without reading the .DB again.
  std::unique_ptr<LayoutIndexScan> scan;
  if (keyed || !indexes.empty()) scan = std::make_unique<LayoutIndexScan>(options_, *image_, layout);
  // Each record's blob fields as they point into the new .MB, set in place
  // of the old ones as the .MB is written (every blob read once), before
  // the .DB that holds them. Held while the budget has room for them beside
  // the sorts of the index files, else kept in work files beside the table.
  StoredBlobs stored;
  MemoryBudget& budget = BudgetOf(options_);
  size_t stride = 0;
  for (const FieldDef& f : info_.fields) stride += IsBlob(f.type) ? f.size : 0;
  const size_t fields_bytes = has_blobs_ ? n * stride : 0;
  const MemoryBudget::Lease fields_memory = budget.TryReserve(fields_bytes, budget.usable() / 4);
  if (has_blobs_) {
    stored.rows = std::make_unique<StoredBlobs::Rows>(options_.env, path_, stride, n,
                                                      /*spill=*/fields_bytes > 0 && !fields_memory);
  }
  const size_t seen = ReadForPack(n, scan.get(), &stored);
  // Only a table held can be put back in key order.
  if (scan && !scan->ordered()) return false;
  if (seen != n) throw EngineError(Status::Corrupt, path_, "the table changed while it was read");
  auto write = [&](platform::WritableFile* out) {
    auto stream = image_->open_records();
    std::optional<StoredBlobs::Rows::Reader> fields;
    if (has_blobs_) fields.emplace(stored.rows->Read());
    BlockWriter blocks(out, header, block_size_, rs, key_);
    size_t r = 0;
    for (size_t k = 0; k < layout.chain.size(); ++k) {
      char* at = blocks.Next() + kBlockHeader;
      for (uint16_t j = 0; j < layout.counts[k]; ++j, ++r, at += rs) {
        const char* rec = stream->Next();
        if (!rec) throw EngineError(Status::Corrupt, path_, "the table changed while it was read");
        std::memcpy(at, rec, rs);
        if (!has_blobs_) continue;
        const char* row = fields->Next();
        for (const auto& [i, off] : stored.at) std::memcpy(at + offsets_[i], row + off, info_.fields[i].size);
      }
      blocks.SealInChain(layout.chain, k, layout.counts[k]);
    }
    blocks.Finish();
  };
  platform::FileGroup group(options_.env);
  group.NewFilesLike(path_);
  group.Put(path_, write);
  if (has_blobs_) {
    PutFreshMemoFile(&group, mb_path_, mod, key_, [&](const BlobLayout::Emit& emit) {
      LayOutStoredBlobs(mod, stored, emit);
    });
  }
  WriteMemoBesideIndexes(&group, scan.get());
  group.LockFirst(lock_ ? lock_->mode() : platform::FileLock::Mode::Exclusive);
  lock_ = CommitGroup(group);
  // The table is now the packed file, its records still left in it.
  DbHeader written = ParseDbHeader(header, path_);
  DbBlocks blocks;
  blocks.chain = layout.chain;
  blocks.counts = layout.counts;
  Defer(std::move(written), std::move(blocks));
  OpenMemoFile();
  return true;
}

}  // namespace vexo::engine::table_impl
