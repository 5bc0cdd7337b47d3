// How a table's records and blobs are laid into its files, for every
// writer of them (the table, the restructure, the index builder, repair):
// blobs read out of a record and laid into a new .MB, a fresh .MB put into
// a group, and chains of sealed .DB-form blocks written block by block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/format/field_codec.h"
#include "engine/format/memo_file.h"
#include "engine/format/value.h"
#include "platform/commit.h"
#include "platform/env.h"

namespace vexo::engine {

// Where a field of record `record` (0-based) is, as errors name it:
// `record N, field "NAME"`, N counted from 1.
std::string RecordFieldPlace(uint32_t record, const FieldDef& field);

// The value of blob field `f` of record `record`, whose bytes are at `p`:
// from the record when it holds it whole, otherwise from `blobs` (the
// table's .MB; null when there is none). A pointer that cannot be right is
// Corrupt naming `file`; a blob in a .MB that is missing is NotFound
// naming `mb_path`.
Value ReadBlobValue(const FieldDef& f, const char* p, uint32_t record, const BlobReader* blobs,
                    const std::string& file, const std::string& mb_path);

// Blobs laid out in new .MB blocks from `first_offset` on (BlobAppender),
// each where it goes: in the record when it fits there (graphics never
// do), in the blocks otherwise. With `emit`, every block is handed over as
// soon as no later blob changes it, so that the blobs stream out in file
// order without being held; without it they stay in bytes().
class BlobLayout {
 public:
  using Emit = std::function<void(std::string)>;
  BlobLayout(uint64_t first_offset, uint16_t mod, std::string file, Emit emit = {});
  // The pointer for `value` of blob field `f` of record `record` (0-based);
  // an empty value points nowhere. A blob too large is an error naming the
  // file and the place.
  BlobRef Place(const FieldDef& f, std::string_view value, uint32_t record);
  // Hands over the last blocks (with `emit`).
  void Finish();
  const std::string& bytes() const { return appender_.bytes(); }

 private:
  BlobAppender appender_;
  std::string file_;
  Emit emit_;
};

// Writes blob field `f` at `p`: the leader of `value` and the pointer `ref`.
void PutBlobField(const FieldDef& f, char* p, std::string_view value, const BlobRef& ref);

// The header block of a new .MB, scrambled with `key` (0: left plain).
std::string FreshMbHeader(uint16_t mod, uint32_t key);

// Puts a fresh .MB at `path` in `group`: its header, then the blocks that
// `lay_out` hands to the function it is given, in file order, scrambled
// with `key` as they are written. `lay_out` runs when the group is written.
void PutFreshMemoFile(platform::FileGroup* group, const std::string& path, uint16_t mod, uint32_t key,
                      std::function<void(const BlobLayout::Emit&)> lay_out);

// Writes the blocks of a .DB-form file (a table, a secondary index's .X)
// one after another behind what is there already: into a string, or out
// to a file about 1 MB at a time, so that a large file is never held whole.
class BlockWriter {
 public:
  // Appends to `to` (reserve it first to spare growing it).
  BlockWriter(std::string* to, size_t block_size, size_t rs, uint32_t key);
  // Writes `head`, then the blocks, to `out`.
  BlockWriter(platform::WritableFile* out, std::string head, size_t block_size, size_t rs, uint32_t key);
  // The next block, zeroed; its records go behind its head (kBlockHeader).
  // The pointer holds until the next call.
  char* Next();
  // Seals the block Next gave, holding `count` records, as block `number`
  // between `prev` and `next` (0: none).
  void Seal(uint16_t number, uint16_t next, uint16_t prev, size_t count);
  // Seals it as the k-th (0-based) block of `chain`.
  void SealInChain(const std::vector<uint16_t>& chain, size_t k, size_t count);
  // Seals it as block k + 1 of `blocks` blocks numbered from 1 in order.
  void SealInOrder(size_t k, size_t blocks, size_t count);
  // Writes what is still held to the file.
  void Finish();

 private:
  char* Current() { return (to_ ? to_->data() : piece_.data()) + at_; }
  std::string* to_ = nullptr;
  platform::WritableFile* out_ = nullptr;
  std::string piece_;
  size_t at_ = 0;  // where the current block starts
  size_t block_size_;
  size_t rs_;
  uint32_t key_;
};

// Blocks 1..n of `records` (stored bytes of `rs` each, in order) laid out
// as `counts` says, chained in order and sealed with `key`, appended to
// `to` (a header, say), so that the blocks are not made apart and copied.
void AppendChainBlocks(std::string* to, const std::string& records, size_t rs, size_t block_size,
                       const std::vector<uint16_t>& counts, uint32_t key);

}  // namespace vexo::engine
