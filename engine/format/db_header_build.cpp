// The header of a new table: the checks that a described table can be written,
// and the header laid out as Paradox lays it out for the table's level.
#include <algorithm>
#include <cstring>
#include <set>

#include "engine/format/db_file.h"
#include "engine/format/field_codec.h"
#include "engine/format/status.h"
#include "platform/coding.h"

namespace vexo::engine {

using platform::EncodeFixed16;
using platform::EncodeFixed32;

namespace {

[[noreturn]] void RefuseTable(const std::string& file, const std::string& why) {
  throw EngineError(Status::InvalidParameter, file, why);
}

// Field i of `table` as a table of its level can hold it; `names` collects
// the names seen, folded to capitals.
void CheckField(const TableSpec& table, size_t i, std::set<std::string>* names, const std::string& file) {
  const int level = table.level;
  const FieldDef& f = table.fields[i];
  const std::string label = "field " + std::to_string(i + 1) + " \"" + f.name + "\"";
  if (f.name.empty() || f.name.size() > kMaxFieldNameLength) {
    RefuseTable(file, label + ": a name has 1 to " + std::to_string(kMaxFieldNameLength) + " characters");
  }
  if (f.name.find('\0') != std::string::npos) RefuseTable(file, label + ": the name holds a zero byte");
  std::string folded;
  for (char c : f.name) folded.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  if (!names->insert(folded).second) RefuseTable(file, label + ": the name is used twice");
  std::string why;
  if (f.size > 255 || !FieldShapeValid(static_cast<uint8_t>(f.type), static_cast<uint8_t>(f.size), &why)) {
    RefuseTable(file, label + ": " + (why.empty() ? "size " + std::to_string(f.size) : why));
  }
  const FieldType t = f.type;
  if (LowestLevelFor(t) > level) {
    RefuseTable(file, label + ": type " + FieldTypeName(t) + " needs a higher table level than " + std::to_string(level));
  }
  if (static_cast<int>(i) < table.key_field_count && IsBlob(t)) {
    RefuseTable(file, label + ": a blob field cannot be part of the key");
  }
}

// Checks that `table` is a table that can be written (InvalidParameter
// otherwise); returns the size of its records.
size_t CheckTable(const TableSpec& table, const std::string& file) {
  const int level = table.level;
  if (level != 3 && level != 4 && level != 5 && level != 7) {
    RefuseTable(file, "table level " + std::to_string(level) + " is not 3, 4, 5 or 7");
  }
  if (!BlockSizeAllowed(level, table.block_size_kb)) {
    RefuseTable(file, "a block size of " + std::to_string(table.block_size_kb) + " KB is not allowed at level " +
                      std::to_string(level));
  }
  const size_t nf = table.fields.size();
  if (nf < 1 || nf > 255) RefuseTable(file, "a table has 1 to 255 fields, not " + std::to_string(nf));
  if (table.key_field_count < 0 || table.key_field_count > static_cast<int>(nf) || table.key_field_count > 16) {
    RefuseTable(file, "key field count " + std::to_string(table.key_field_count) + " is out of range");
  }
  size_t record_size = 0;
  std::set<std::string> names;
  for (size_t i = 0; i < nf; ++i) {
    CheckField(table, i, &names, file);
    record_size += RecordBytes(table.fields[i]);
  }
  const size_t bs = static_cast<size_t>(table.block_size_kb) * 1024;
  if (record_size > bs - kBlockHeader) {
    RefuseTable(file, "records of " + std::to_string(record_size) + " bytes do not fit in blocks of " +
                      std::to_string(table.block_size_kb) + " KB");
  }
  return record_size;
}

// How a new header is laid out: its version, where its parts go, its size.
struct HeaderShape {
  uint8_t version = 0;
  size_t fixed = 0;        // the fixed part
  size_t name_room = 0;    // the table name's room
  size_t names_bytes = 0;  // the field names, each with its zero
  size_t real = 0;         // the bytes in use
  size_t hs = 0;           // the header's size, in whole 2 KB
};

HeaderShape ShapeHeader(const TableSpec& table, const std::string& file) {
  const int level = table.level;
  const size_t nf = table.fields.size();
  HeaderShape shape;
  shape.version = level == 3 ? 4 : level == 4 ? 9 : level == 5 ? 11 : 12;
  shape.fixed = level >= 4 ? dbh::kFixedV4 : dbh::kFixedV3;
  shape.name_room = TableNameRoom(shape.version);
  for (const auto& f : table.fields) shape.names_bytes += f.name.size() + 1;
  shape.real = shape.fixed + 2 * nf + 4 + 4 * nf + shape.name_room + shape.names_bytes;
  if (level >= 4) {
    shape.real += 2 * nf + table.sort_order.size() + 1;
  } else {
    shape.real += 6;
  }
  shape.hs = (shape.real + 0x7FF) / 0x800 * 0x800;
  if (shape.hs > 0xF800) RefuseTable(file, "the header would be too large");
  return shape;
}

// The fixed part of a new header.
void WriteFixedPart(std::string* header, const TableSpec& table, const HeaderShape& shape, size_t record_size,
                    int sort_id, uint32_t key) {
  const int level = table.level;
  const size_t nf = table.fields.size();
  HeaderFields f;
  f.record_size = static_cast<uint16_t>(record_size);
  f.header_size = static_cast<uint16_t>(shape.hs);
  f.file_type = static_cast<uint8_t>(table.key_field_count > 0 ? 0 : 2);
  f.block_size_kb = static_cast<uint8_t>(table.block_size_kb);
  f.field_count = static_cast<uint16_t>(nf);
  f.key_fields = static_cast<uint16_t>(table.key_field_count);
  f.encryption1 = level >= 4 ? dbh::kKeyElsewhere : key;
  f.sort_order = static_cast<uint8_t>(sort_id);
  f.change_count1 = 1;
  f.change_count2 = 1;
  f.table_name_ptr_ptr = dbh::kPointerBase + static_cast<uint32_t>(shape.fixed + 2 * nf);
  f.field_info_ptr = dbh::kPointerBase + static_cast<uint32_t>(shape.fixed);
  f.version = shape.version;
  if (key == 0) f.unknown_3e = dbh::kPlainMark;
  f.real_header_size = static_cast<uint16_t>(shape.real);
  f.unknown_56 = 0x20;
  f.extended = level >= 4;
  if (f.extended) {
    const size_t names_end = 4 + shape.name_room + shape.names_bytes;
    f.version2 = static_cast<uint16_t>(0x0100 | shape.version);
    f.version3 = static_cast<uint16_t>(0x0100 | shape.version);
    f.encryption2 = key;
    f.high_field_id = static_cast<uint16_t>(nf + 1);
    f.field_numbers_at = static_cast<uint16_t>(0x20 + nf * 6 + names_end);
    f.code_page = table.code_page;
    f.unknown_6c = 0x0101;
    f.sort_order_name_at = static_cast<uint16_t>(0x18 + nf * 8 + names_end + 8);
    f.change_count4 = 1;
  }
  EncodeHeaderFields(f, header);
}

// Behind the fixed part: the field descriptions, the pointers to the names,
// the names and, from level 4, the field numbers and the sort order's name.
void WriteFieldPart(char* p, const TableSpec& table, const HeaderShape& shape, const std::string& table_name) {
  const size_t nf = table.fields.size();
  size_t pos = shape.fixed;
  for (const auto& f : table.fields) {
    p[pos++] = static_cast<char>(f.type);
    p[pos++] = static_cast<char>(f.size);
  }
  const size_t table_name_at = pos + 4 + 4 * nf;
  EncodeFixed32(p + pos, dbh::kPointerBase + static_cast<uint32_t>(table_name_at));
  pos += 4;
  size_t name_at = table_name_at + shape.name_room;
  for (const auto& f : table.fields) {
    EncodeFixed32(p + pos, dbh::kPointerBase + static_cast<uint32_t>(name_at));
    pos += 4;
    name_at += f.name.size() + 1;
  }
  std::memcpy(p + pos, table_name.data(), std::min(table_name.size(), shape.name_room - 1));
  pos += shape.name_room;
  for (const auto& f : table.fields) {
    std::memcpy(p + pos, f.name.data(), f.name.size());
    pos += f.name.size() + 1;
  }
  if (table.level >= 4) {
    for (size_t i = 0; i < nf; ++i, pos += 2) EncodeFixed16(p + pos, static_cast<uint16_t>(i + 1));
    std::memcpy(p + pos, table.sort_order.data(), table.sort_order.size());
  }
}

}  // namespace

std::string BuildDbHeader(const TableSpec& table, const std::string& table_name, uint32_t key,
                          const std::string& file) {
  const size_t record_size = CheckTable(table, file);
  int sort_id = table.sort_order_id;
  if (sort_id < 0) sort_id = SortOrderId(table.sort_order);
  if (sort_id < 0 || sort_id > 255) RefuseTable(file, "unknown sort order \"" + table.sort_order + "\"");
  if (table.sort_order.empty() || table.sort_order.size() > 31) RefuseTable(file, "bad sort order name");
  const HeaderShape shape = ShapeHeader(table, file);
  std::string h(shape.hs, '\0');
  WriteFixedPart(&h, table, shape, record_size, sort_id, key);
  WriteFieldPart(h.data(), table, shape, table_name);
  return h;
}

}  // namespace vexo::engine
