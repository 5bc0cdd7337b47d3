// The layout of Paradox validity-check files (.VAL): the checks on a
// table's fields and its referential-integrity links. Learnt from the .VAL
// files Paradox wrote for the sample tables (versions 0x09 and 0x0B, tables
// of levels 4 and 5); little-endian throughout.
//
//   header        0x35 bytes
//   checks        one record per field with checks, in field order
//   links         referential integrity (only when the header's offset is set)
//   footer        the table's fields as they were when the file was written
//
// Header
//   OFFSET SIZE MEANING
//   0x00   1    the table's second change count (.DB 0x2E) when this was written
//   0x01   1    the table's version byte (.DB 0x39)
//   0x02   1    check records
//   0x03   4    the table's 4 bytes at .DB 0x60 when this was written (a stamp
//               of the table's last restructure; Unix time in the newer samples)
//   0x07   2    fields + 1
//   0x09   4    offset of the footer
//   0x0D   4    offset of the links; 0 when there are none
//   0x11   36   zero in every sample; kept as read
//   0x35        the check records begin
//
// Check record: 0x1C fixed bytes, then the values its pointers say it has,
// in this order: lookup table (80 bytes), minimum, maximum, default (each in
// the field's record form, RecordBytes of the field), picture (its length
// byte, NUL included). The pointers are the writer's in-memory addresses:
// only whether they are 0 counts.
//   0x00   1    the field's index (0 = the first field)
//   0x01   1    length of the picture with its NUL; 0 without one
//   0x02   1    1: a value is required
//   0x03   1    lookup flags: 1 every field named alike in both tables is
//               filled from the lookup table, not only this one; 2 the user
//               may open the lookup table from the field ("help and fill")
//   0x04   4    lookup table pointer
//   0x08   4    0 in every sample; a file with a value here is not read
//   0x0C   4    minimum pointer
//   0x10   4    maximum pointer
//   0x14   4    default pointer
//   0x18   4    picture pointer
// The lookup value is the lookup table's name in an 80-byte room; what lies
// behind its NUL is left over from longer names written there before.
//
// Links
//   2      detail links: those in which this table is the child
//   0x1E0  each detail link
//   2      1 when this table is the master of links, else 0 and the section ends
//   0xB6   the master key: 0x94 bytes zero in every sample, then 2 key fields
//          in use and 16 slots of 2 for this table's field numbers (1-based)
//   2      master links: those in which this table is the parent
//   0x12A  each master link
// Detail link:
//   0x000  64   name of the link
//   0x040  114  this table's index on the link's fields: a single-field
//               index is named by its field, a composite one by its name
//   0x0B2  2    that index's field number; 0 for a composite index
//   0x0B4  32   zero in every sample; kept as read
//   0x0D4  198  the master table's name
//   0x19A  2    update rule: 1 cascade, 0 restrict (deleting a master
//               record with details is always refused)
//   0x19C  2    zero in every sample; kept as read
//   0x19E  2    fields in the link (1..16)
//   0x1A0  32   this table's field numbers, 16 slots
//   0x1C0  32   the master table's field numbers, 16 slots
// Master link:
//   0x000  64   name of the link
//   0x040  82   the detail table's name
//   0x092  114  the detail table's index on the link's fields, as above
//   0x104  2    that index's field number; 0 for a composite index
//   0x106  2    update rule, as above
//   0x108  2    zero in every sample; kept as read
//   0x10A  32   the detail table's field numbers, 16 slots, the unused ones 0
// A table is named in links as Paradox spelt it when it opened the table,
// the spelling its own .VAL footer's path has ("fk1.DB" for fk1.db); behind
// the name's NUL a room may keep a longer path written there before. The
// detail links are in order of their names (multiple.val, C.VAL); the
// master links in no order of name or table (primary.val), so taken as the
// order they were added in.
//
// Footer
//   0x00   2    fields (n)
//   0x02   2    fields of the primary key
//   0x04   2    bytes of the names below: the table name's room and the field names
//   0x06   2n   field numbers (1, 2, ... as Paradox writes them)
//   then   2n   type and size byte of each field, as in a .DB header
//   then   79   the table's path when this was written, NUL-padded
//   then        the field names, each ending in NUL; the file ends there
//
// Not known: the bytes marked "kept as read" (carried over unchanged); how
// Paradox writes the files of other versions (level 3 and level 7 tables:
// they are refused as Unsupported rather than guessed at); whether a
// minimum, maximum or default of a field other than a logical one is kept
// in the record form (the samples have only a logical default; the record
// form is assumed); the order of a lookup next to other values (no sample
// has both); the lookup flag 1 (only 2 is seen). In the samples the two
// sides of the link between two.db and fk4.db disagree on the update rule;
// fk4.val does not carry its table's stamp, so it was written by another
// program than Paradox.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/format/value.h"

