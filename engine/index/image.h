// Files in table form (a .DB, or a secondary index's .X) read whole, and
// where their records lie: the form in which indexes are built, looked up
// and checked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/format/db_file.h"
#include "engine/format/index_file.h"
#include "platform/env.h"

namespace vexo::engine {

// A file in table form (a .DB, or a secondary index's .X) read whole.
struct Image {
  std::string path;
  std::string bytes;
  DbHeader header;
  DbBlocks blocks;
  std::vector<size_t> offsets;
  size_t rs = 0;

  const TableInfo& info() const { return header.info; }
  uint32_t count() const { return rs ? static_cast<uint32_t>(blocks.records.size() / rs) : 0; }
  const char* rec(uint32_t i) const { return blocks.records.data() + static_cast<size_t>(i) * rs; }
  size_t field_bytes(size_t i) const { return RecordBytes(info().fields[i]); }
};

// A whole table file; encrypted ones are read with the key in their header.
Image TableImage(const std::string& path, std::string bytes);
Image LoadTable(platform::Env* env, const std::string& path);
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
