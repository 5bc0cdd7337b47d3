#include "engine/files/storage.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/format/crypt.h"
#include "engine/format/db_file.h"
#include "engine/format/status.h"

namespace vexo::engine {

std::string RecordFieldPlace(uint32_t record, const FieldDef& field) {
  return "record " + std::to_string(record + 1) + ", field \"" + field.name + "\"";
}

Value ReadBlobValue(const FieldDef& f, const char* p, uint32_t record, const BlobReader* blobs,
                    const std::string& file, const std::string& mb_path) {
  const BlobRef ref = ReadBlobRef(f, p);
  if (ref.length == 0) return Value::Null();
  const size_t leader = LeaderSize(f);
  const bool graphic = f.type == FieldType::Graphic;
  size_t size = ref.length;
  if (graphic && ref.block_offset != 0) {
    if (size < kGraphicPrefix) {
      ThrowCorrupt(file, RecordFieldPlace(record, f) + ": graphic of " + std::to_string(size) +
                             " bytes lacks its prefix");
    }
    size -= kGraphicPrefix;
  }
  // Data that fits in the leader is read from there, as every reader does.
  if (size <= leader) return Value::Bytes(std::string(p, size));
  if (ref.block_offset == 0) {
    ThrowCorrupt(file, RecordFieldPlace(record, f) + ": a blob of " + std::to_string(ref.length) +
                           " bytes is said to be in the record, whose field holds only " + std::to_string(leader));
  }
  if (!blobs) {
    throw EngineError(Status::NotFound, mb_path, RecordFieldPlace(record, f) + ": the memo file of the table is missing");
  }
  std::string data = blobs->Read(ref, RecordFieldPlace(record, f));
  if (graphic) data.erase(0, kGraphicPrefix);
  return Value::Bytes(std::move(data));
}

BlobLayout::BlobLayout(uint64_t first_offset, uint16_t mod, std::string file, Emit emit)
    : appender_(first_offset, mod), file_(std::move(file)), emit_(std::move(emit)) {}

BlobRef BlobLayout::Place(const FieldDef& f, std::string_view value, uint32_t record) {
  BlobRef ref;
  if (value.empty()) return ref;
  const bool graphic = f.type == FieldType::Graphic;
  if (!graphic && value.size() <= LeaderSize(f)) {
    ref.length = static_cast<uint32_t>(value.size());
    return ref;
  }
  try {
    ref = graphic ? appender_.Add(GraphicPrefix(value.size()) + std::string(value), true) : appender_.Add(value);
  } catch (const EngineError& e) {
    throw EngineError(e.status(), file_, RecordFieldPlace(record, f) + ": " + e.detail());
  }
  if (emit_) {
    std::string done = appender_.TakeDone();
    if (!done.empty()) emit_(std::move(done));
  }
  return ref;
}

void BlobLayout::Finish() {
  if (!emit_) return;
  std::string done = appender_.TakeDone(/*close=*/true);
  if (!done.empty()) emit_(std::move(done));
}

void PutBlobField(const FieldDef& f, char* p, std::string_view value, const BlobRef& ref) {
  std::memset(p, 0, f.size);
  std::memcpy(p, value.data(), std::min(LeaderSize(f), value.size()));
  WriteBlobRef(f, p, ref);
}

std::string FreshMbHeader(uint16_t mod, uint32_t key) {
  std::string head = NewMbHeader(mod);
  if (key) EncryptMbBytes(head.data(), head.size(), key);
  return head;
}

void PutFreshMemoFile(platform::FileGroup* group, const std::string& path, uint16_t mod, uint32_t key,
                      std::function<void(const BlobLayout::Emit&)> lay_out) {
  group->Put(path, [mod, key, lay_out = std::move(lay_out)](platform::WritableFile* out) {
    out->Append(FreshMbHeader(mod, key));
    if (!lay_out) return;
    lay_out([&](std::string bytes) {
      if (key) EncryptMbBytes(bytes.data(), bytes.size(), key);
      out->Append(bytes);
    });
  });
}

namespace {
constexpr size_t kPiece = size_t{1} << 20;
}  // namespace

BlockWriter::BlockWriter(std::string* to, size_t block_size, size_t rs, uint32_t key)
    : to_(to), block_size_(block_size), rs_(rs), key_(key) {}

BlockWriter::BlockWriter(platform::WritableFile* out, std::string head, size_t block_size, size_t rs, uint32_t key)
    : out_(out), piece_(std::move(head)), block_size_(block_size), rs_(rs), key_(key) {
  piece_.reserve(kPiece + block_size_);
}

char* BlockWriter::Next() {
  std::string& buffer = to_ ? *to_ : piece_;
  if (!to_ && piece_.size() >= kPiece) {
    out_->Append(piece_);
    piece_.clear();
  }
  at_ = buffer.size();
  buffer.resize(at_ + block_size_);
  return buffer.data() + at_;
}

void BlockWriter::Seal(uint16_t number, uint16_t next, uint16_t prev, size_t count) {
  SealDbBlock(Current(), block_size_, number, next, prev, count, rs_, key_);
}

void BlockWriter::SealInChain(const std::vector<uint16_t>& chain, size_t k, size_t count) {
  Seal(chain[k], k + 1 < chain.size() ? chain[k + 1] : 0, k > 0 ? chain[k - 1] : 0, count);
}

void BlockWriter::SealInOrder(size_t k, size_t blocks, size_t count) {
  Seal(static_cast<uint16_t>(k + 1), static_cast<uint16_t>(k + 1 < blocks ? k + 2 : 0), static_cast<uint16_t>(k),
       count);
}

void BlockWriter::Finish() {
  if (to_) return;
  out_->Append(piece_);
  piece_.clear();
}

void AppendChainBlocks(std::string* to, const std::string& records, size_t rs, size_t block_size,
                       const std::vector<uint16_t>& counts, uint32_t key) {
  to->reserve(to->size() + counts.size() * block_size);
  BlockWriter blocks(to, block_size, rs, key);
  size_t at = 0;
  for (size_t k = 0; k < counts.size(); ++k) {
    std::memcpy(blocks.Next() + kBlockHeader, records.data() + at, counts[k] * rs);
    at += counts[k] * rs;
    blocks.SealInOrder(k, counts.size(), counts[k]);
  }
}

}  // namespace vexo::engine