namespace vexo::engine::val {

namespace valh {
constexpr size_t kChangeCount = 0x00;
constexpr size_t kVersion = 0x01;
constexpr size_t kCheckCount = 0x02;
constexpr size_t kTableStamp = 0x03;
constexpr size_t kNextFieldId = 0x07;
constexpr size_t kFooterAt = 0x09;
constexpr size_t kLinksAt = 0x0D;
constexpr size_t kHeaderSize = 0x35;

constexpr size_t kCheckField = 0x00;
constexpr size_t kPictureSize = 0x01;
constexpr size_t kRequired = 0x02;
constexpr size_t kLookupFlags = 0x03;
constexpr size_t kLookupPtr = 0x04;
constexpr size_t kUnknownPtr = 0x08;
constexpr size_t kMinimumPtr = 0x0C;
constexpr size_t kMaximumPtr = 0x10;
constexpr size_t kDefaultPtr = 0x14;
constexpr size_t kPicturePtr = 0x18;
constexpr size_t kCheckFixed = 0x1C;
constexpr size_t kLookupRoom = 80;

constexpr size_t kLinkFieldSlots = 16;
constexpr size_t kLinkNameRoom = 64;
constexpr size_t kIndexNameRoom = 114;

constexpr size_t kDetailName = 0x000;
constexpr size_t kDetailIndex = 0x040;
constexpr size_t kDetailIndexField = 0x0B2;
constexpr size_t kDetailMaster = 0x0D4;
constexpr size_t kDetailMasterRoom = 198;
constexpr size_t kDetailUpdate = 0x19A;
constexpr size_t kDetailFieldCount = 0x19E;
constexpr size_t kDetailFields = 0x1A0;
constexpr size_t kDetailMasterFields = 0x1C0;
constexpr size_t kDetailLinkSize = 0x1E0;

constexpr size_t kMasterKeyCount = 0x94;
constexpr size_t kMasterKeyFields = 0x96;
constexpr size_t kMasterKeySize = 0xB6;

constexpr size_t kMasterName = 0x000;
constexpr size_t kMasterDetail = 0x040;
constexpr size_t kMasterDetailRoom = 82;
constexpr size_t kMasterIndex = 0x092;
constexpr size_t kMasterIndexField = 0x104;
constexpr size_t kMasterUpdate = 0x106;
constexpr size_t kMasterFields = 0x10A;
constexpr size_t kMasterLinkSize = 0x12A;

constexpr size_t kFooterFieldCount = 0x00;
constexpr size_t kFooterKeyFields = 0x02;
constexpr size_t kFooterNamesSize = 0x04;
constexpr size_t kFooterFixed = 0x06;
constexpr size_t kTablePathRoom = 79;
}  // namespace valh

// The largest file the layout can describe: 255 checks with every value
// at its largest, 65535 links of each kind and 255 fields. Readers refuse
// anything larger before reading it.
constexpr size_t kMaxValFileSize =
    valh::kHeaderSize + 255 * (valh::kCheckFixed + valh::kLookupRoom + 3 * 255 + 255) + 2 +
    65535 * valh::kDetailLinkSize + 2 + valh::kMasterKeySize + 2 + 65535 * valh::kMasterLinkSize +
    valh::kFooterFixed + 255 * 4 + 65535;

// The lookup flags byte of a check.
constexpr uint8_t kLookupAllFields = 0x01;
constexpr uint8_t kLookupHelp = 0x02;

// Update rules of a link.
constexpr uint16_t kUpdateRestrict = 0;
constexpr uint16_t kUpdateCascade = 1;

// A field as the footer describes it.
struct ValField {
  uint16_t number = 0;  // the footer's field number
  FieldDef def;         // name, type and size
  bool operator==(const ValField&) const = default;
};

struct TableLookup {
  std::string table;   // the lookup table's name as recorded ("joina.db")
  // The 80 bytes as read: behind the name's NUL they keep what was there
  // before. Empty in a new model (zeros are written).
  std::string stored;
  bool operator==(const TableLookup&) const = default;
};

struct FieldCheck {
  uint8_t field = 0;        // index into ValFile::fields
  bool required = false;
  uint8_t lookup_flags = 0; // kLookupAllFields, kLookupHelp
  std::optional<TableLookup> lookup;
  // In the field's record form: RecordBytes(field) bytes each (decode with
  // DecodeField).
  std::optional<std::string> minimum;
  std::optional<std::string> maximum;
  std::optional<std::string> default_value;
  std::optional<std::string> picture;  // without its NUL
  // The 0x1C fixed bytes as read, so that their pointers are written back
  // as they were; empty in a new model.
  std::string stored;
  bool operator==(const FieldCheck&) const = default;
};

// A link in which this table is the detail: its `fields` must hold a value
// of the master table's key (`master_fields`).
struct DetailLink {
  std::string name;
  std::string index;          // this table's index on `fields`
  uint16_t index_field = 0;   // the index's field number; 0 for a composite index
  std::string master_table;
  uint16_t update_rule = kUpdateRestrict;
  std::vector<uint16_t> fields;         // this table's field numbers (1-based)
  std::vector<uint16_t> master_fields;  // the master table's, as many
  std::string stored;  // the 0x1E0 bytes as read; empty in a new model
  bool operator==(const DetailLink&) const = default;
};

// A link in which this table is the master: the detail table's
// `detail_fields` refer to this table's key.
struct MasterLink {
  std::string name;
  std::string detail_table;
  std::string detail_index;         // the detail table's index on its fields
  uint16_t detail_index_field = 0;  // its field number; 0 for a composite index
  uint16_t update_rule = kUpdateRestrict;
  std::vector<uint16_t> detail_fields;
  std::string stored;  // the 0x12A bytes as read; empty in a new model
  bool operator==(const MasterLink&) const = default;
};

struct MasterSide {
  std::vector<uint16_t> key_fields;  // this table's fields the links refer to
  std::vector<MasterLink> links;
  std::string stored;  // the 0xB6 key bytes as read; empty in a new model
  bool operator==(const MasterSide&) const = default;
};

struct ValFile {
  uint8_t change_count = 0;    // the table's .DB 0x2E when written
  uint8_t version = 0x0B;      // the table's version byte
  uint32_t table_stamp = 0;    // the table's .DB 0x60 when written
  uint16_t next_field_id = 0;  // Paradox writes fields + 1
  std::vector<FieldCheck> checks;  // in field order
  std::vector<DetailLink> detail_links;
  std::optional<MasterSide> master;
  // Whether the links section is written when there are no links (as read).
  bool links_section = false;
  uint16_t key_field_count = 0;
  std::string table_path;  // the table's path when written
  std::vector<ValField> fields;
  // As read, so that they are written back unchanged; empty in a new model.
  std::string stored_header;      // the 0x35 header bytes
  std::string stored_table_path;  // the 79-byte room of table_path
  std::string trailing;           // bytes after the field names (none in any sample)
  bool operator==(const ValFile&) const = default;
};

// Parses a whole .VAL. Throws EngineError naming `file`: Corrupt when a
// count, offset or size does not fit the file or the fields it describes;
// Unsupported for a version or a part not known. Never reads outside
// `bytes`.
ValFile ParseValFile(std::string_view bytes, const std::string& file);

// The bytes of `model`: what the *stored members hold where they have the
// right size, the model's values over them. Counts and offsets are worked
// out, not taken from the model. Throws EngineError(InvalidParameter)
// naming `file` when the model cannot be written (a check on a field that
// is not there, a value of the wrong size, a name too long for its room,
// more than 16 fields in a link, ...).
std::string BuildValFile(const ValFile& model, const std::string& file);

}  // namespace vexo::engine::val
