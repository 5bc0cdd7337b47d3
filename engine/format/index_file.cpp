#include "platform/env.h"
#include "engine/format/index_file.h"


#include <algorithm>
#include <cstring>

#include "engine/format/crypt.h"
#include "engine/format/db_file.h"
#include "engine/format/status.h"
#include "platform/coding.h"
#include "platform/error.h"

namespace vexo::engine::px {

using platform::DecodeFixed16;
using platform::EncodeFixed16;
using platform::EncodeFixed32;

namespace {

// Whether a key field can be a (type, size) pair of an index file: a
// field that is not a blob.
bool KeyFieldValid(uint8_t type, uint8_t size) {
  // The reason is dropped, because ParseIndexFile writes its own message with the type and size.
  std::string why;
  return !IsBlob(static_cast<FieldType>(type)) && FieldShapeValid(type, size, &why);
}


}  // namespace

// ParseSecondaryHeader accepts these four kinds and ParseIndexFile the three of IsIndexForm;
// neither takes the other's.
bool IsSecondaryTable(uint8_t t) {
  return t == kSecondaryX || t == kSecondaryXMaintained || t == kCompositeX || t == kCompositeXMaintained;
}
bool IsIndexForm(uint8_t t) { return t == kPrimaryIndex || t == kSecondaryY || t == kCompositeY; }

// The form of a Short field: 5 is stored as 80 05. All 16 bits survive the round trip, so block
// numbers above 32767 can be kept this way too.
void PutShort(char* p, uint16_t v) { platform::EncodeBigEndian16(p, static_cast<uint16_t>(v ^ 0x8000)); }
uint16_t GetShort(const char* p) { return static_cast<uint16_t>(platform::DecodeBigEndian16(p) ^ 0x8000); }
void PutLong(char* p, uint32_t v) { platform::EncodeBigEndian32(p, v ^ 0x80000000u); }
uint32_t GetLong(const char* p) { return platform::DecodeBigEndian32(p) ^ 0x80000000u; }

size_t IndexBlockSize(size_t entry_size) {
  size_t bs = 2048;
  while ((bs - kBlockHeader) / entry_size < 2 && bs < 32768) bs *= 2;
  return bs;
}

namespace {

// The header of an index file: its counts, its key fields and its table's
// name, checked against the file. Returns the header's size.
size_t ParseIndexHeader(std::string_view bytes, const std::string& file, IndexFile* index, size_t* key_size) {
  const char* b = bytes.data();
  IndexFile& f = *index;
  const HeaderFields fields = DecodeHeaderFields(bytes);
  f.file_type = fields.file_type;
  if (!IsIndexForm(f.file_type)) {
    ThrowCorrupt(file, "file type " + std::to_string(f.file_type) + " is not an index (1 .PX, 4 .Ynn, 7 .YGn)");
  }
  f.record_size = fields.record_size;
  const size_t hs = fields.header_size;
  const int kb = fields.block_size_kb;
  if (!(kb >= 1 && kb <= 4) && kb != 8 && kb != 16 && kb != 32) {
    ThrowCorrupt(file, "unknown block size code " + std::to_string(kb));
  }
  f.block_size = static_cast<size_t>(kb) * 1024;
  f.version = fields.version;
  f.sort_id = fields.sort_order;
  f.record_count = fields.record_count;
  f.used_blocks = fields.blocks_in_use;
  f.file_blocks = fields.file_blocks;
  f.first_block = fields.first_block;
  f.last_block = fields.last_block;
  f.root = fields.index_root;
  f.levels = fields.index_levels;
  f.key = fields.encryption1;
  if (f.key == dbh::kKeyElsewhere) {
    ThrowCorrupt(file, "the encryption field says the key is kept elsewhere, which an index file has no room for");
  }
  const unsigned nkey = fields.field_count;
  if (hs < dbh::kFixedV3 || hs > bytes.size()) {
    ThrowCorrupt(file, "header size " + std::to_string(hs) + " does not fit a file of " +
                      std::to_string(bytes.size()) + " bytes");
  }
  if (nkey < 1 || nkey > 255 || dbh::kFixedV3 + 2 * nkey + 4 > hs) {
    ThrowCorrupt(file, "key field count " + std::to_string(nkey) + " out of range");
  }
  *key_size = 0;
  for (unsigned i = 0; i < nkey; ++i) {
    const uint8_t type = static_cast<uint8_t>(b[dbh::kFixedV3 + 2 * i]);
    const uint8_t size = static_cast<uint8_t>(b[dbh::kFixedV3 + 2 * i + 1]);
    if (!KeyFieldValid(type, size)) {
      ThrowCorrupt(file, "key field " + std::to_string(i + 1) + " has type " + std::to_string(type) + " and size " +
                        std::to_string(size) + ", which no index key can have");
    }
    FieldDef fd;
    fd.type = static_cast<FieldType>(type);
    fd.size = size;
    *key_size += RecordBytes(fd);
    f.key_fields.push_back(fd);
  }
  if (f.record_size != IndexEntrySize(*key_size)) {
    ThrowCorrupt(file, "record size " + std::to_string(f.record_size) + " does not match the key fields (" +
                      std::to_string(*key_size) + " bytes and " + std::to_string(kEntryNumbers) + ")");
  }
  if (f.record_size > f.block_size - kBlockHeader) {
    ThrowCorrupt(file, "records of " + std::to_string(f.record_size) + " bytes do not fit in a block");
  }
  const size_t at = dbh::kFixedV3 + 2 * nkey + 4;
  const size_t end = std::min(hs, at + TableNameRoom(f.version));
  size_t n = at;
  while (n < end && b[n] != 0) ++n;
  f.table_name.assign(b + at, n - at);
  return hs;
}

// The entries of block `n`, whose plain bytes are at `p`.
void ParseIndexBlock(const char* p, size_t n, size_t key_size, const IndexFile& f, const std::string& file,
                     IndexBlock* block) {
  const size_t rs = f.record_size;
  IndexBlock& blk = *block;
  blk.next = DecodeFixed16(p + dbb::kNext);
  blk.prev = DecodeFixed16(p + dbb::kPrevious);
  const int16_t add = static_cast<int16_t>(DecodeFixed16(p + dbb::kLastRecord));
  size_t count = 0;
  if (add >= 0) {
    if (add % rs != 0) {
      ThrowCorrupt(file, "block " + std::to_string(n) + ": the last entry's offset " + std::to_string(add) +
                        " is not a multiple of the entry size " + std::to_string(rs));
    }
    count = static_cast<size_t>(add) / rs + 1;
    if (count * rs > f.block_size - kBlockHeader) {
      ThrowCorrupt(file, "block " + std::to_string(n) + " claims " + std::to_string(count) +
                        " entries, more than a block holds");
    }
  }
  blk.entries.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const char* e = p + kBlockHeader + i * rs;
    IndexEntry& entry = blk.entries[i];
    entry.key.assign(e, key_size);
    entry.block = GetShort(e + key_size);
    entry.count = GetShort(e + key_size + 2);
    entry.extra = GetShort(e + key_size + 4);
  }
}

}  // namespace

