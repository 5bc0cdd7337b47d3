// The layouts of Paradox index files.
//
// A primary index (.PX) and the index of a secondary index (.Ynn, .YGn)
// share one form: a 2 KB header (fixed part to 0x58, then the key fields'
// type/size pairs, a pointer and the file's name) and blocks that hold
// entries "key fields, block number, record count, 0". Block number and
// count are stored like short fields (big-endian, top bit flipped). Level 1
// entries name the blocks of the indexed file (the .DB for a .PX, the .X
// for a .Y), one entry per block, keyed on the block's first record; an
// entry above names a block of this file and counts the records below it.
//
// The secondary index itself (.Xnn, .XGn) is a table: a .DB-style header
// and blocks of records "index fields, then the primary key fields and
// 'Blk Num'" (keyed tables) or "index fields, 'Tup No', 'Blk Num', 'Tup
// Offset'" (unkeyed tables), sorted; all fields but the last form its key.
//
// An encrypted table's index files hold its keys, so they are scrambled
// with the table's key as its .DB blocks are (physical block number n).
// The key sits where each header form keeps it: at 0x25 in index-form
// files, which have no data header; at 0x5C in a .X, whose 0x25 says
// "elsewhere" as a .DB's does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/format/value.h"

namespace vexo::engine::px {

// The header's file-type byte.
enum FileType : uint8_t {
  kKeyedTable = 0,
  kPrimaryIndex = 1,
  kUnkeyedTable = 2,
  kSecondaryX = 3,            // .Xnn, not maintained
  kSecondaryY = 4,            // .Ynn
  kSecondaryXMaintained = 5,  // .Xnn, maintained
  kCompositeX = 6,            // .XGn, not maintained
  kCompositeY = 7,            // .YGn
  kCompositeXMaintained = 8,  // .XGn, maintained
};

bool IsSecondaryTable(uint8_t file_type);  // 3, 5, 6, 8
bool IsIndexForm(uint8_t file_type);       // 1, 4, 7

// A short field's stored form of an unsigned 16-bit number and back.
void PutShort(char* p, uint16_t v);
uint16_t GetShort(const char* p);
void PutLong(char* p, uint32_t v);
uint32_t GetLong(const char* p);

// The flags byte (0x55) of a secondary index's header.
constexpr uint8_t kFlagCaseInsensitive = 0x01;
constexpr uint8_t kFlagDescending = 0x10;
// A field number in a secondary index's header with this bit set is a
// descending key field.
constexpr uint16_t kFieldDescending = 0x8000;

// ---- Index-form files (.PX, .Ynn, .YGn) -----------------------------------

// An entry holds its key fields, then three short fields: block, count and
// a third number.
constexpr size_t kEntryNumbers = 6;
inline size_t IndexEntrySize(size_t key_size) { return key_size + kEntryNumbers; }
// The block size of an index-form file of entries of `entry_size` bytes:
// 2 KB, doubled (up to 32 KB) until a block holds two entries.
size_t IndexBlockSize(size_t entry_size);

struct IndexEntry {
  std::string key;     // the key fields as stored
  uint16_t block = 0;  // level 1: block of the indexed file; above: block of this file
  uint16_t count = 0;  // records reached through this entry
  uint16_t extra = 0;  // the third number; 0 in every file we know
};

struct IndexBlock {
  uint16_t next = 0;
  uint16_t prev = 0;
  std::vector<IndexEntry> entries;
};

struct IndexFile {
  uint8_t file_type = kPrimaryIndex;
  uint8_t version = 12;
  uint8_t sort_id = 0;
  uint16_t record_size = 0;
  size_t block_size = 2048;
  uint32_t record_count = 0;   // entries on every level
  uint16_t used_blocks = 0;
  uint16_t file_blocks = 0;
  uint16_t first_block = 0;
  uint16_t last_block = 0;
  uint16_t root = 0;
  uint8_t levels = 0;
  uint32_t key = 0;                  // the table's encryption key; 0 when plain
  std::vector<FieldDef> key_fields;  // types and sizes; index files keep no names
  std::string table_name;
  std::vector<IndexBlock> blocks;    // blocks[n - 1] is block n
  size_t key_size() const { return record_size >= kEntryNumbers ? record_size - kEntryNumbers : 0u; }
};

// Parses a whole index-form file, its blocks decoded with the key in its
// header. Structure only (sizes, counts, block numbers in range); the
// tree's meaning is checked by the verifier. Throws
// EngineError(Corrupt) naming `file`; never reads outside `bytes`.
IndexFile ParseIndexFile(std::string_view bytes, const std::string& file);

struct IndexFileSpec {
  uint8_t file_type = kPrimaryIndex;
  uint8_t version = 12;
  uint8_t sort_id = 0;
  std::vector<FieldDef> key_fields;
  std::string table_name;     // the name recorded in the header ("orders.PX")
  size_t block_size = 2048;
  uint32_t key = 0;           // the table's encryption key; 0: written plain
};

// Builds an index-form file whose level 1 entries are `leaves` (one per
// block of the indexed file, in order), with as many levels above as they
// need; each block holds one entry fewer than fits (as Paradox fills them;
// two when only two fit), numbered from the root (block 1) down to the
// leaves, all in one chain. Throws
// EngineError(InvalidParameter) naming `file` when it would not fit.
std::string BuildIndexFile(const IndexFileSpec& design, const std::vector<IndexEntry>& leaves,
                           const std::string& file);

// ---- Secondary index tables (.Xnn, .XGn) ----------------------------------

struct SecondaryHeaderSpec {
  uint8_t file_type = kSecondaryXMaintained;
  uint8_t version = 12;
  uint8_t sort_id = 0;
  uint16_t code_page = 1252;
  int block_size_kb = 2;
  std::vector<FieldDef> fields;         // with names
  std::vector<uint16_t> field_numbers;  // one per field
  uint8_t index_field = 0;              // the table's number of the first index field
  uint8_t flags = 0;                    // kFlagCaseInsensitive, kFlagDescending
  std::string table_name;               // "orders.X02"
  std::string sort_order;               // the table's sort-order name
  std::string index_name;               // .XGn only
  uint32_t record_count = 0;
  uint16_t blocks = 0;
  uint32_t key = 0;                     // the table's encryption key (its blocks are scrambled by the caller)
};

std::string BuildSecondaryHeader(const SecondaryHeaderSpec& design, const std::string& file);

// What a secondary index table's header says beyond a table's.
struct SecondaryHeader {
  uint8_t file_type = 0;
  uint8_t index_field = 0;
  uint8_t flags = 0;
  std::vector<uint16_t> field_numbers;
  std::string index_name;  // empty for .Xnn
};

// Reads the parts of a .Xnn/.XGn header that tables lack. Throws
// EngineError(Corrupt) naming `file`.
SecondaryHeader ParseSecondaryHeader(std::string_view bytes, const std::string& file);

// A copy of a secondary index table's header that the table reader takes
// (its file type turned into "unkeyed table").
std::string AsTableHeader(std::string_view bytes);

}  // namespace vexo::engine::px
