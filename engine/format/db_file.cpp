#include "engine/format/db_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/format/crypt.h"
#include "engine/format/text_form.h"
#include "engine/format/field_codec.h"
#include "engine/format/status.h"
#include "platform/coding.h"
#include "platform/path.h"

namespace vexo::engine {

using platform::DecodeFixed16;
using platform::EncodeFixed16;

namespace {

struct SortOrderEntry {
  const char* name;
  uint8_t id;
};

// Sort orders (language drivers) with the byte the header keeps for them.
constexpr SortOrderEntry kSortOrders[] = {
    {"ascii", 0x00},    {"intl", 0xB7},     {"nordan", 0x82},   {"nordan40", 0xE6},
    {"swedfin", 0xF0},  {"ANSII850", 0x11}, {"DBWINUS0", 0x4C}, {"DBWINWE0", 0x40},
    {"china", 0x03},    {"BLROM800", 0x14},
};


std::string Hex8(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFFu);
  return buf;
}


// A zero-terminated string at [pos, end); false when it is not terminated.
bool ReadCString(std::string_view bytes, size_t pos, size_t end, std::string* out, size_t* next) {
  if (end > bytes.size()) end = bytes.size();
  if (pos >= end) return false;
  const void* z = std::memchr(bytes.data() + pos, 0, end - pos);
  if (!z) return false;
  const size_t stop = static_cast<const char*>(z) - bytes.data();
  out->assign(bytes.data() + pos, stop - pos);
  *next = stop + 1;
  return true;
}

bool PlausibleSortName(const std::string& s) {
  if (s.empty() || s.size() > 31) return false;
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

bool FieldShapeValid(uint8_t type, uint8_t size, std::string* why) {
  auto fixed = [&](int want) {
    if (size == want) return true;
    *why = "size " + std::to_string(size) + " (must be " + std::to_string(want) + ")";
    return false;
  };
  switch (static_cast<FieldType>(type)) {
    case FieldType::Alpha:
    case FieldType::Bytes:
      if (size >= 1) return true;
      *why = "size 0";
      return false;
    case FieldType::Date:
    case FieldType::Long:
    case FieldType::Time:
    case FieldType::AutoInc:
      return fixed(4);
    case FieldType::Short:
      return fixed(2);
    case FieldType::Money:
    case FieldType::Number:
    case FieldType::Timestamp:
      return fixed(8);
    case FieldType::Logical:
      return fixed(1);
    case FieldType::Bcd:
      if (size <= 32) return true;
      *why = "scale " + std::to_string(size) + " (at most 32)";
      return false;
    case FieldType::Memo:
    case FieldType::Binary:
    case FieldType::FmtMemo:
    case FieldType::Ole:
    case FieldType::Graphic:
      if (size >= 10 && size <= 250) return true;
      *why = "size " + std::to_string(size) + " (must be 10 to 250)";
      return false;
  }
  *why = "unknown type " + Hex8(type);
  return false;
}

int LevelFromVersion(uint8_t version) {
  if (version == 3 || version == 4) return 3;
  if (version >= 5 && version <= 9) return 4;
  if (version == 10 || version == 11) return 5;
  if (version == 12) return 7;
  return 0;
}

bool BlockSizeAllowed(int level, int kb) {
  if (level == 3 || level == 4) return kb >= 1 && kb <= 4;
  if (level == 5 || level == 7) {
    return kb == 1 || kb == 2 || kb == 4 || kb == 8 || kb == 16 || kb == 32;
  }
  return false;
}

int LowestLevelFor(FieldType type) {
  if (IsBlob(type)) return 4;
  switch (type) {
    case FieldType::Long:
    case FieldType::AutoInc:
    case FieldType::Logical:
    case FieldType::Time:
    case FieldType::Timestamp:
    case FieldType::Bcd:
    case FieldType::Bytes:
      return 5;
    default:
      return 3;
  }
}

int SortOrderId(std::string_view name) {
  for (const auto& e : kSortOrders) {
    if (platform::EqualsIgnoreCase(name, e.name)) return e.id;
  }
  return -1;
}

std::string SortOrderName(uint8_t id) {
  for (const auto& e : kSortOrders) {
    if (e.id == id) return e.name;
  }
  return "";
}

namespace {

// The fixed part of the header: version, file type, block size and the
// header's size, checked against the file. Returns the fixed part's size.
size_t ParseFixedPart(std::string_view bytes, const HeaderFields& fields, const std::string& file,
                      DbHeader* header) {
  DbHeader& h = *header;
  TableInfo& info = h.info;
  info.file_version = fields.version;
  info.level = LevelFromVersion(info.file_version);
  if (info.level == 0) ThrowCorrupt(file, "unknown file version byte " + Hex8(info.file_version));
  info.file_type = fields.file_type;
  // A secondary index's .Xnn/.XGn (3, 5, 6, 8) is a table too, sorted on
  // every field but the last; the .PX/.Ynn/.YGn forms (1, 4, 7) are not.
  const bool secondary = info.file_type == 3 || info.file_type == 5 || info.file_type == 6 || info.file_type == 8;
  if (info.file_type != 0 && info.file_type != 2 && !secondary) {
    ThrowCorrupt(file, "file type " + std::to_string(info.file_type) +
                      " is not a table (0 keyed, 2 unkeyed; 3, 5, 6, 8 a secondary index)");
  }
  const int kb = fields.block_size_kb;
  if (!(kb >= 1 && kb <= 4) && kb != 8 && kb != 16 && kb != 32) {
    ThrowCorrupt(file, "unknown block size code " + std::to_string(kb));
  }
  info.block_size_kb = kb;
  h.block_size = static_cast<size_t>(kb) * 1024;

  const size_t fixed = info.level >= 4 ? dbh::kFixedV4 : dbh::kFixedV3;
  info.header_size = fields.header_size;
  if (info.header_size < fixed) {
    ThrowCorrupt(file, "header size " + std::to_string(info.header_size) +
                      " is smaller than the fixed header (" + std::to_string(fixed) + " bytes)");
  }
  if (info.header_size > bytes.size()) {
    ThrowCorrupt(file, "the file (" + std::to_string(bytes.size()) + " bytes) is shorter than its header (" +
                      std::to_string(info.header_size) + " bytes)");
  }
  return fixed;
}

// The field descriptions behind the fixed part, and the record size they make.
void ParseFieldShapes(std::string_view bytes, const HeaderFields& fields, const std::string& file, size_t fixed,
                      DbHeader* header) {
  DbHeader& h = *header;
  TableInfo& info = h.info;
  const char* b = bytes.data();
  const size_t hs = info.header_size;
  const unsigned field_count = fields.field_count;
  if (field_count < 1 || field_count > 255) {
    ThrowCorrupt(file, "field count " + std::to_string(field_count) + " out of range (1 to 255)");
  }
  const unsigned key_fields = fields.key_fields;
  if (key_fields > field_count) {
    ThrowCorrupt(file, "key field count " + std::to_string(key_fields) + " exceeds the field count " +
                      std::to_string(field_count));
  }
  info.key_field_count = info.file_type != 2 ? static_cast<int>(key_fields) : 0;
  if (fixed + 2 * field_count > hs) {
    ThrowCorrupt(file, "header of " + std::to_string(hs) + " bytes is too small for " +
                      std::to_string(field_count) + " field descriptions");
  }

  size_t record_bytes = 0;
  info.fields.resize(field_count);
  for (unsigned i = 0; i < field_count; ++i) {
    const uint8_t type = static_cast<uint8_t>(b[fixed + 2 * i]);
    const uint8_t size = static_cast<uint8_t>(b[fixed + 2 * i + 1]);
    std::string why;
    if (!FieldShapeValid(type, size, &why)) {
      ThrowCorrupt(file, "field " + std::to_string(i + 1) + " has " + why);
    }
    info.fields[i].type = static_cast<FieldType>(type);
    info.fields[i].size = size;
    record_bytes += RecordBytes(info.fields[i]);
  }
  info.record_size = fields.record_size;
  if (info.record_size != record_bytes) {
    ThrowCorrupt(file, "record size " + std::to_string(info.record_size) + " does not match the fields (" +
                      std::to_string(record_bytes) + " bytes)");
  }
  if (info.record_size > h.block_size - kBlockHeader) {
    ThrowCorrupt(file, "record size " + std::to_string(info.record_size) + " does not fit in a block of " +
                      std::to_string(h.block_size) + " bytes");
  }
}

// The table name and the field names; returns where the names end.
size_t ParseNames(std::string_view bytes, const std::string& file, size_t fixed, TableInfo* table) {
  TableInfo& info = *table;
  const char* b = bytes.data();
  const size_t hs = info.header_size;
  const size_t field_count = info.fields.size();
  // Behind the field descriptions: a pointer to the table name, one pointer
  // per field name, the table name, the field names.
  size_t pos = fixed + 2 * field_count + 4 + 4 * field_count;
  const size_t name_room = TableNameRoom(info.file_version);
  if (pos + name_room > hs) ThrowCorrupt(file, "header too small for the table name");
  {
    std::string name;
    size_t next;
    if (ReadCString(bytes, pos, pos + name_room, &name, &next)) {
      info.table_name = name;
    } else {
      info.table_name.assign(b + pos, name_room);
    }
  }
  pos += name_room;
  for (unsigned i = 0; i < field_count; ++i) {
    size_t next;
    if (!ReadCString(bytes, pos, hs, &info.fields[i].name, &next)) {
      ThrowCorrupt(file, "name of field " + std::to_string(i + 1) + " runs past the header");
    }
    pos = next;
  }
  return pos;
}

// The block and record counts, the key, the code page and the sort order,
// whose name lies behind the names that end at `pos`.
void ParseCountsAndSortOrder(std::string_view bytes, const HeaderFields& fields, size_t pos, DbHeader* header) {
  DbHeader& h = *header;
  TableInfo& info = h.info;
  const char* b = bytes.data();
  const size_t hs = info.header_size;
  const size_t field_count = info.fields.size();
  h.file_blocks = fields.file_blocks;
  h.blocks_in_use = fields.blocks_in_use;
  h.first_block = fields.first_block;
  h.first_free_block = fields.first_free_block;
  info.record_count = fields.record_count;
  info.auto_increment = fields.auto_increment;
  info.sort_order_id = fields.sort_order;

  uint32_t key = fields.encryption1;
  if (info.level >= 4) {
    if (key == dbh::kKeyElsewhere) key = fields.encryption2;
    info.code_page = fields.code_page;
    // The sort order's name follows one number per field; tables with
    // auxiliary passwords keep more in between, so fall back on the real
    // header size, which ends right behind the name.
    std::string sort;
    size_t next;
    if (ReadCString(bytes, pos + 2 * field_count, hs, &sort, &next) && PlausibleSortName(sort)) {
      info.sort_order = sort;
    } else {
      const size_t real = fields.real_header_size;
      if (real >= 2 && real <= hs && b[real - 1] == 0) {
        size_t start = real - 1;
        while (start > pos && b[start - 1] != 0) --start;
        std::string s(b + start, real - 1 - start);
        if (PlausibleSortName(s)) info.sort_order = s;
      }
    }
  } else {
    info.code_page = 0;
  }
  if (info.sort_order.empty()) info.sort_order = SortOrderName(info.sort_order_id);
  if (info.level == 3 && info.code_page == 0) info.code_page = 437;
  h.key = key;
  info.encrypted = key != 0;
}

}  // namespace

DbHeader ParseDbHeader(std::string_view bytes, const std::string& file) {
  if (bytes.empty()) ThrowCorrupt(file, "the file is empty");
  if (bytes.size() < dbh::kFixedV3) {
    ThrowCorrupt(file, "the file is too short for a table header (" + std::to_string(bytes.size()) +
                      " bytes)");
  }
  DbHeader h;
  const HeaderFields fields = DecodeHeaderFields(bytes);
  const size_t fixed = ParseFixedPart(bytes, fields, file, &h);
  ParseFieldShapes(bytes, fields, file, fixed, &h);
  const size_t pos = ParseNames(bytes, file, fixed, &h.info);
  ParseCountsAndSortOrder(bytes, fields, pos, &h);
  h.raw.assign(bytes.data(), h.info.header_size);
  return h;
}

namespace {

// Where the blocks of a .DB lie: the last one may be cut short by the end
// of the file and still count when the records it claims are there.
struct BlockSpan {
  size_t hs = 0, bs = 0, rs = 0;
  size_t full = 0;       // whole blocks in the file
  size_t tail = 0;       // bytes of the block cut short, if any
  size_t available = 0;  // blocks that can be read, the cut one included
  size_t capacity = 0;   // records a block holds

  BlockSpan(std::string_view bytes, const DbHeader& header) : BlockSpan(bytes.size(), header) {}
  BlockSpan(uint64_t file_size, const DbHeader& header)
      : hs(header.info.header_size), bs(header.block_size), rs(header.info.record_size) {
    const size_t data_bytes = file_size > hs ? static_cast<size_t>(file_size - hs) : 0;
    full = data_bytes / bs;
    tail = data_bytes % bs;
    available = full + (tail >= kBlockHeader ? 1 : 0);
    capacity = (bs - kBlockHeader) / rs;
  }

  // Copies block `number` (1..available) into `block` (bs bytes), decrypted;
  // returns the bytes of it that the file holds and could be decoded.
  size_t Load(std::string_view bytes, uint32_t number, uint32_t key, std::string* block) const {
    return Load(
        [bytes](uint64_t offset, size_t n, char* out) {
          std::memcpy(out, bytes.data() + offset, n);
          return n;
        },
        number, key, block);
  }
  size_t Load(const DbFileReader& read, uint32_t number, uint32_t key, std::string* block) const {
    size_t present = number <= full ? bs : tail;
    std::memset(block->data(), 0, bs);
    read(hs + static_cast<uint64_t>(number - 1) * bs, present, block->data());
    if (key != 0) {
      present = present / 256 * 256;  // only whole chunks can be unscrambled
      DecryptDbBlock(block->data(), present, key, number);
    }
    return present;
  }
};

// The head of block `number` alone, for a walk of the chain that keeps no
// records: only its first 256 bytes are read (and unscrambled, a chunk
// being the unit of scrambling); returns what Load would.
size_t LoadHead(const BlockSpan& span, const DbFileReader& read, uint32_t number, uint32_t key, std::string* block) {
  size_t present = number <= span.full ? span.bs : span.tail;
  const size_t head = std::min<size_t>(present, 256);
  read(span.hs + static_cast<uint64_t>(number - 1) * span.bs, head, block->data());
  if (key != 0) {
    present = present / 256 * 256;
    if (present > 0) DecryptDbBlock(block->data(), 256, key, number);
  }
  return present;
}

std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Why a record cannot be what its table says, as the reader would find
// it; empty when it can.
std::string RecordFault(const TableInfo& info, const char* rec) {
  size_t offset = 0;
  for (const FieldDef& f : info.fields) {
    if (IsBlob(f.type)) {
      const BlobRef ref = ReadBlobRef(f, rec + offset);
      if (ref.block_offset == 0 && ref.length > LeaderSize(f)) {
        return "field \"" + f.name + "\" claims a blob of " + std::to_string(ref.length) +
               " bytes inside a record that holds " + std::to_string(LeaderSize(f));
      }
    }
    offset += RecordBytes(f);
  }
  return "";
}

// The blocks outside the chain that hold records while something says they
// are in use: the header's count of blocks in use, higher than the chain's,
// or the file, which holds them behind the blocks the header counts. A free
// block (empty, or never written) holds none; one within the header's
// count while that count agrees with the chain is taken as free, whatever
// it still holds. Says which ("block 5 holds 28 records that ..."), or
// empty when none.
std::string MissedBlocks(const DbFileReader& read, const BlockSpan& span, const DbHeader& header, uint32_t key,
                         const std::vector<bool>& seen, size_t chained) {
  const bool header_counts_more = header.blocks_in_use > chained;
  std::vector<std::pair<size_t, size_t>> missed;  // (block, records)
  std::string block(span.bs, '\0');
  for (size_t n = 1; n <= span.available; ++n) {
    if (seen[n] || (!header_counts_more && n <= header.file_blocks)) continue;
    size_t present = n <= span.full ? span.bs : span.tail;
    std::fill(block.begin(), block.end(), '\0');
    read(span.hs + static_cast<uint64_t>(n - 1) * span.bs, present, block.data());
    if (std::all_of(block.begin(), block.begin() + present, [](char c) { return c == 0; })) continue;
    if (key != 0) {
      present = present / 256 * 256;
      DecryptDbBlock(block.data(), present, key, static_cast<uint32_t>(n));
    }
    if (present < kBlockHeader) continue;
    const int16_t add = static_cast<int16_t>(DecodeFixed16(block.data() + dbb::kLastRecord));
    if (add < 0 || static_cast<size_t>(add) % span.rs != 0) continue;
    const size_t count = static_cast<size_t>(add) / span.rs + 1;
    if (count > span.capacity || kBlockHeader + count * span.rs > present) continue;
    missed.emplace_back(n, count);
  }
  if (missed.empty()) return "";
  constexpr size_t kNamed = 10;
  std::string numbers;
  size_t records = 0;
  for (size_t i = 0; i < missed.size(); ++i) {
    records += missed[i].second;
    if (i < kNamed) numbers += (i ? ", " : "") + std::to_string(missed[i].first);
  }
  if (missed.size() > kNamed) numbers += " and " + std::to_string(missed.size() - kNamed) + " more";
  const bool one = missed.size() == 1;
  std::string out = (one ? "block " : "blocks ") + numbers + (one ? " holds " : " hold ") +
                    Plural(records, "record", "records") + " that the block chain" +
                    (header.first_block ? " from block " + std::to_string(header.first_block) : std::string()) +
                    " does not reach (";
  if (header_counts_more) {
    out += "the header counts " + Plural(header.blocks_in_use, "block", "blocks") + " in use, the chain holds " +
           std::to_string(chained);
  } else {
    out += std::string("the file holds ") + (one ? "it" : "them") + " behind the " +
           Plural(header.file_blocks, "block", "blocks") + " the header counts";
  }
  return out + ")";
}

// The header's counts of blocks, which other readers trust to find the
// records, against the file and the chain. Tables Paradox wrote may end at
// half of their last block; a file that holds less of it than that has lost
// its end, or the header's block size is wrong.
void BlockCountFaults(uint64_t file_size, const DbHeader& header, const std::vector<uint16_t>& chain,
                      std::vector<std::string>* faults) {
  const uint64_t hs = header.info.header_size;
  const uint64_t bs = header.block_size;
  const uint64_t data_bytes = file_size > hs ? file_size - hs : 0;
  const uint64_t held = (data_bytes + bs - 1) / bs;
  if (data_bytes % bs != 0 && data_bytes % bs < bs / 2) {
    faults->push_back("block " + std::to_string(held) + " is cut short by the end of the file (it holds " +
                      std::to_string(data_bytes % bs) + " of its " + std::to_string(bs) + " bytes)");
  }
  if (header.file_blocks != held) {
    faults->push_back("the header counts " + Plural(header.file_blocks, "block", "blocks") +
                      " in the file, the file holds " + std::to_string(held));
  }
  if (header.blocks_in_use != chain.size()) {
    faults->push_back("the header counts " + Plural(header.blocks_in_use, "block", "blocks") +
                      " in use, the chain holds " + std::to_string(chain.size()));
  }
  const uint16_t last = chain.empty() ? 0 : chain.back();
  const uint16_t last_in_header = DecodeHeaderFields(header.raw).last_block;
  if (last_in_header != last) {
    faults->push_back("the header names block " + std::to_string(last_in_header) +
                      " as the last of the chain, which ends at block " + std::to_string(last));
  }
}

}  // namespace

DbBlocks ReadDbBlocks(std::string_view bytes, const DbHeader& header, uint32_t key,
                      const std::string& file, ChainCount check) {
  return ReadDbBlocks(
      [bytes](uint64_t offset, size_t n, char* out) {
        std::memcpy(out, bytes.data() + offset, n);
        return n;
      },
      bytes.size(), header, key, file, check);
}

DbBlocks ReadDbBlocks(const DbFileReader& read, uint64_t file_size, const DbHeader& header, uint32_t key,
                      const std::string& file, ChainCount check, bool keep_records) {
  DbBlocks out;
  const BlockSpan span(file_size, header);
  const size_t rs = span.rs;
  std::vector<bool> seen(span.available + 1, false);
  std::string block(span.bs, '\0');
  // Room for the records up front, bounded by what the file can hold, so
  // that a large table is not moved as it grows.
  if (keep_records) out.records.reserve(std::min<size_t>(header.info.record_count, span.available * span.capacity) * rs);

  uint32_t number = header.first_block;
  uint32_t previous = 0;
  size_t reached = 0;
  std::vector<std::string> faults;
  while (number != 0) {
    if (number > span.available) {
      ThrowCorrupt(file, "block " + std::to_string(number) +
                        (previous ? " (chained from block " + std::to_string(previous) + ")" : std::string(" (the first block)")) +
                        " lies beyond the end of the file, which holds " + std::to_string(span.available) +
                        " blocks");
    }
    if (seen[number]) ThrowCorrupt(file, "the block chain loops back to block " + std::to_string(number));
    seen[number] = true;
    const size_t present = keep_records ? span.Load(read, number, key, &block) : LoadHead(span, read, number, key, &block);
    if (present < kBlockHeader) ThrowCorrupt(file, "block " + std::to_string(number) + " is cut short by the end of the file");
    const uint16_t next = DecodeFixed16(block.data() + dbb::kNext);
    const int16_t add = static_cast<int16_t>(DecodeFixed16(block.data() + dbb::kLastRecord));
    const uint16_t back = DecodeFixed16(block.data() + dbb::kPrevious);
    if (back != previous) {
      // A block the file grew by and never got written reads as zeros: a
      // link back to no block, and one blank record.
      const size_t loaded = std::min(keep_records ? present : std::min<size_t>(present, 256), span.bs);
      const bool blank = key == 0 && std::all_of(block.begin(), block.begin() + static_cast<long>(loaded),
                                                 [](char c) { return c == 0; });
      faults.push_back("block " + std::to_string(number) +
                       (blank ? " was never written (all zero bytes), yet the chain takes it as one blank record"
                              : " links back to block " + std::to_string(back) + " instead of block " +
                                    std::to_string(previous)));
    }
    size_t count = 0;
    if (add >= 0) {
      count = static_cast<size_t>(add) / rs + 1;
      if (count > span.capacity) {
        ThrowCorrupt(file, "block " + std::to_string(number) + " claims " + std::to_string(count) +
                          " records where at most " + std::to_string(span.capacity) + " fit");
      }
      if (kBlockHeader + count * rs > present) {
        ThrowCorrupt(file, "block " + std::to_string(number) + " is cut short by the end of the file");
      }
    }
    out.chain.push_back(static_cast<uint16_t>(number));
    out.counts.push_back(static_cast<uint16_t>(count));
    if (keep_records) out.records.append(block.data() + kBlockHeader, count * rs);
    reached += count;
    previous = number;
    number = next;
  }
  if (reached != header.info.record_count) {
    const std::string chain = header.first_block == 0
                                  ? "it names no first block"
                                  : "the block chain from block " + std::to_string(header.first_block) + " holds " +
                                        std::to_string(reached) + " (in " +
                                        Plural(out.chain.size(), "block", "blocks") + ")";
    out.disagreement = "the header counts " + Plural(header.info.record_count, "record", "records") + " but " + chain;
    if (check == ChainCount::Refuse) ThrowCorrupt(file, out.disagreement + "; the table needs a repair (vexo-table repair)");
  }
  // A rewrite takes the chain's records alone: a block in use that the
  // chain misses would be dropped without a word.
  const std::string missed = MissedBlocks(read, span, header, key, seen, out.chain.size());
  if (!missed.empty()) {
    if (check == ChainCount::Refuse) ThrowCorrupt(file, missed + "; the table needs a repair (vexo-table repair)");
    if (out.disagreement.empty()) out.disagreement = missed;
  }
  BlockCountFaults(file_size, header, out.chain, &faults);
  constexpr size_t kNamed = 4;
  for (size_t i = 0; i < faults.size() && i < kNamed; ++i) out.fault += (i ? "; " : "") + faults[i];
  if (faults.size() > kNamed) out.fault += "; and " + std::to_string(faults.size() - kNamed) + " more";
  const size_t file_blocks = std::min<size_t>(span.full, header.file_blocks);
  for (size_t n = 1; n <= file_blocks; ++n) {
    if (!seen[n]) {
      std::string raw(span.bs, '\0');
      read(span.hs + static_cast<uint64_t>(n - 1) * span.bs, span.bs, raw.data());
      out.loose.emplace_back(static_cast<uint16_t>(n), std::move(raw));
    }
  }
  return out;
}

const char* ReadChainBlock(const DbFileReader& read, uint64_t file_size, const DbHeader& header, uint32_t key,
                           uint16_t number, uint16_t count, const std::string& file, std::string* block) {
  const BlockSpan span(file_size, header);
  block->resize(span.bs);
  if (number == 0 || number > span.available) {
    ThrowCorrupt(file, "block " + std::to_string(number) + " is no longer in the file; it changed while it was read");
  }
  const size_t present = span.Load(read, number, key, block);
  const int16_t add = static_cast<int16_t>(DecodeFixed16(block->data() + dbb::kLastRecord));
  const size_t held = present < kBlockHeader || add < 0 ? 0 : static_cast<size_t>(add) / span.rs + 1;
  if (held != count || kBlockHeader + held * span.rs > present) {
    ThrowCorrupt(file, "block " + std::to_string(number) + " holds " + std::to_string(held) + " records where " +
                           std::to_string(count) + " were read before; the file changed while it was read");
  }
  return block->data() + kBlockHeader;
}

DbScan ScanDbBlocks(std::string_view bytes, const DbHeader& header, uint32_t key) {
  DbScan out;
  const BlockSpan span(bytes, header);
  const size_t rs = span.rs;
  std::string block(span.bs, '\0');
  std::vector<ScannedBlock> blocks(span.available);
  // The chain's links as far as they go, whatever the blocks hold.
  size_t chained = 0;
  for (uint32_t number = header.first_block; number != 0 && number <= span.available && !blocks[number - 1].in_chain;) {
    blocks[number - 1].in_chain = true;
    ++chained;
    if (span.Load(bytes, number, key, &block) < kBlockHeader) break;
    number = DecodeFixed16(block.data() + dbb::kNext);
  }
  for (size_t n = 1; n <= span.available; ++n) {
    ScannedBlock& b = blocks[n - 1];
    b.number = static_cast<uint16_t>(n);
    const size_t stored = std::min(span.bs, bytes.size() - span.hs - (n - 1) * span.bs);
    const char* raw = bytes.data() + span.hs + (n - 1) * span.bs;
    const bool blank = std::all_of(raw, raw + stored, [](char c) { return c == 0; });
    // A block of zeros was never written, in the chain or not; only the
    // one block of a table of one blank record is all zeros when written.
    if (blank && !b.in_chain) continue;
    if (blank && (chained > 1 || header.info.record_count != 1)) {
      b.state = ScannedBlock::State::Blank;
      b.why = "it was never written (all zero bytes)";
      continue;
    }
    const size_t present = span.Load(bytes, static_cast<uint32_t>(n), key, &block);
    if (present < kBlockHeader) {
      b.state = ScannedBlock::State::Damaged;
      b.why = "it is cut short by the end of the file";
      continue;
    }
    const int16_t add = static_cast<int16_t>(DecodeFixed16(block.data() + dbb::kLastRecord));
    if (add < 0) continue;  // free
    const size_t count = static_cast<size_t>(add) / rs + 1;
    if (static_cast<size_t>(add) % rs != 0) {
      b.state = ScannedBlock::State::Damaged;
      b.misfit = true;
      b.why = "its size field (" + std::to_string(add) + ") is not a whole number of " + std::to_string(rs) +
              "-byte records";
      continue;
    }
    if (count > span.capacity) {
      b.state = ScannedBlock::State::Damaged;
      b.misfit = true;
      b.why = "it claims " + std::to_string(count) + " records where at most " + std::to_string(span.capacity) + " fit";
      continue;
    }
    if (kBlockHeader + count * rs > present) {
      b.state = ScannedBlock::State::Damaged;
      b.why = "its " + std::to_string(count) + " records are cut short by the end of the file";
      continue;
    }
    for (size_t r = 0; r < count && b.why.empty(); ++r) {
      const std::string fault = RecordFault(header.info, block.data() + kBlockHeader + r * rs);
      if (!fault.empty()) b.why = "record " + std::to_string(r + 1) + ": " + fault;
    }
    if (!b.why.empty()) {
      b.state = ScannedBlock::State::Damaged;
      continue;
    }
    b.state = ScannedBlock::State::Data;
    b.count = static_cast<uint16_t>(count);
    out.records.append(block.data() + kBlockHeader, count * rs);
  }
  out.blocks = std::move(blocks);
  return out;
}

void SetDbBlockCounts(std::string* header, const DbBlockCounts& c) {
  HeaderFields fields = DecodeHeaderFields(*header);
  fields.record_count = c.records;
  fields.blocks_in_use = c.blocks_in_use;
  fields.file_blocks = c.file_blocks;
  fields.first_block = c.first_block;
  fields.last_block = c.last_block;
  fields.max_blocks = c.file_blocks;
  fields.first_free_block = c.first_free_block;
  ++fields.change_count1;
  EncodeHeaderFields(fields, header);
}

void SealDbBlock(char* block, size_t block_size, uint16_t number, uint16_t next, uint16_t prev, size_t count,
                 size_t rs, uint32_t key) {
  EncodeFixed16(block + dbb::kNext, next);
  EncodeFixed16(block + dbb::kPrevious, prev);
  // The offset of the last record; an empty block says -rs.
  EncodeFixed16(block + dbb::kLastRecord, static_cast<uint16_t>(static_cast<int>(count) * static_cast<int>(rs) - static_cast<int>(rs)));
  if (key) EncryptDbBlock(block, block_size, key, number);
}

std::vector<uint16_t> FullBlockCounts(size_t records, size_t capacity, const std::string& file) {
  const size_t blocks = capacity == 0 ? 0 : (records + capacity - 1) / capacity;
  if (capacity == 0 || blocks > 0xFFFF) {
    throw EngineError(Status::InvalidParameter, file,
                      std::to_string(records) + " records do not fit in 65535 blocks");
  }
  std::vector<uint16_t> counts;
  for (size_t at = 0; at < records; at += capacity) counts.push_back(static_cast<uint16_t>(std::min(capacity, records - at)));
  return counts;
}

void ParseTableImage(std::string_view db_bytes) {
  static const std::string kFile = "(table image)";
  const DbHeader header = ParseDbHeader(db_bytes, kFile);
  const DbBlocks blocks = ReadDbBlocks(db_bytes, header, header.key, kFile);
  const size_t rs = header.info.record_size;
  const size_t count = blocks.records.size() / rs;
  for (size_t r = 0; r < count; ++r) {
    const char* rec = blocks.records.data() + r * rs;
    size_t offset = 0;
    Record values;
    for (const FieldDef& f : header.info.fields) {
      if (IsBlob(f.type)) {
        const BlobRef ref = ReadBlobRef(f, rec + offset);
        const size_t leader = LeaderSize(f);
        if (ref.block_offset == 0 && ref.length > 0 && ref.length <= leader) {
          values.push_back(Value::Bytes(std::string(rec + offset, ref.length)));
        } else {
          values.push_back(Value::Null());
        }
      } else {
        values.push_back(DecodeField(f, rec + offset));
      }
      offset += RecordBytes(f);
    }
    (void)FormatRecord(header.info.fields, values);
  }
}

}  // namespace vexo::engine
