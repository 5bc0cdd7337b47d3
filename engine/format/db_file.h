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
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/format/value.h"
#include "platform/coding.h"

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


// The fixed part of a header, shared by every Paradox file (.DB, .PX,
// .Xnn/.XGn, .Ynn/.YGn); little-endian. Level 4 and later tables (and .X
// files) carry the second part, from 0x58; level 3 tables end at 0x58.
//
//   OFFSET SIZE MEANING
//   0x00   2    record size (an index entry's, in .PX/.Y files)
//   0x02   2    header size: where block 1 begins
//   0x04   1    file type (0 keyed, 1 .PX, 2 unkeyed, 3/5 .Xnn, 4 .Ynn, 6/8 .XGn, 7 .YGn)
//   0x05   1    block size in KB
//   0x06   4    records (entries on every level, in .PX/.Y files)
//   0x0A   2    blocks in use
//   0x0C   2    blocks in the file
//   0x0E   2    first block of the chain
//   0x10   2    last block of the chain
//   0x15   1    .X files: the table's number of the first index field
//   0x1E   2    .PX/.Y files: the root block of the tree
//   0x20   1    .PX/.Y files: levels of the tree
//   0x21   2    fields (key fields, in .PX/.Y files)
//   0x23   2    fields of the primary key (every field but the last, in .X files)
//   0x25   4    encryption key; level 4+ tables and .X files: 0xFF00FF00, key at 0x5C
//   0x29   1    sort order (language driver) id
//   0x2C   1    .X files: 0xFF, as Paradox writes them
//   0x2D   1    change count, one more at every rewrite
//   0x2E   1    second change count
//   0x30   4    in-memory address of the table name's pointer (any consistent value)
//   0x34   4    in-memory address of the field descriptions (likewise)
//   0x39   1    file version: 3/4 level 3, 5-9 level 4, 10/11 level 5, 12 level 7
//   0x3A   2    largest block number the file may hold, as written: its blocks
//   0x3D   1    auxiliary passwords
//   0x3E   2    0x1F 0x0F in files without a key, as Paradox writes them
//   0x49   4    last autoincrement value given out
//   0x4D   2    first free block
//   0x51   2    real header size: where the header's contents end
//   0x55   1    .X files: index flags (kFlagCaseInsensitive, kFlagDescending)
//   0x56   1    0x20, as Paradox writes it
//   --- level 4 and later ---
//   0x58   2    file version again, 0x0100 added
//   0x5A   2    the same once more
//   0x5C   4    encryption key
//   0x60   4    a stamp the table's .VAL repeats (Unix time in newer tables)
//   0x64   2    highest field id: fields + 1
//   0x66   2    offset, from 0x58, of the field numbers behind the names
//   0x68   2    .XG files: offset, from 0x58, of the index name
//   0x6A   2    DOS/Windows code page of the text
//   0x6C   2    1 and 1, as Paradox writes them
//   0x6E   2    offset, from 0x58, of the sort order's name
//   0x70   2    another change count, 1 in a new file
//   0x78        end of the fixed part; field descriptions (type, size) follow
namespace dbh {
constexpr size_t kRecordSize = 0x00;
constexpr size_t kHeaderSize = 0x02;
constexpr size_t kFileType = 0x04;
constexpr size_t kBlockSize = 0x05;
constexpr size_t kRecordCount = 0x06;
constexpr size_t kBlocksInUse = 0x0A;
constexpr size_t kFileBlocks = 0x0C;
constexpr size_t kFirstBlock = 0x0E;
constexpr size_t kLastBlock = 0x10;
constexpr size_t kIndexField = 0x15;
constexpr size_t kIndexRoot = 0x1E;
constexpr size_t kIndexLevels = 0x20;
constexpr size_t kFieldCount = 0x21;
constexpr size_t kKeyFields = 0x23;
constexpr size_t kEncryption1 = 0x25;
constexpr size_t kSortOrder = 0x29;
constexpr size_t kSecondaryMark = 0x2C;
constexpr size_t kChangeCount1 = 0x2D;
constexpr size_t kChangeCount2 = 0x2E;
constexpr size_t kTableNamePtrPtr = 0x30;
constexpr size_t kFieldInfoPtr = 0x34;
constexpr size_t kVersion = 0x39;
constexpr size_t kMaxBlocks = 0x3A;
constexpr size_t kAuxPasswords = 0x3D;
constexpr size_t kUnknown3E = 0x3E;
constexpr size_t kAutoInc = 0x49;
constexpr size_t kFirstFreeBlock = 0x4D;
constexpr size_t kRealHeaderSize = 0x51;
constexpr size_t kIndexFlags = 0x55;
constexpr size_t kUnknown56 = 0x56;
constexpr size_t kFixedV3 = 0x58;
constexpr size_t kVersion2 = 0x58;
constexpr size_t kVersion3 = 0x5A;
constexpr size_t kEncryption2 = 0x5C;
constexpr size_t kTableStamp = 0x60;
constexpr size_t kHighFieldId = 0x64;
constexpr size_t kFieldNumbersAt = 0x66;
constexpr size_t kIndexNameAt = 0x68;
constexpr size_t kCodePage = 0x6A;
constexpr size_t kUnknown6C = 0x6C;
constexpr size_t kSortOrderNameAt = 0x6E;
constexpr size_t kChangeCount4 = 0x70;
constexpr size_t kFixedV4 = 0x78;
constexpr uint32_t kKeyElsewhere = 0xFF00FF00;  // encryption1 of level 4+ tables
// Pretend in-memory addresses for the pointer fields; the engines set their
// own when they load a file.
constexpr uint32_t kPointerBase = 0x6B000000;
constexpr uint16_t kPlainMark = 0x0F1F;  // kUnknown3E of a file without a key
}  // namespace dbh