IndexFile ParseIndexFile(std::string_view bytes, const std::string& file) {
  if (bytes.size() < dbh::kFixedV3) {
    ThrowCorrupt(file, "the file (" + std::to_string(bytes.size()) + " bytes) is too short for an index header");
  }
  IndexFile f;
  size_t key_size = 0;
  const size_t hs = ParseIndexHeader(bytes, file, &f, &key_size);
  // Paradox may leave the last block short of its full size on disk; the
  // missing tail reads as zeros.
  const size_t available = (bytes.size() - hs + f.block_size - 1) / f.block_size;
  std::string padded;
  if (available * f.block_size > bytes.size() - hs) {
    padded.assign(bytes);
    padded.resize(hs + available * f.block_size, '\0');
    bytes = padded;
  }
  const char* b = bytes.data();
  if (f.file_blocks > available) {
    ThrowCorrupt(file, "the header counts " + std::to_string(f.file_blocks) + " blocks but the file holds " +
                      std::to_string(available));
  }
  f.blocks.resize(f.file_blocks);
  std::string plain;
  if (f.key != 0) plain.resize(f.block_size);
  for (size_t n = 1; n <= f.file_blocks; ++n) {
    const char* p = b + hs + (n - 1) * f.block_size;
    if (f.key != 0) {
      std::memcpy(plain.data(), p, f.block_size);
      DecryptDbBlock(plain.data(), f.block_size, f.key, static_cast<uint32_t>(n));
      p = plain.data();
    }
    ParseIndexBlock(p, n, key_size, f, file, &f.blocks[n - 1]);
  }
  return f;
}

