// The .MB file that holds blob data (memos, graphics, OLE, binary).
//
// It is a sequence of blocks, each a multiple of 4 KB, led by:
//   u8 type (0 header, 2 one blob, 3 shared by small blobs, 4 free),
//   u16 length in 4 KB units.
// Type 2: u32 blob length, u16 modification number, then the data.
// Type 3: a 12-byte head, then 64 five-byte slots (data offset / 16,
//   length in 16-byte chunks, u16 modification number, bytes in the last
//   chunk 1..16); slots are handed out from the last one down and data from
//   offset 0x150 up.
// A record points at a blob with the block's offset and, in the low byte,
// the slot (0xFF for a type 2 block). Encrypted tables scramble the whole
// file, header included.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/format/field_codec.h"
#include "platform/env.h"

namespace vexo::engine {

constexpr size_t kMbBlock = 4096;

// Where the fields of a .MB block lie, from the block's start: every
// block's head, then what its type adds.
namespace mbb {
constexpr size_t kType = 0x00;    // u8, one of the kinds below
constexpr size_t kLength = 0x01;  // u16, in 4 KB units
// The header block (type kHeader).
constexpr size_t kModCount = 0x03;          // u16
constexpr size_t kBaseBlockSize = 0x0B;     // u16
constexpr size_t kSharedBlockSize = 0x0D;   // u16
constexpr size_t kChunkSize = 0x10;         // u8
constexpr size_t kSlotsPerBlock = 0x11;     // u16
constexpr size_t kSharedThreshold = 0x13;   // u16, the largest blob a shared block takes
// A single-blob block (type kSingle), its data behind the head.
constexpr size_t kBlobLength = 0x03;  // u32
constexpr size_t kBlobMod = 0x07;     // u16
// A slot of a shared block (type kShared), from the slot's start.
constexpr size_t kSlotChunk = 0x00;      // u8, the data's offset in 16-byte chunks
constexpr size_t kSlotChunks = 0x01;     // u8, the data's length in chunks
constexpr size_t kSlotMod = 0x02;        // u16
constexpr size_t kSlotLastBytes = 0x04;  // u8, bytes in the last chunk (1 to 16)

constexpr uint8_t kHeader = 0;
constexpr uint8_t kSingle = 2;
constexpr uint8_t kShared = 3;
}  // namespace mbb

// Reads blobs from an existing .MB file, one block at a time.
class BlobReader {
 public:
  BlobReader(std::unique_ptr<platform::RandomAccessFile> file, std::string path, uint32_t key);
  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }
  uint16_t mod_count() const { return mod_count_; }
  // What is wrong with the file's header block ("its header block has type
  // 88, not 0"); empty when it is sound. Every blob read fails while it is
  // not, since the blocks behind a damaged header cannot be trusted.
  const std::string& header_fault() const { return header_fault_; }

  // The `ref.length` bytes a record points at. `where` says which record
  // and field, for the message of the EngineError(Corrupt) on a bad pointer
  // or a block that does not agree with it (its type, the length, the
  // modification number).
  std::string Read(const BlobRef& ref, const std::string& where) const;

  // Copies [offset, offset+n) of the file as stored (still scrambled).
  std::string ReadStored(uint64_t offset, size_t n) const;

 private:
  std::string ReadPlain(uint64_t offset, size_t n, const std::string& where) const;
  void ReadInto(uint64_t offset, size_t n, char* out) const;

  std::unique_ptr<platform::RandomAccessFile> file_;
  std::string path_;
  uint32_t key_;
  uint64_t size_ = 0;
  uint16_t mod_count_ = 0;
  std::string header_fault_;
  // A run of whole 4 KB blocks of the file, as stored; each 256-byte chunk
  // is unscrambled the first time a read reaches it, since blob blocks
  // hold unused room that nobody reads.
  struct Span {
    std::string bytes;
    std::vector<uint8_t> plain;  // per chunk: unscrambled already
    uint64_t at = 0;             // file offset of bytes[0]; a multiple of 4 KB
    bool Holds(uint64_t offset, size_t n) const {
      return !bytes.empty() && offset >= at && offset - at <= bytes.size() && n <= bytes.size() - (offset - at);
    }
  };
  void Fill(Span* span, uint64_t from, size_t n) const;
  std::string Take(Span* span, uint64_t offset, size_t n) const;

  // Read ahead of the blob asked for. Blobs are mostly read in the order
  // they lie in the file, so a miss just past the window reads twice as far
  // ahead next time (up to 1 MB); a jump elsewhere reads one 4 KB block.
  mutable Span window_;
  mutable size_t ahead_ = 0;
  // The last block read behind the window: a shared block that small blobs
  // of later records still point back into.
  mutable Span behind_;
};

// Why blob field `f` of a record (its bytes at `p`) cannot point at a blob
// in a .MB of `mb_size` bytes (`mb_there` false: there is no .MB): the block
// it names is not one of the file, or the blob runs past the file's end.
// Empty when it may be right, or when the record holds the value whole.
// Reads nothing: what the block itself holds is checked when it is read.
// `in_record` is set when the fault is the record's own (a pointer to no
// block for a value its field cannot hold), not the .MB's.
std::string BlobPlaceFault(const FieldDef& f, const char* p, bool mb_there, uint64_t mb_size, bool* in_record);

// Lays out new blobs in fresh blocks placed from `first_offset` on (a
// multiple of 4 KB): small ones share type 3 blocks, large ones get type 2
// blocks. The bytes are plain; the caller scrambles them when needed.
class BlobAppender {
 public:
  BlobAppender(uint64_t first_offset, uint16_t mod);
  // `own_block`: a single-blob block whatever the size (graphics, which
  // Paradox keeps in blocks of their own).
  BlobRef Add(std::string_view data, bool own_block = false);
  const std::string& bytes() const { return bytes_; }
  // Whether a blob of `size` bytes goes to a shared block.
  static bool Shares(size_t size, bool own_block);
  // Hands over the blocks no later Add changes (all but an open shared
  // block), so that a long run of blobs streams out without being held.
  // `close`: the shared block too; later small blobs start a new one.
  std::string TakeDone(bool close = false);

 private:
  uint64_t first_offset_;
  uint16_t mod_;
  std::string bytes_;
  size_t shared_at_ = 0;     // offset in bytes_ of the open type 3 block
  bool shared_open_ = false;
  int next_slot_ = 0;        // next free slot of that block, counting down
  size_t next_chunk_ = 0;    // next free 16-byte chunk of that block
};

// The 4 KB header block of a new .MB file.
std::string NewMbHeader(uint16_t mod_count);

}  // namespace vexo::engine
