// The layout of Paradox .DB files: the header with its field descriptions,
// and the data blocks chained by next/previous block numbers.
//
//   header (header_size bytes, little-endian control fields)
//   block 1, block 2, ... (block_size bytes each; block n starts at
//                          header_size + (n-1) * block_size)
//   block: u16 next, u16 previous, i16 addDataSize (bytes of records
//          beyond the first; negative when empty), then the records
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/format/value.h"

namespace vexo::engine {

// What a .DB header says.
struct TableInfo {
  int level = 7;              // 3 (3.0/3.5), 4, 5 or 7
  uint8_t file_version = 0;   // the header's version byte
  uint8_t file_type = 2;      // 0 keyed, 2 unkeyed; 3, 5 a .Xnn, 6, 8 a .XGn (read only)
  int block_size_kb = 2;      // 1, 2, 4, 8, 16 or 32
  uint16_t record_size = 0;
  uint16_t header_size = 0;
  uint32_t record_count = 0;
  uint16_t code_page = 437;   // DOS/Windows code page of the text
  uint8_t sort_order_id = 0;  // the header's sort-order byte
  std::string sort_order;     // the sort order's name ("ascii", "intl", ...)
  std::string table_name;     // name recorded in the header
  bool encrypted = false;
  uint32_t auto_increment = 0;
  int key_field_count = 0;    // a secondary index's: every field but the last
  std::vector<FieldDef> fields;
};

// What a new table looks like.
struct TableSpec {
  std::vector<FieldDef> fields;
  int key_field_count = 0;      // the first n fields form the primary key
  int level = 7;
  int block_size_kb = 2;
  uint16_t code_page = 1252;
  std::string sort_order = "ascii";
  int sort_order_id = -1;       // the header's sort-order byte; -1: from sort_order
  std::string password;         // empty: not encrypted
};


inline uint16_t GetLE16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8));
}
inline uint32_t GetLE32(const char* p) {
  return static_cast<uint32_t>(static_cast<uint8_t>(p[0])) |
         (static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(p[2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(p[3])) << 24);
}
inline void PutLE16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>(v >> 8);
}
inline void PutLE32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Offsets of the fixed part of a .DB header.
namespace dbh {
constexpr size_t kRecordSize = 0x00;
constexpr size_t kHeaderSize = 0x02;
constexpr size_t kFileType = 0x04;
constexpr size_t kBlockSize = 0x05;       // in KB
constexpr size_t kRecordCount = 0x06;
constexpr size_t kBlocksInUse = 0x0A;
constexpr size_t kFileBlocks = 0x0C;
constexpr size_t kFirstBlock = 0x0E;
constexpr size_t kLastBlock = 0x10;
constexpr size_t kFieldCount = 0x21;
constexpr size_t kKeyFields = 0x23;
constexpr size_t kEncryption1 = 0x25;     // the key in level 3 tables
constexpr size_t kSortOrder = 0x29;
constexpr size_t kChangeCount1 = 0x2D;
constexpr size_t kVersion = 0x39;
constexpr size_t kMaxBlocks = 0x3A;
constexpr size_t kAuxPasswords = 0x3D;
constexpr size_t kAutoInc = 0x49;
constexpr size_t kFirstFreeBlock = 0x4D;
constexpr size_t kRealHeaderSize = 0x51;
constexpr size_t kFixedV3 = 0x58;         // end of the fixed part, level 3
constexpr size_t kEncryption2 = 0x5C;     // the key in level 4+ tables
constexpr size_t kCodePage = 0x6A;
constexpr size_t kFixedV4 = 0x78;         // end of the fixed part, level 4+
constexpr uint32_t kKeyElsewhere = 0xFF00FF00;  // encryption1 of level 4+ tables
}  // namespace dbh

constexpr size_t kBlockHeader = 6;

// Table level of a header version byte (3, 4, 5, 7), or 0 when unknown.
int LevelFromVersion(uint8_t version);
// Whether a level allows a block size (in KB).
bool BlockSizeAllowed(int level, int kb);
// The header's sort-order byte for a sort-order name; -1 when unknown.
int SortOrderId(std::string_view name);
// The name of a sort-order byte; empty when unknown.
std::string SortOrderName(uint8_t id);

// What ParseDbHeader finds.
struct DbHeader {
  TableInfo info;           // record_count as the header says
  std::string raw;          // the header bytes, [0, header_size)
  uint32_t key = 0;         // encryption key, 0 when not encrypted
  uint16_t file_blocks = 0;
  uint16_t first_block = 0;
  uint16_t first_free_block = 0;
  size_t block_size = 0;    // in bytes
};

// Parses and checks a header. Throws EngineError(Corrupt) naming `file`.
DbHeader ParseDbHeader(std::string_view bytes, const std::string& file);

// The data blocks, walked along the chain from the first block.
struct DbBlocks {
  std::vector<uint16_t> chain;        // physical block numbers in chain order
  std::vector<uint16_t> counts;       // records in each chain block
  std::string records;                // all records in chain order, decrypted
  // Blocks of the file outside the chain (free blocks), exactly as stored.
  std::vector<std::pair<uint16_t, std::string>> loose;
};

// Walks the chain; `key` decrypts (0: plain). Throws EngineError(Corrupt).
DbBlocks ReadDbBlocks(std::string_view bytes, const DbHeader& header, uint32_t key,
                      const std::string& file);

// The counts of a .DB header that change when its blocks are written.
struct DbBlockCounts {
  uint32_t records = 0;
  uint16_t blocks_in_use = 0;     // blocks in the chain
  uint16_t file_blocks = 0;       // blocks in the file
  uint16_t first_block = 0;
  uint16_t last_block = 0;
  uint16_t first_free_block = 0;
};
// Sets them in `header` (a whole .DB header) and counts one more change.
void SetDbBlockCounts(std::string* header, const DbBlockCounts& counts);

// Completes a data block whose `count` records of `rs` bytes are in place
// behind its head: writes the head (links and size of the records), then
// scrambles it as block `number` with `key` (0: left plain).
void SealDbBlock(char* block, size_t block_size, uint16_t number, uint16_t next, uint16_t prev, size_t count,
                 size_t rs, uint32_t key);

// A new header for `spec` (no blocks yet). Throws InvalidParameter when the
// spec is not a valid table.
std::string BuildDbHeader(const TableSpec& spec, const std::string& table_name, uint32_t key,
                          const std::string& file);

// Checks a whole .DB image as Open would: the header, every block of the
// chain and every field of every record (blobs only as far as the record
// holds them). Encrypted images are decoded with the key in their header.
// Throws EngineError on bad data; never reads outside `db_bytes`.
void ParseTableImage(std::string_view db_bytes);

}  // namespace vexo::engine