namespace {

// The blocks of an index over `leaves`, `per` entries to a block, numbered
// from the root down, the leaves last, and chained in that order: a reader
// that walks the chain meets every entry the header counts, the upper
// levels first. blocks[n - 1] holds the entries of block n.
struct IndexTree {
  std::vector<std::vector<IndexEntry>> blocks;
  size_t levels = 0;
  uint32_t entries = 0;  // on every level
};

IndexTree LayOutIndexTree(const std::vector<IndexEntry>& leaves, size_t per, const std::string& file) {
  std::vector<size_t> per_level;  // blocks of each level, leaves first
  for (size_t n = leaves.size(); n > 0;) {
    const size_t b = (n + per - 1) / per;
    per_level.push_back(b);
    if (b == 1) break;
    n = b;
  }
  size_t total_blocks = 0;
  for (size_t b : per_level) total_blocks += b;
  if (total_blocks > 0xFFFF) {
    throw EngineError(Status::InvalidParameter, file, "the index would need more than 65535 blocks");
  }
  // First block number (from 1) of each level.
  std::vector<size_t> level_first(per_level.size());
  {
    size_t next = 1;
    for (size_t l = per_level.size(); l-- > 0;) {
      level_first[l] = next;
      next += per_level[l];
    }
  }
  IndexTree tree;
  tree.blocks.resize(total_blocks);
  tree.levels = per_level.size();
  std::vector<IndexEntry> current = leaves;
  for (size_t l = 0; l < per_level.size(); ++l) {
    tree.entries += static_cast<uint32_t>(current.size());
    std::vector<IndexEntry> parent;
    for (size_t j = 0, i = 0; i < current.size(); ++j, i += per) {
      const size_t number = level_first[l] + j;
      auto& entries = tree.blocks[number - 1];
      entries.assign(current.begin() + static_cast<long>(i),
                     current.begin() + static_cast<long>(std::min(current.size(), i + per)));
      IndexEntry e;
      e.key = entries.front().key;
      e.block = static_cast<uint16_t>(number);
      uint32_t sum = 0;
      for (const auto& c : entries) sum += c.count;
      // Counts are short fields; a larger sum is stored as the largest one.
      e.count = static_cast<uint16_t>(std::min<uint32_t>(sum, 0x7FFF));
      parent.push_back(std::move(e));
    }
    current = std::move(parent);
  }
  return tree;
}

// The header of an index file of `tree`, `hs` bytes at the start of `out`.
void WriteIndexHeader(std::string* out, const IndexFileSpec& desc, const IndexTree& tree, size_t rs, size_t hs) {
  const size_t nblocks = tree.blocks.size();
  const size_t nk = desc.key_fields.size();
  const size_t name_at = dbh::kFixedV3 + 2 * nk + 4;
  const size_t real = name_at + TableNameRoom(desc.version);
  HeaderFields f;
  f.record_size = static_cast<uint16_t>(rs);
  f.header_size = static_cast<uint16_t>(hs);
  f.file_type = desc.file_type;
  f.block_size_kb = static_cast<uint8_t>(desc.block_size / 1024);
  f.record_count = tree.entries;
  f.blocks_in_use = static_cast<uint16_t>(nblocks);
  f.file_blocks = static_cast<uint16_t>(nblocks);
  f.first_block = nblocks ? 1 : 0;
  f.last_block = static_cast<uint16_t>(nblocks);
  f.index_root = 1;
  f.index_levels = static_cast<uint8_t>(tree.levels);
  f.field_count = static_cast<uint16_t>(nk);
  f.sort_order = desc.sort_id;
  f.table_name_ptr_ptr = dbh::kPointerBase + static_cast<uint32_t>(name_at - 4);
  f.field_info_ptr = dbh::kPointerBase + static_cast<uint32_t>(dbh::kFixedV3);
  f.version = desc.version;
  f.max_blocks = static_cast<uint16_t>(nblocks);
  f.auto_increment = 1;
  f.encryption1 = desc.key;
  f.real_header_size = static_cast<uint16_t>(real);
  EncodeHeaderFields(f, out);
  char* h = out->data();
  size_t pos = dbh::kFixedV3;
  for (const auto& k : desc.key_fields) {
    h[pos++] = static_cast<char>(k.type);
    h[pos++] = static_cast<char>(k.size);
  }
  EncodeFixed32(h + pos, dbh::kPointerBase + static_cast<uint32_t>(name_at));
  std::memcpy(h + name_at, desc.table_name.data(), std::min(desc.table_name.size(), TableNameRoom(desc.version) - 1));
}

// Block k + 1 of `nblocks`, holding `entries` of `rs` bytes, at `p`.
void WriteIndexBlock(char* p, size_t k, size_t nblocks, const std::vector<IndexEntry>& entries, size_t key_size,
                     size_t rs, const std::string& file) {
  EncodeFixed16(p + dbb::kNext, static_cast<uint16_t>(k + 1 < nblocks ? k + 2 : 0));
  EncodeFixed16(p + dbb::kPrevious, static_cast<uint16_t>(k));
  EncodeFixed16(p + dbb::kLastRecord, static_cast<uint16_t>((static_cast<int>(entries.size()) - 1) * static_cast<int>(rs)));
  char* e = p + kBlockHeader;
  for (const auto& entry : entries) {
    if (entry.key.size() != key_size) {
      throw EngineError(Status::InvalidParameter, file, "an index key has the wrong length");
    }
    std::memcpy(e, entry.key.data(), key_size);
    PutShort(e + key_size, entry.block);
    PutShort(e + key_size + 2, entry.count);
    PutShort(e + key_size + 4, entry.extra);
    e += rs;
  }
}

}  // namespace