// The fixed part of a header as numbers, one member per offset above.
// DecodeHeaderFields and EncodeHeaderFields are the only readers and
// writers of those offsets, for every kind of Paradox file; the rest of the
// engine changes a header by decoding it, setting members and encoding it.
struct HeaderFields {
  static constexpr size_t kBytes = dbh::kFixedV4;  // the fixed part at its longest

  uint16_t record_size = 0;
  uint16_t header_size = 0;
  uint8_t file_type = 0;
  uint8_t block_size_kb = 0;
  uint32_t record_count = 0;
  uint16_t blocks_in_use = 0;
  uint16_t file_blocks = 0;
  uint16_t first_block = 0;
  uint16_t last_block = 0;
  uint8_t index_field = 0;
  uint16_t index_root = 0;
  uint8_t index_levels = 0;
  uint16_t field_count = 0;
  uint16_t key_fields = 0;
  uint32_t encryption1 = 0;
  uint8_t sort_order = 0;
  uint8_t secondary_mark = 0;
  uint8_t change_count1 = 0;
  uint8_t change_count2 = 0;
  uint32_t table_name_ptr_ptr = 0;
  uint32_t field_info_ptr = 0;
  uint8_t version = 0;
  uint16_t max_blocks = 0;
  uint8_t aux_passwords = 0;
  uint16_t unknown_3e = 0;
  uint32_t auto_increment = 0;
  uint16_t first_free_block = 0;
  uint16_t real_header_size = 0;
  uint8_t index_flags = 0;
  uint8_t unknown_56 = 0;

  // The second part, from 0x58: level 4 and later tables and .X files have
  // it; level 3 tables, .PX and .Y files keep their field descriptions there.
  bool extended = false;
  uint16_t version2 = 0;
  uint16_t version3 = 0;
  uint32_t encryption2 = 0;
  uint32_t table_stamp = 0;
  uint16_t high_field_id = 0;
  uint16_t field_numbers_at = 0;
  uint16_t index_name_at = 0;
  uint16_t code_page = 0;
  uint16_t unknown_6c = 0;
  uint16_t sort_order_name_at = 0;
  uint16_t change_count4 = 0;

  bool operator==(const HeaderFields&) const = default;
};

// The fields of the header at the start of `bytes`; `extended` when its file
// type and version byte say it has the second part and `bytes` hold it. A
// field that `bytes` do not hold reads as 0: the callers check the sizes.
HeaderFields DecodeHeaderFields(std::string_view bytes);
// Writes every field into the header at the start of `header`, the second
// part only when `fields.extended`; the bytes between the fields stay as
// they are. Throws EngineError(Internal) when `header` is too short.
void EncodeHeaderFields(const HeaderFields& fields, std::string* header);

// The head of a data block, little-endian; the blocks of .PX and .Y files
// begin the same way.
//
//   OFFSET SIZE MEANING
//   0x00   2    next block of the chain; 0 after the last
//   0x02   2    previous block; 0 before the first
//   0x04   2    where the last record starts, from the first: (records - 1)
//               * record size, so -(record size) when the block is empty
//   0x06        the records
namespace dbb {
constexpr size_t kNext = 0x00;
constexpr size_t kPrevious = 0x02;
constexpr size_t kLastRecord = 0x04;
}  // namespace dbb

constexpr size_t kBlockHeader = 6;

// Bytes kept for the table's name in a header of this version byte.
inline size_t TableNameRoom(uint8_t version) { return version >= 12 ? 261 : 79; }
// Whether a field description (type byte, size byte) can be real; when not,
// `why` says what is wrong.
bool FieldShapeValid(uint8_t type, uint8_t size, std::string* why);

