// The pack of a table: every row from block 1 on and a fresh .MB, from the
// rows held or streamed from the old file of a table too large to hold.
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>

#include "engine/files/table_files.h"
#include "engine/format/db_file.h"
#include "engine/format/field_codec.h"
#include "engine/index/index.h"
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

void ParadoxTable::LayOutStoredBlobs(uint16_t mod, const StoredBlobs& stored, const BlobLayout::Emit& emit,
                                     char* new_fields) const {
  BlobLayout layout(kMbBlock, mod, mb_path_, emit);
  const size_t n = stored.stride ? stored.fields.size() / stored.stride : 0;
  for (const bool shared_pass : {true, false}) {
    for (size_t r = 0; r < n; ++r) {
      const char* old = stored.fields.data() + r * stored.stride;
      for (const auto& [i, at] : stored.at) {
        const FieldDef& f = info_.fields[i];
        const bool graphic = f.type == FieldType::Graphic;
        const size_t size = StoredBlobSize(f, old + at);
        // Values the record holds whole go with the first pass.
        const bool in_record = size == 0 || (!graphic && size <= LeaderSize(f));
        const bool shared = in_record || BlobAppender::Shares(graphic ? size + kGraphicPrefix : size, graphic);
        if (shared != shared_pass) continue;
        std::string value;
        if (size != 0) value = ReadBlob(f, old + at, static_cast<uint32_t>(r)).s;
        const BlobRef ref = layout.Place(f, value, static_cast<uint32_t>(r));
        PutBlobField(f, new_fields + r * stored.stride + at, value, ref);
      }
    }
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
  stored->fields.resize(has_blobs_ ? n * stored->stride : 0);
  size_t seen = 0;
  ForEachRecord(*image_, [&](uint32_t r, const char* rec) {
    ++seen;
    if (scan) scan->Take(r, rec);
    if (!has_blobs_ || r >= n) return;
    char* to = stored->fields.data() + r * stored->stride;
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
  StoredBlobs stored;
  const size_t seen = ReadForPack(n, scan.get(), &stored);
  // Only a table held can be put back in key order.
  if (scan && !scan->ordered()) return false;
  if (seen != n) throw EngineError(Status::Corrupt, path_, "the table changed while it was read");
  // Each record's blob fields as they point into the new .MB, set in place
  // of the old ones as the .MB is written (every blob read once: a field
  // set keeps its blob's length, so the pass that follows still sees which
  // fields are its own), before the .DB that holds them. Counted in the
  // budget while there is room beside the sorts of the index files.
  MemoryBudget& budget = BudgetOf(options_);
  const MemoryBudget::Lease fields_memory = budget.TryReserve(stored.fields.size(), budget.usable() / 4);
  std::string& blob_fields = stored.fields;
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
        const char* fields = blob_fields.data() + r * stored.stride;
        for (const auto& [i, off] : stored.at) std::memcpy(at + offsets_[i], fields + off, info_.fields[i].size);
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
      LayOutStoredBlobs(mod, stored, emit, blob_fields.data());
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