std::string BuildIndexFile(const IndexFileSpec& desc, const std::vector<IndexEntry>& leaves,
                           const std::string& file) {
  size_t key_size = 0;
  for (const auto& k : desc.key_fields) key_size += RecordBytes(k);
  const size_t rs = IndexEntrySize(key_size);
  const size_t bs = desc.block_size;
  const size_t per = (bs - kBlockHeader) / rs;
  if (desc.key_fields.empty() || desc.key_fields.size() > 255 || per < 2) {
    throw EngineError(Status::InvalidParameter, file,
                      "keys of " + std::to_string(key_size) + " bytes are too long for an index block");
  }
  // Paradox leaves one entry's room free in every block, at every level.
  const IndexTree tree = LayOutIndexTree(leaves, per > 2 ? per - 1 : per, file);
  const size_t nblocks = tree.blocks.size();
  const size_t real = dbh::kFixedV3 + 2 * desc.key_fields.size() + 4 + TableNameRoom(desc.version);
  const size_t hs = (real + 0x7FF) / 0x800 * 0x800;
  std::string out(hs + nblocks * bs, '\0');
  WriteIndexHeader(&out, desc, tree, rs, hs);
  for (size_t k = 0; k < nblocks; ++k) {
    char* p = out.data() + hs + k * bs;
    WriteIndexBlock(p, k, nblocks, tree.blocks[k], key_size, rs, file);
    if (desc.key != 0) EncryptDbBlock(p, bs, desc.key, static_cast<uint32_t>(k + 1));
  }
  return out;
}

