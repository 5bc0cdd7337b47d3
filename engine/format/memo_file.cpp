#include "engine/format/memo_file.h"

#include <algorithm>
#include <cstring>

#include "engine/format/crypt.h"
#include "engine/format/status.h"
#include "platform/coding.h"

namespace vexo::engine {

using platform::DecodeFixed16;
using platform::DecodeFixed32;
using platform::EncodeFixed16;
using platform::EncodeFixed32;

namespace {

constexpr size_t kSharedHead = 12;
constexpr size_t kSlots = 64;
constexpr size_t kSlotSize = 5;
constexpr size_t kSharedDataStart = 0x150;  // first chunk after the slot table
constexpr size_t kChunk = 16;
constexpr size_t kSingleHead = 9;
// Blobs up to this size share blocks; larger ones get a block of their own.
constexpr size_t kSharedThreshold = 2048;
// The most read ahead of the blob asked for.
constexpr size_t kMaxWindow = size_t{1} << 20;
// Encrypted files are scrambled in chunks of this many bytes.
constexpr size_t kMbChunk = 256;

}  // namespace

BlobReader::BlobReader(std::unique_ptr<platform::RandomAccessFile> file, std::string path, uint32_t key)
    : file_(std::move(file)), path_(std::move(path)), key_(key) {
  size_ = file_->Size();
  if (size_ < 256) {
    header_fault_ = "the file (" + std::to_string(size_) + " bytes) is too short for its header block";
    return;
  }
  // The header is a block of type 0, one 4 KB unit or more long; a file
  // whose first bytes are anything else is not a memo file as written.
  const std::string head = ReadPlain(0, 256, "the header");
  const uint8_t type = static_cast<uint8_t>(head[mbb::kType]);
  if (type != mbb::kHeader) {
    header_fault_ = "its header block has type " + std::to_string(type) + ", not 0";
  } else if (DecodeFixed16(head.data() + mbb::kLength) == 0) {
    header_fault_ = "its header block claims a length of 0 blocks";
  } else {
    mod_count_ = DecodeFixed16(head.data() + mbb::kModCount);
  }
}

std::string BlobReader::ReadStored(uint64_t offset, size_t n) const {
  std::string out(n, '\0');
  ReadInto(offset, n, out.data());
  return out;
}

void BlobReader::ReadInto(uint64_t offset, size_t n, char* out) const {
  size_t got = 0;
  while (got < n) {
    const size_t r = file_->Read(offset + got, n - got, out + got);
    if (r == 0) break;
    got += r;
  }
  if (got != n) {
    throw EngineError(Status::Io, path_, "short read at offset " + std::to_string(offset + got));
  }
}

std::string BlobReader::ReadPlain(uint64_t offset, size_t n, const std::string& where) const {
  if (offset > size_ || n > size_ - offset) {
    ThrowCorrupt(path_, where + ": bytes " + std::to_string(offset) + ".." + std::to_string(offset + n) +
                       " lie beyond the end of the file (" + std::to_string(size_) + " bytes)");
  }
  if (window_.Holds(offset, n)) return Take(&window_, offset, n);
  if (behind_.Holds(offset, n)) return Take(&behind_, offset, n);
  const uint64_t block = offset / kMbBlock * kMbBlock;
  if (offset + n <= block + kMbBlock && !window_.bytes.empty() && offset < window_.at) {
    // Behind the window: a block that records further on still point into
    // is read alone, the window left where it is.
    Fill(&behind_, block, kMbBlock);
    return Take(&behind_, offset, n);
  }
  if (offset + n - block <= kMaxWindow) {
    const bool onward =
        !window_.bytes.empty() && offset >= window_.at && offset < window_.at + window_.bytes.size() + ahead_;
    ahead_ = onward ? std::min(2 * ahead_, kMaxWindow) : kMbBlock;
    Fill(&window_, block, std::max<size_t>(ahead_, static_cast<size_t>(offset + n - block)));
    return Take(&window_, offset, n);
  }
  if (key_ == 0) return ReadStored(offset, n);
  // Scrambled in 256-byte chunks: read whole chunks around the range.
  const uint64_t start = offset / 256 * 256;
  uint64_t end = (offset + n + 255) / 256 * 256;
  if (end > size_) end = size_;
  std::string chunk = ReadStored(start, static_cast<size_t>(end - start));
  DecryptMbBytes(chunk.data(), chunk.size(), key_);
  return chunk.substr(static_cast<size_t>(offset - start), n);
}

void BlobReader::Fill(Span* span, uint64_t from, size_t n) const {
  // Whole 4 KB blocks; the file's last block may be short. The buffer is
  // kept from one read to the next, empty while it holds nothing valid.
  n = static_cast<size_t>(std::min<uint64_t>((n + kMbBlock - 1) / kMbBlock * kMbBlock, size_ - from));
  std::string bytes = std::move(span->bytes);
  span->bytes.clear();
  bytes.resize(n);
  ReadInto(from, n, bytes.data());
  span->plain.assign((n + kMbChunk - 1) / kMbChunk, key_ == 0 ? 1 : 0);
  span->bytes = std::move(bytes);
  span->at = from;
}

std::string BlobReader::Take(Span* span, uint64_t offset, size_t n) const {
  const size_t from = static_cast<size_t>(offset - span->at);
  if (key_ != 0 && n > 0) {
    // Every chunk is unscrambled alike wherever it lies, so runs of chunks
    // not yet done are unscrambled on their own.
    const size_t last = (from + n - 1) / kMbChunk;
    for (size_t c = from / kMbChunk; c <= last;) {
      if (span->plain[c]) {
        ++c;
        continue;
      }
      size_t end = c;
      while (end <= last && !span->plain[end]) span->plain[end++] = 1;
      const size_t begin = c * kMbChunk;
      DecryptMbBytes(span->bytes.data() + begin, std::min(end * kMbChunk, span->bytes.size()) - begin, key_);
      c = end;
    }
  }
  return span->bytes.substr(from, n);
}

std::string BlobPlaceFault(const FieldDef& f, const char* p, bool mb_there, uint64_t mb_size, bool* in_record) {
  const BlobRef ref = ReadBlobRef(f, p);
  *in_record = true;
  if (ref.length == 0) return "";
  const bool graphic = f.type == FieldType::Graphic && ref.block_offset != 0;
  if (graphic && ref.length < kGraphicPrefix) {
    return "graphic of " + std::to_string(ref.length) + " bytes lacks its prefix";
  }
  if ((graphic ? ref.length - kGraphicPrefix : ref.length) <= LeaderSize(f)) return "";
  const uint64_t at = ref.block_offset;
  if (at == 0) {
    return "a blob of " + std::to_string(ref.length) + " bytes is said to be in the record, whose field holds only " +
           std::to_string(LeaderSize(f));
  }
  *in_record = false;
  if (!mb_there) return "the blob's memo file is missing";
  if (at % kMbBlock != 0) return "blob pointer " + std::to_string(at) + " is not a block of the file";
  const std::string file_size = " the end of the file (" + std::to_string(mb_size) + " bytes)";
  if (at + kSharedHead > mb_size) return "blob pointer " + std::to_string(at) + " lies beyond" + file_size;
  if (ref.index == 0xFF && at + kSingleHead + uint64_t{ref.length} > mb_size) {
    return "the blob of " + std::to_string(ref.length) + " bytes at " + std::to_string(at) + " runs past" + file_size;
  }
  return "";
}

std::string BlobReader::Read(const BlobRef& ref, const std::string& where) const {
  if (!header_fault_.empty()) ThrowCorrupt(path_, where + ": the memo file cannot be read: " + header_fault_);
  const uint64_t at = ref.block_offset;
  if (at % kMbBlock != 0 || at == 0) {
    ThrowCorrupt(path_, where + ": blob pointer " + std::to_string(at) + " is not a block of the file");
  }
  // Some writers leave the last block short; the data it holds is checked
  // against the file's end when it is read.
  if (at + kSharedHead > size_) {
    ThrowCorrupt(path_, where + ": blob pointer " + std::to_string(at) + " lies beyond the end of the file (" +
                       std::to_string(size_) + " bytes)");
  }
  const std::string head = ReadPlain(at, kSharedHead, where);
  const uint8_t type = static_cast<uint8_t>(head[mbb::kType]);
  const uint64_t block_bytes = static_cast<uint64_t>(DecodeFixed16(head.data() + mbb::kLength)) * kMbBlock;
  if (type == mbb::kSingle) {
    if (ref.index != 0xFF) {
      ThrowCorrupt(path_, where + ": slot " + std::to_string(ref.index) + " given for a single-blob block");
    }
    const uint32_t length = DecodeFixed32(head.data() + mbb::kBlobLength);
    if (length != ref.length) {
      ThrowCorrupt(path_, where + ": the block at " + std::to_string(at) + " holds " + std::to_string(length) +
                         " bytes, the record says " + std::to_string(ref.length));
    }
    if (kSingleHead + static_cast<uint64_t>(length) > block_bytes) {
      ThrowCorrupt(path_, where + ": blob of " + std::to_string(length) + " bytes overruns its block at " +
                         std::to_string(at));
    }
    // A block written over since the record was (or written over by
    // something else) gives another modification number.
    const uint16_t mod = DecodeFixed16(head.data() + mbb::kBlobMod);
    if (mod != ref.mod) {
      ThrowCorrupt(path_, where + ": the block at " + std::to_string(at) + " has modification number " +
                         std::to_string(mod) + ", the record says " + std::to_string(ref.mod));
    }
    return ReadPlain(at + kSingleHead, length, where);
  }
  if (type == mbb::kShared) {
    if (ref.index >= kSlots) {
      ThrowCorrupt(path_, where + ": slot " + std::to_string(ref.index) + " of the shared block at " +
                         std::to_string(at) + " does not exist");
    }
    // A shared block is one 4 KB unit.
    if (block_bytes != kMbBlock) {
      ThrowCorrupt(path_, where + ": the shared block at " + std::to_string(at) + " claims a length of " +
                         std::to_string(block_bytes / kMbBlock) + " blocks, not 1");
    }
    const std::string slot = ReadPlain(at + kSharedHead + kSlotSize * ref.index, kSlotSize, where);
    const size_t data_at = static_cast<uint8_t>(slot[mbb::kSlotChunk]) * kChunk;
    const size_t chunks = static_cast<uint8_t>(slot[mbb::kSlotChunks]);
    const size_t last = static_cast<uint8_t>(slot[mbb::kSlotLastBytes]);
    if (data_at == 0 || chunks == 0 || last == 0 || last > kChunk) {
      ThrowCorrupt(path_, where + ": slot " + std::to_string(ref.index) + " of the shared block at " +
                         std::to_string(at) + " is empty");
    }
    const size_t length = (chunks - 1) * kChunk + last;
    if (length != ref.length) {
      ThrowCorrupt(path_, where + ": slot " + std::to_string(ref.index) + " of the block at " +
                         std::to_string(at) + " holds " + std::to_string(length) + " bytes, the record says " +
                         std::to_string(ref.length));
    }
    if (data_at + length > kMbBlock) {
      ThrowCorrupt(path_, where + ": slot " + std::to_string(ref.index) + " of the block at " +
                         std::to_string(at) + " overruns the block");
    }
    const uint16_t mod = DecodeFixed16(slot.data() + mbb::kSlotMod);
    if (mod != ref.mod) {
      ThrowCorrupt(path_, where + ": slot " + std::to_string(ref.index) + " of the block at " + std::to_string(at) +
                         " has modification number " + std::to_string(mod) + ", the record says " +
                         std::to_string(ref.mod));
    }
    return ReadPlain(at + data_at, length, where);
  }
  ThrowCorrupt(path_, where + ": blob pointer " + std::to_string(at) + " leads to a block of type " +
                     std::to_string(type) + ", not to blob data");
}

BlobAppender::BlobAppender(uint64_t first_offset, uint16_t mod) : first_offset_(first_offset), mod_(mod) {}

BlobRef BlobAppender::Add(std::string_view data, bool own_block) {
  // A single-blob block counts its length in 4 KB units in 16 bits, and
  // records point at blocks with 24 bits above the slot byte.
  if (data.size() > 0xFFFFull * kMbBlock - kSingleHead) {
    throw EngineError(Status::InvalidParameter, "",
                      "a blob of " + std::to_string(data.size()) + " bytes is larger than a memo file holds");
  }
  if (first_offset_ + bytes_.size() + data.size() + 2 * kMbBlock > 0xFFFFFF00ull) {
    throw EngineError(Status::InvalidParameter, "", "the memo file would grow beyond 4 GB");
  }
  BlobRef ref;
  ref.length = static_cast<uint32_t>(data.size());
  ref.mod = mod_;
  const size_t chunks = (data.size() + kChunk - 1) / kChunk;
  if (Shares(data.size(), own_block)) {
    const bool fits = shared_open_ && next_slot_ >= 0 && kSharedDataStart + (next_chunk_ + chunks) * kChunk <= kMbBlock;
    if (!fits) {
      shared_at_ = bytes_.size();
      bytes_.append(kMbBlock, '\0');
      bytes_[shared_at_ + mbb::kType] = static_cast<char>(mbb::kShared);
      EncodeFixed16(bytes_.data() + shared_at_ + mbb::kLength, 1);
      shared_open_ = true;
      next_slot_ = kSlots - 1;
      next_chunk_ = 0;
    }
    char* block = bytes_.data() + shared_at_;
    const size_t data_at = kSharedDataStart + next_chunk_ * kChunk;
    std::memcpy(block + data_at, data.data(), data.size());
    char* slot = block + kSharedHead + kSlotSize * next_slot_;
    slot[mbb::kSlotChunk] = static_cast<char>(data_at / kChunk);
    slot[mbb::kSlotChunks] = static_cast<char>(chunks);
    EncodeFixed16(slot + mbb::kSlotMod, mod_);
    slot[mbb::kSlotLastBytes] = static_cast<char>(data.size() - (chunks - 1) * kChunk);
    ref.block_offset = static_cast<uint32_t>(first_offset_ + shared_at_);
    ref.index = static_cast<uint8_t>(next_slot_);
    --next_slot_;
    next_chunk_ += chunks;
    return ref;
  }
  const size_t units = (kSingleHead + data.size() + kMbBlock - 1) / kMbBlock;
  const size_t at = bytes_.size();
  bytes_.append(units * kMbBlock, '\0');
  char* block = bytes_.data() + at;
  block[mbb::kType] = static_cast<char>(mbb::kSingle);
  EncodeFixed16(block + mbb::kLength, static_cast<uint16_t>(units));
  EncodeFixed32(block + mbb::kBlobLength, static_cast<uint32_t>(data.size()));
  EncodeFixed16(block + mbb::kBlobMod, mod_);
  std::memcpy(block + kSingleHead, data.data(), data.size());
  ref.block_offset = static_cast<uint32_t>(first_offset_ + at);
  ref.index = 0xFF;
  return ref;
}

bool BlobAppender::Shares(size_t size, bool own_block) { return !own_block && size <= kSharedThreshold; }

std::string BlobAppender::TakeDone(bool close) {
  if (close) shared_open_ = false;
  const size_t done = shared_open_ ? shared_at_ : bytes_.size();
  std::string out;
  if (done == bytes_.size()) {
    // All of it, as a run of large blobs gives: handed over without a copy.
    out.swap(bytes_);
  } else if (done > 0) {
    out = bytes_.substr(0, done);
    bytes_.erase(0, done);
  }
  if (shared_open_) shared_at_ -= done;
  first_offset_ += done;
  return out;
}

std::string NewMbHeader(uint16_t mod_count) {
  std::string h(kMbBlock, '\0');
  h[mbb::kType] = static_cast<char>(mbb::kHeader);
  EncodeFixed16(h.data() + mbb::kLength, 1);
  EncodeFixed16(h.data() + mbb::kModCount, mod_count);
  EncodeFixed16(h.data() + mbb::kBaseBlockSize, static_cast<uint16_t>(kMbBlock));
  EncodeFixed16(h.data() + mbb::kSharedBlockSize, static_cast<uint16_t>(kMbBlock));
  h[mbb::kChunkSize] = static_cast<char>(kChunk);
  EncodeFixed16(h.data() + mbb::kSlotsPerBlock, static_cast<uint16_t>(kSlots));
  EncodeFixed16(h.data() + mbb::kSharedThreshold, static_cast<uint16_t>(kSharedThreshold));
  return h;
}

}  // namespace vexo::engine
