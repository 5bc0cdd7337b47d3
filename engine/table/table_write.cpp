// The flush of a table: where each row goes, the new .MB blocks of changed
// blobs, and the .DB written out a few blocks at a time with its index files.
#include <algorithm>
#include <cstring>
#include <functional>

#include "engine/files/table_files.h"
#include "engine/format/crypt.h"
#include "engine/format/db_file.h"
#include "engine/format/field_codec.h"
#include "engine/index/index.h"
#include "engine/table/paradox_table.h"
#include "platform/coding.h"

namespace vexo::engine::table_impl {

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
          if (piece[mbb::kType] == mbb::kHeader) platform::EncodeFixed16(piece.data() + mbb::kModCount, memo.mod);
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
  HeaderFields fields = DecodeHeaderFields(header);
  fields.auto_increment = autoinc_;
  EncodeHeaderFields(fields, &header);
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
  WithIoErrors([&] {
    if (!dirty_) return;
    RequireWritable();
    CloseUp();
    // Index files beside the table are written anew with it. A keyed table
    // has its records put back in key order first, so that a key violation
    // stops the write before any file changes, and gets its .PX even when the
    // file is gone: its key is the header's.
    const IndexFileSet indexes = FindIndexFiles(path_, options_.env);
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
  });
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
  if (with_indexes) companions = IndexFilesForImage(*plain, options_);
  CommitFiles([&](platform::WritableFile* out) { WriteImage(out, header, plan, *plain); }, put_memo,
              std::move(companions));
  TakeWritten(std::move(header), std::move(plan), std::move(plain));
  OpenMemoFile();
}

}  // namespace vexo::engine::table_impl