// Table level of a header version byte (3, 4, 5, 7), or 0 when unknown.
int LevelFromVersion(uint8_t version);
// Whether a level allows a block size (in KB).
bool BlockSizeAllowed(int level, int kb);
// The lowest table level that holds a field of `type`: 4 for the blobs,
// 5 for the types Paradox 5 brought, 3 for the rest.
int LowestLevelFor(FieldType type);
// The longest field name a table holds (Paradox's own limit).
constexpr size_t kMaxFieldNameLength = 25;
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
  uint16_t blocks_in_use = 0;  // the blocks of the chain, as the header counts them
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
  // Empty when the chain holds the records the header counts and every
  // block in use; otherwise how they disagree ("the header counts 224
  // records but ...", "block 5 holds 28 records that the chain does not
  // reach ..."; only with ChainCount::Report).
  std::string disagreement;
  // Empty when the header's counts of blocks (in the file, in use, the last
  // of the chain) and the chain's back-links agree with the file; otherwise
  // what they say that it does not bear out ("the header counts 1 block in
  // the file, the file holds 14"). Other readers trust them to find the
  // records: the table is read, but not changed until it is repaired.
  std::string fault;
};

// What ReadDbBlocks does when the chain does not hold the records the
// header counts, or misses a block that holds records while the header's
// count of blocks in use (or the file, beyond the blocks the header counts)
// says it is in use: a link cut or a first block moved on loses whole
// blocks without any other sign, so it is refused unless a recovery asks to
// see it. Free blocks are not missed: empty or never written ones, and any
// within the header's count of blocks while its count in use is the chain's.
enum class ChainCount { Refuse, Report };

// Walks the chain; `key` decrypts (0: plain). Throws EngineError(Corrupt),
// also when the header and the chain disagree on the records or the blocks
// in use (unless `count` is Report: then DbBlocks::disagreement says how).
DbBlocks ReadDbBlocks(std::string_view bytes, const DbHeader& header, uint32_t key,
                      const std::string& file, ChainCount count = ChainCount::Refuse);
// The same over a file of `file_size` bytes that `read` gives piece by
// piece (all `n` bytes at `offset` into `out`, or it throws), so that only
// the records are held, never the whole file as well.
using DbFileReader = std::function<size_t(uint64_t offset, size_t n, char* out)>;
// With `keep_records` false the records are checked but not kept
// (`records` stays empty): the chain and counts alone, for a table too large
// to hold, whose records are read again block by block as they are needed.
DbBlocks ReadDbBlocks(const DbFileReader& read, uint64_t file_size, const DbHeader& header, uint32_t key,
                      const std::string& file, ChainCount count = ChainCount::Refuse, bool keep_records = true);

// Reads the chain block `number` of a table file through `read` (a file of
// `file_size` bytes), decrypted with `key`, into `block` (the header's block
// size); the records it holds, checked against `count` (what the chain held
// when it was walked). Throws EngineError(Corrupt) naming `file` when the
// block no longer holds them.
const char* ReadChainBlock(const DbFileReader& read, uint64_t file_size, const DbHeader& header, uint32_t key,
                           uint16_t number, uint16_t count, const std::string& file, std::string* block);

// One block of a .DB as the file holds it, whatever the chain says.
struct ScannedBlock {
  enum class State {
    Data,     // a sound size field and records: `count` of them
    Free,     // holds nothing: a negative size field, or never written (zeros outside the chain)
    Damaged,  // a size field or records that cannot be right; `why` says what
    Blank,    // all zero bytes in the chain: a block the file grew by and never got written
  };
  uint16_t number = 0;
  State state = State::Free;
  uint16_t count = 0;
  bool in_chain = false;
  bool misfit = false;  // Damaged by a size field that no block of this structure holds
  std::string why;
};
struct DbScan {
  std::vector<ScannedBlock> blocks;  // every block the file holds, in file order
  std::string records;               // the records of the Data blocks, in file order, decrypted
};

// Reads every block the file holds, in file order, sound or not, to recover
// records that the chain no longer reaches; `in_chain` marks the blocks that
// the links from the header's first block reach, followed as far as they go.
// A block's records are sound when the reader would take them (their blobs
// where the record says). Never throws; the header must have passed
// ParseDbHeader.
DbScan ScanDbBlocks(std::string_view bytes, const DbHeader& header, uint32_t key);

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

// How `records` records fill blocks of `capacity` records each, every block
// full but the last. Throws EngineError(InvalidParameter) naming `file`
// when they need more than 65535 blocks.
std::vector<uint16_t> FullBlockCounts(size_t records, size_t capacity, const std::string& file);

// A new header for the table `table` describes (no blocks yet). Throws
// InvalidParameter when that is not a valid table.
std::string BuildDbHeader(const TableSpec& table, const std::string& table_name, uint32_t key,
                          const std::string& file);

// Checks a whole .DB image as Open would: the header, every block of the
// chain and every field of every record (blobs only as far as the record
// holds them). Encrypted images are decoded with the key in their header.
// Throws EngineError on bad data; never reads outside `db_bytes`.
void ParseTableImage(std::string_view db_bytes);

}  // namespace vexo::engine
