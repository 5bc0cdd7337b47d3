// Files in table form (a .DB, or a secondary index's .X) read whole, and
// where their records lie: the form in which indexes are built, looked up
// and checked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/format/db_file.h"
#include "engine/format/index_file.h"
#include "platform/env.h"

namespace vexo::engine {

// A table's records read from its file in chain order, a block at a time.
class RecordStream {
 public:
  virtual ~RecordStream() = default;
  // The next record, valid until the next call; null after the last.
  virtual const char* Next() = 0;
};

// A file in table form (a .DB, or a secondary index's .X) read whole, or
// (StreamTable) its header and chain alone, its records read again from
// the file whenever they are needed.
struct Image {
  std::string path;
  std::string bytes;
  DbHeader header;
  DbBlocks blocks;
  std::vector<size_t> offsets;
  size_t rs = 0;
  // Set when the records are not held (`blocks.records` is empty): opens a
  // stream over them, `streamed` of them.
  std::function<std::unique_ptr<RecordStream>()> open_records;
  uint32_t streamed = 0;

  const TableInfo& info() const { return header.info; }
  bool held() const { return !open_records; }
  uint32_t count() const {
    if (open_records) return streamed;
    return rs ? static_cast<uint32_t>(blocks.records.size() / rs) : 0;
  }
  // Held records only.
  const char* rec(uint32_t i) const { return blocks.records.data() + static_cast<size_t>(i) * rs; }
  size_t field_bytes(size_t i) const { return RecordBytes(info().fields[i]); }
};

// A whole table file; encrypted ones are read with the key in their header.
Image TableImage(const std::string& path, std::string bytes);
Image LoadTable(platform::Env* env, const std::string& path);
// The table at `path` checked as LoadTable checks it, without holding its
// records: they are read from the file again through `open_records`, which
// throws EngineError(Corrupt) when the file no longer holds what it did.
Image StreamTable(platform::Env* env, const std::string& path);
// The same for a table whose header and chain are known; `blocks.records`
// is left empty.
Image StreamImage(platform::Env* env, const std::string& path, DbHeader header, DbBlocks blocks);
// Reads a file `window` bytes at a time, for reads that mostly follow one
// another: the pieces asked for are copied out of the window.
DbFileReader WindowedReader(std::shared_ptr<platform::RandomAccessFile> file, uint64_t size, const std::string& path,
                            size_t window = size_t{1} << 20);
// Held records, or the stream's: visits every record in chain order.
void ForEachRecord(const Image& img, const std::function<void(uint32_t, const char*)>& visit);
// The same without keeping the file's bytes (`bytes` stays empty).
Image TableImageView(const std::string& path, std::string_view bytes);
// A secondary index's .X, read as the table it is.
Image LoadSecondary(platform::Env* env, const std::string& path, px::SecondaryHeader* sh);
// The header of a secondary index's .X alone, as the table it is (no
// records): enough to learn the index's definition.
Image LoadSecondaryHeader(platform::Env* env, const std::string& path, px::SecondaryHeader* sh);

struct Layout {
  std::vector<uint32_t> order;   // image record at each file position
  std::vector<uint16_t> block;   // its block
  std::vector<uint16_t> slot;    // its place in the block, from 0
  std::vector<uint16_t> chain;   // blocks in chain order
  std::vector<uint32_t> first;   // first position of each chain block
  std::vector<uint16_t> counts;  // records of each chain block
};

// Where the records of an image lie now.
Layout CurrentLayout(const Image& img);
// `order` (image records) packed from block 1 on, `capacity` to a block.
Layout PackedLayout(std::vector<uint32_t> order, size_t capacity, const std::string& file);

}  // namespace vexo::engine