std::string BuildSecondaryHeader(const SecondaryHeaderSpec& desc, const std::string& file) {
  const size_t nf = desc.fields.size();
  if (nf < 2 || nf > 255 || desc.field_numbers.size() != nf || desc.version < 5) {
    throw EngineError(Status::InvalidParameter, file, "not a secondary index layout");
  }
  const size_t fixed = dbh::kFixedV4;
  const size_t room = TableNameRoom(desc.version);
  size_t names_bytes = 0;
  size_t record_size = 0;
  for (const auto& f : desc.fields) {
    names_bytes += f.name.size() + 1;
    record_size += RecordBytes(f);
  }
  const size_t table_name_at = fixed + 2 * nf + 4 + 4 * nf;
  const size_t names_at = table_name_at + room;
  const size_t numbers_at = names_at + names_bytes;
  const size_t sort_at = numbers_at + 2 * nf;
  const size_t index_name_at = sort_at + desc.sort_order.size() + 1;
  const bool composite = desc.file_type == kCompositeX || desc.file_type == kCompositeXMaintained;
  const size_t real = composite ? index_name_at + desc.index_name.size() + 1 : index_name_at;
  const size_t hs = (real + 0x7FF) / 0x800 * 0x800;
  if (hs > 0xF800) throw EngineError(Status::InvalidParameter, file, "the index header would be too large");

  std::string out(hs, '\0');
  HeaderFields f;
  f.record_size = static_cast<uint16_t>(record_size);
  f.header_size = static_cast<uint16_t>(hs);
  f.file_type = desc.file_type;
  f.block_size_kb = static_cast<uint8_t>(desc.block_size_kb);
  f.record_count = desc.record_count;
  f.blocks_in_use = desc.blocks;
  f.file_blocks = desc.blocks;
  f.first_block = desc.blocks ? 1 : 0;
  f.last_block = desc.blocks;
  f.index_field = desc.index_field;
  f.field_count = static_cast<uint16_t>(nf);
  f.key_fields = static_cast<uint16_t>(nf - 1);
  f.encryption1 = dbh::kKeyElsewhere;
  f.sort_order = desc.sort_id;
  f.secondary_mark = 0xFF;
  f.table_name_ptr_ptr = dbh::kPointerBase + static_cast<uint32_t>(fixed + 2 * nf);
  f.field_info_ptr = dbh::kPointerBase + static_cast<uint32_t>(fixed);
  f.version = desc.version;
  f.max_blocks = desc.blocks;
  f.unknown_3e = dbh::kPlainMark;
  f.real_header_size = static_cast<uint16_t>(real);
  f.index_flags = desc.flags;
  f.unknown_56 = 0x20;
  f.extended = true;
  f.version2 = static_cast<uint16_t>(0x0100 | desc.version);
  f.version3 = static_cast<uint16_t>(0x0100 | desc.version);
  f.encryption2 = desc.key;
  f.high_field_id = static_cast<uint16_t>(nf + 1);
  f.field_numbers_at = static_cast<uint16_t>(numbers_at - dbh::kFixedV3);
  if (composite) f.index_name_at = static_cast<uint16_t>(index_name_at - dbh::kFixedV3);
  f.code_page = desc.code_page;
  f.unknown_6c = 0x0101;
  f.sort_order_name_at = static_cast<uint16_t>(sort_at - dbh::kFixedV3);
  EncodeHeaderFields(f, &out);
  char* h = out.data();

  size_t pos = fixed;
  for (const auto& f : desc.fields) {
    h[pos++] = static_cast<char>(f.type);
    h[pos++] = static_cast<char>(f.size);
  }
  EncodeFixed32(h + pos, dbh::kPointerBase + static_cast<uint32_t>(table_name_at));
  pos += 4;
  size_t name_at = names_at;
  for (const auto& f : desc.fields) {
    EncodeFixed32(h + pos, dbh::kPointerBase + static_cast<uint32_t>(name_at));
    pos += 4;
    name_at += f.name.size() + 1;
  }
  std::memcpy(h + table_name_at, desc.table_name.data(), std::min(desc.table_name.size(), room - 1));
  pos = names_at;
  for (const auto& f : desc.fields) {
    std::memcpy(h + pos, f.name.data(), f.name.size());
    pos += f.name.size() + 1;
  }
  for (size_t i = 0; i < nf; ++i) EncodeFixed16(h + numbers_at + 2 * i, desc.field_numbers[i]);
  std::memcpy(h + sort_at, desc.sort_order.data(), desc.sort_order.size());
  if (composite) std::memcpy(h + index_name_at, desc.index_name.data(), desc.index_name.size());
  return out;
}

