// The fixed part of a Paradox header: the one place that reads and writes
// its offsets.
#include <string>

#include "engine/format/db_file.h"
#include "engine/format/index_file.h"
#include "engine/format/status.h"
#include "platform/coding.h"

namespace vexo::engine {

namespace {

// Reads fields of `bytes`, 0 for those beyond its end.
struct Reader {
  std::string_view bytes;
  uint8_t u8(size_t at) const { return at < bytes.size() ? static_cast<uint8_t>(bytes[at]) : 0; }
  uint16_t u16(size_t at) const { return at + 2 <= bytes.size() ? platform::DecodeFixed16(bytes.data() + at) : 0; }
  uint32_t u32(size_t at) const { return at + 4 <= bytes.size() ? platform::DecodeFixed32(bytes.data() + at) : 0; }
};

}  // namespace

HeaderFields DecodeHeaderFields(std::string_view bytes) {
  const Reader r{bytes};
  HeaderFields f;
  f.record_size = r.u16(dbh::kRecordSize);
  f.header_size = r.u16(dbh::kHeaderSize);
  f.file_type = r.u8(dbh::kFileType);
  f.block_size_kb = r.u8(dbh::kBlockSize);
  f.record_count = r.u32(dbh::kRecordCount);
  f.blocks_in_use = r.u16(dbh::kBlocksInUse);
  f.file_blocks = r.u16(dbh::kFileBlocks);
  f.first_block = r.u16(dbh::kFirstBlock);
  f.last_block = r.u16(dbh::kLastBlock);
  f.index_field = r.u8(dbh::kIndexField);
  f.index_root = r.u16(dbh::kIndexRoot);
  f.index_levels = r.u8(dbh::kIndexLevels);
  f.field_count = r.u16(dbh::kFieldCount);
  f.key_fields = r.u16(dbh::kKeyFields);
  f.encryption1 = r.u32(dbh::kEncryption1);
  f.sort_order = r.u8(dbh::kSortOrder);
  f.secondary_mark = r.u8(dbh::kSecondaryMark);
  f.change_count1 = r.u8(dbh::kChangeCount1);
  f.change_count2 = r.u8(dbh::kChangeCount2);
  f.table_name_ptr_ptr = r.u32(dbh::kTableNamePtrPtr);
  f.field_info_ptr = r.u32(dbh::kFieldInfoPtr);
  f.version = r.u8(dbh::kVersion);
  f.max_blocks = r.u16(dbh::kMaxBlocks);
  f.aux_passwords = r.u8(dbh::kAuxPasswords);
  f.unknown_3e = r.u16(dbh::kUnknown3E);
  f.auto_increment = r.u32(dbh::kAutoInc);
  f.first_free_block = r.u16(dbh::kFirstFreeBlock);
  f.real_header_size = r.u16(dbh::kRealHeaderSize);
  f.index_flags = r.u8(dbh::kIndexFlags);
  f.unknown_56 = r.u8(dbh::kUnknown56);

  // Index-form files (.PX, .Ynn, .YGn) keep their key fields at 0x58 whatever their version.
  f.extended = bytes.size() >= dbh::kFixedV4 && !px::IsIndexForm(f.file_type) && LevelFromVersion(f.version) >= 4;
  if (!f.extended) return f;
  f.version2 = r.u16(dbh::kVersion2);
  f.version3 = r.u16(dbh::kVersion3);
  f.encryption2 = r.u32(dbh::kEncryption2);
  f.table_stamp = r.u32(dbh::kTableStamp);
  f.high_field_id = r.u16(dbh::kHighFieldId);
  f.field_numbers_at = r.u16(dbh::kFieldNumbersAt);
  f.index_name_at = r.u16(dbh::kIndexNameAt);
  f.code_page = r.u16(dbh::kCodePage);
  f.unknown_6c = r.u16(dbh::kUnknown6C);
  f.sort_order_name_at = r.u16(dbh::kSortOrderNameAt);
  f.change_count4 = r.u16(dbh::kChangeCount4);
  return f;
}

void EncodeHeaderFields(const HeaderFields& f, std::string* header) {
  const size_t need = f.extended ? dbh::kFixedV4 : dbh::kFixedV3;
  if (header->size() < need) {
    throw EngineError(Status::Internal, "", "a header of " + std::to_string(header->size()) +
                                                " bytes has no room for its fixed part (" + std::to_string(need) +
                                                " bytes)");
  }
  char* h = header->data();
  using platform::EncodeFixed16;
  using platform::EncodeFixed32;
  EncodeFixed16(h + dbh::kRecordSize, f.record_size);
  EncodeFixed16(h + dbh::kHeaderSize, f.header_size);
  h[dbh::kFileType] = static_cast<char>(f.file_type);
  h[dbh::kBlockSize] = static_cast<char>(f.block_size_kb);
  EncodeFixed32(h + dbh::kRecordCount, f.record_count);
  EncodeFixed16(h + dbh::kBlocksInUse, f.blocks_in_use);
  EncodeFixed16(h + dbh::kFileBlocks, f.file_blocks);
  EncodeFixed16(h + dbh::kFirstBlock, f.first_block);
  EncodeFixed16(h + dbh::kLastBlock, f.last_block);
  h[dbh::kIndexField] = static_cast<char>(f.index_field);
  EncodeFixed16(h + dbh::kIndexRoot, f.index_root);
  h[dbh::kIndexLevels] = static_cast<char>(f.index_levels);
  EncodeFixed16(h + dbh::kFieldCount, f.field_count);
  EncodeFixed16(h + dbh::kKeyFields, f.key_fields);
  EncodeFixed32(h + dbh::kEncryption1, f.encryption1);
  h[dbh::kSortOrder] = static_cast<char>(f.sort_order);
  h[dbh::kSecondaryMark] = static_cast<char>(f.secondary_mark);
  h[dbh::kChangeCount1] = static_cast<char>(f.change_count1);
  h[dbh::kChangeCount2] = static_cast<char>(f.change_count2);
  EncodeFixed32(h + dbh::kTableNamePtrPtr, f.table_name_ptr_ptr);
  EncodeFixed32(h + dbh::kFieldInfoPtr, f.field_info_ptr);
  h[dbh::kVersion] = static_cast<char>(f.version);
  EncodeFixed16(h + dbh::kMaxBlocks, f.max_blocks);
  h[dbh::kAuxPasswords] = static_cast<char>(f.aux_passwords);
  EncodeFixed16(h + dbh::kUnknown3E, f.unknown_3e);
  EncodeFixed32(h + dbh::kAutoInc, f.auto_increment);
  EncodeFixed16(h + dbh::kFirstFreeBlock, f.first_free_block);
  EncodeFixed16(h + dbh::kRealHeaderSize, f.real_header_size);
  h[dbh::kIndexFlags] = static_cast<char>(f.index_flags);
  h[dbh::kUnknown56] = static_cast<char>(f.unknown_56);
  if (!f.extended) return;
  EncodeFixed16(h + dbh::kVersion2, f.version2);
  EncodeFixed16(h + dbh::kVersion3, f.version3);
  EncodeFixed32(h + dbh::kEncryption2, f.encryption2);
  EncodeFixed32(h + dbh::kTableStamp, f.table_stamp);
  EncodeFixed16(h + dbh::kHighFieldId, f.high_field_id);
  EncodeFixed16(h + dbh::kFieldNumbersAt, f.field_numbers_at);
  EncodeFixed16(h + dbh::kIndexNameAt, f.index_name_at);
  EncodeFixed16(h + dbh::kCodePage, f.code_page);
  EncodeFixed16(h + dbh::kUnknown6C, f.unknown_6c);
  EncodeFixed16(h + dbh::kSortOrderNameAt, f.sort_order_name_at);
  EncodeFixed16(h + dbh::kChangeCount4, f.change_count4);
}

}  // namespace vexo::engine