SecondaryHeader ParseSecondaryHeader(std::string_view bytes, const std::string& file) {
  if (bytes.size() < dbh::kFixedV4) ThrowCorrupt(file, "the file is too short for a secondary index header");
  const char* b = bytes.data();
  const HeaderFields fields = DecodeHeaderFields(bytes);
  SecondaryHeader s;
  s.file_type = fields.file_type;
  if (!IsSecondaryTable(s.file_type)) {
    ThrowCorrupt(file, "file type " + std::to_string(s.file_type) + " is not a secondary index (3, 5, 6 or 8)");
  }
  const uint8_t version = fields.version;
  if (version < 5 || version > 12) ThrowCorrupt(file, "unknown file version byte " + std::to_string(version));
  const size_t hs = std::min<size_t>(fields.header_size, bytes.size());
  const unsigned nf = fields.field_count;
  if (nf < 2 || nf > 255) ThrowCorrupt(file, "field count " + std::to_string(nf) + " out of range");
  s.index_field = fields.index_field;
  s.flags = fields.index_flags;
  size_t pos = dbh::kFixedV4 + 2 * nf + 4 + 4 * nf + TableNameRoom(version);
  auto cstring = [&](std::string* out) {
    if (pos >= hs) ThrowCorrupt(file, "the header ends inside its names");
    const void* z = std::memchr(b + pos, 0, hs - pos);
    if (!z) ThrowCorrupt(file, "a name runs past the end of the header");
    const size_t stop = static_cast<size_t>(static_cast<const char*>(z) - b);
    if (out) out->assign(b + pos, stop - pos);
    pos = stop + 1;
  };
  for (unsigned i = 0; i < nf; ++i) cstring(nullptr);
  if (pos + 2 * nf > hs) ThrowCorrupt(file, "the header ends inside its field numbers");
  for (unsigned i = 0; i < nf; ++i) s.field_numbers.push_back(DecodeFixed16(b + pos + 2 * i));
  pos += 2 * nf;
  std::string sort;
  cstring(&sort);
  if (s.file_type == kCompositeX || s.file_type == kCompositeXMaintained) cstring(&s.index_name);
  return s;
}

std::string AsTableHeader(std::string_view bytes) {
  std::string copy(bytes);
  // Too short for a header, it stays as it is for the table reader to refuse.
  if (copy.size() < dbh::kFixedV3) return copy;
  HeaderFields fields = DecodeHeaderFields(copy);
  fields.file_type = kUnkeyedTable;
  EncodeHeaderFields(fields, &copy);
  return copy;
}

}  // namespace vexo::engine::px
