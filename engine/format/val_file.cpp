/*
 * Turns the bytes of a .VAL file into a ValFile model and back again. ParseValFile reads the
 * header, then the footer, then the check records and the links, because checks and links refer to
 * the fields that the footer lists. BuildValFile also settles the footer first but appends it
 * last, once the sizes of the parts before it are known. Parts follow one another without gaps, so
 * each reading step compares the place it stopped with the start of the next part. Rooms and fixed
 * records are kept as raw bytes beside their decoded values, and the writer lays the values over
 * those bytes, so leftovers behind a name survive a round trip.
 */
#include "engine/format/val_file.h"

#include <cstdio>
#include <cstring>
#include <tuple>

#include "engine/format/db_file.h"
#include "engine/format/status.h"
#include "platform/coding.h"

namespace vexo::engine::val {

using platform::DecodeFixed16;
using platform::DecodeFixed32;
using platform::EncodeFixed16;
using platform::EncodeFixed32;
using platform::PutFixed16;

namespace {

using namespace valh;

// The longest result for a 64-bit size is "0x", 16 digits and the NUL, 19 bytes, so the buffer of
// 24 cannot cut it short.
std::string Hex(size_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%zX", v);
  return buf;
}

std::string Num(size_t v) { return std::to_string(v); }

// Reads the file's bytes; every offset is checked against the file's size
// before any read.
class Reader {
 public:
  // Keeps a view of the bytes and a reference to the file name, not copies, so both must outlive
  // the Reader.
  Reader(std::string_view bytes, const std::string& file) : b_(bytes), file_(file) {}

  size_t size() const { return b_.size(); }
  // The U8, U16 and U32 readers test nothing themselves: the caller must have passed the range to
  // Need, or otherwise know that it lies inside the file.
  uint8_t U8(size_t at) const { return static_cast<uint8_t>(b_[at]); }
  uint16_t U16(size_t at) const { return DecodeFixed16(b_.data() + at); }
  uint32_t U32(size_t at) const { return DecodeFixed32(b_.data() + at); }
  std::string Bytes(size_t at, size_t n) const { return std::string(b_.substr(at, n)); }

  // Throws unless [at, at + n) lies within [0, end).
  void Need(size_t at, size_t n, size_t end, const std::string& what) const {
    // Testing `at` first keeps `end - at` from wrapping below zero, and comparing `n` with that
    // difference avoids a sum that could overflow. With at 0x35, n 0x1C and end 0x40, 11 bytes are
    // left, so the 28 asked for are refused.
    if (at > end || n > end - at) {
      Fail(what + " (" + Num(n) + " bytes at " + Hex(at) + ") runs past " +
           (end == b_.size() ? "the end of the file (" + Num(end) + " bytes)" : "its part, which ends at " + Hex(end)));
    }
  }

  // The name that starts at `at` and ends with a NUL within `room` bytes.
  std::string Name(size_t at, size_t room, const std::string& what) const {
    // The search stops at `room` bytes, so a name without a NUL is refused instead of running into
    // the next member. The caller must have checked that the whole room lies in the file.
    const void* nul = std::memchr(b_.data() + at, 0, room);
    if (!nul) Fail(what + " at " + Hex(at) + " has no end within its " + Num(room) + " bytes");
    return std::string(b_.data() + at, static_cast<const char*>(nul) - (b_.data() + at));
  }

  // Corrupt is for bytes that contradict each other or the layout; Unknown below reports
  // Unsupported, for files that may be sound but use something this reader does not handle.
  [[noreturn]] void Fail(const std::string& what) const { ThrowCorrupt(file_, what); }
  [[noreturn]] void Unknown(const std::string& what) const { throw EngineError(Status::Unsupported, file_, what); }

 private:
  std::string_view b_;
  const std::string& file_;
};

// Whether `number` is one of the footer's field numbers.
bool IsField(const std::vector<ValField>& fields, uint16_t number) {
  for (const ValField& f : fields) {
    if (f.number == number) return true;
  }
  return false;
}

// `count` field numbers from 16 slots at `at`; the slots past them must be 0.
std::vector<uint16_t> ReadSlots(const Reader& r, size_t at, size_t count, const std::string& what) {
  // Looks at all 16 slots whatever the count. With a count of 2, the slots 3, 1, 0, ... give {3,
  // 1}; 3, 0 fails since 0 marks an unused slot, and 3, 1, 4 fails since the third slot should be
  // unused. The caller keeps `count` at 16 or less.
  std::vector<uint16_t> out;
  for (size_t i = 0; i < kLinkFieldSlots; ++i) {
    const uint16_t v = r.U16(at + 2 * i);
    if (i < count && v == 0) r.Fail(what + " names field 0");
    if (i >= count && v != 0) r.Fail(what + " holds field " + Num(v) + " past its " + Num(count) + " fields");
    if (i < count) out.push_back(v);
  }
  return out;
}

// Fills the field list that ReadChecks needs for value sizes and ReadLinks for field numbers, so
// it has to run before both.
void ReadFooter(const Reader& r, size_t footer, ValFile* f) {
  r.Need(footer, kFooterFixed, r.size(), "the footer");
  const size_t n = r.U16(footer + kFooterFieldCount);
  if (n == 0 || n > 255) r.Fail("the footer counts " + Num(n) + " fields (1 to 255)");
  f->key_field_count = r.U16(footer + kFooterKeyFields);
  if (f->key_field_count > n) {
    r.Fail("the footer counts " + Num(f->key_field_count) + " key fields of " + Num(n) + " fields");
  }
  // This size covers the 79-byte room of the table's path as well as the field names, so it is
  // counted from path_at and not from the first field name.
  const size_t names_size = r.U16(footer + kFooterNamesSize);
  const size_t numbers_at = footer + kFooterFixed;
  const size_t types_at = numbers_at + 2 * n;
  const size_t path_at = types_at + 2 * n;
  r.Need(numbers_at, 4 * n, r.size(), "the footer's " + Num(n) + " field descriptions");
  r.Need(path_at, names_size, r.size(), "the footer's names");
  // A field name takes at least one character and its NUL, which is where 2 * n comes from: 3
  // fields need 79 + 6 = 85 bytes or more. It also guarantees that the path's room read next lies
  // within the names.
  if (names_size < kTablePathRoom + 2 * n) {
    r.Fail("the footer's names take " + Num(names_size) + " bytes, too few for the table's path and " + Num(n) +
           " field names");
  }
  f->table_path = r.Name(path_at, kTablePathRoom, "the table's path");
  // The whole room is kept besides the name, since bytes behind the NUL may be left from a longer
  // path and are written back.
  f->stored_table_path = r.Bytes(path_at, kTablePathRoom);
  const size_t names_end = path_at + names_size;
  size_t at = path_at + kTablePathRoom;
  for (size_t i = 0; i < n; ++i) {
    ValField field;
    field.number = r.U16(numbers_at + 2 * i);
    const uint8_t type = r.U8(types_at + 2 * i);
    const uint8_t size = r.U8(types_at + 2 * i + 1);
    std::string why;
    // The shape is checked before the type byte is cast to FieldType and before RecordBytes is
    // asked about the field while reading checks.
    if (!FieldShapeValid(type, size, &why)) {
      r.Fail("field " + Num(i + 1) + " of the footer: " + why);
    }
    field.def.type = static_cast<FieldType>(type);
    field.def.size = size;
    // Name never finds a NUL past names_end, so `at` can reach names_end but not pass it, and the
    // room `names_end - at` computed next is at least 1.
    if (at >= names_end) r.Fail("the footer's names end before the name of field " + Num(i + 1));
    field.def.name = r.Name(at, names_end - at, "the name of field " + Num(i + 1));
    if (field.def.name.empty()) r.Fail("field " + Num(i + 1) + " of the footer has no name");
    at += field.def.name.size() + 1;
    f->fields.push_back(std::move(field));
  }
  // The names must fill their stated size exactly. Fields "ID" and "Name" take 3 and 5 bytes with
  // their NULs, so the size must be 79 + 8 = 87.
  if (at != names_end) {
    r.Fail("the footer's names take " + Num(names_size) + " bytes but the table's path and the field names fill " +
           Num(at - path_at));
  }
  f->trailing = r.Bytes(names_end, r.size() - names_end);
}

// The check records in [kHeaderSize, end).
void ReadChecks(const Reader& r, size_t count, size_t end, ValFile* f) {
  // Records vary in length and carry no total size, so each one's end is found by walking through
  // its values. `end` is the start of the links, or of the footer when there are none.
  size_t at = kHeaderSize;
  for (size_t k = 0; k < count; ++k) {
    const std::string what = "check record " + Num(k + 1);
    r.Need(at, kCheckFixed, end, what);
    FieldCheck c;
    c.stored = r.Bytes(at, kCheckFixed);
    c.field = r.U8(at + kCheckField);
    // A check names its field by index from 0, unlike links, which use the footer's field numbers.
    // With 3 fields, index 2 is the last one accepted.
    if (c.field >= f->fields.size()) {
      r.Fail(what + " is on field index " + Num(c.field) + " but the table has " + Num(f->fields.size()) + " fields");
    }
    const uint8_t required = r.U8(at + kRequired);
    if (required > 1) r.Fail(what + " has required byte " + Num(required) + " (0 or 1)");
    c.required = required == 1;
    c.lookup_flags = r.U8(at + kLookupFlags);
    // A value belonging to this pointer would have an unknown size and place, and the start of the
    // parts after it could not be worked out.
    if (r.U32(at + kUnknownPtr) != 0) r.Unknown(what + " has a part not known (a pointer at its offset 8)");
    const size_t picture_size = r.U8(at + kPictureSize);
    const FieldDef& def = f->fields[c.field].def;
    const size_t value_size = RecordBytes(def);
    // `v` walks over the values behind the fixed bytes. It moves on only for a part whose pointer
    // is set, because an absent part takes no space.
    size_t v = at + kCheckFixed;
    if (r.U32(at + kLookupPtr) != 0) {
      r.Need(v, kLookupRoom, end, what + "'s lookup table");
      TableLookup lookup;
      lookup.table = r.Name(v, kLookupRoom, what + "'s lookup table");
      lookup.stored = r.Bytes(v, kLookupRoom);
      c.lookup = std::move(lookup);
      v += kLookupRoom;
    }
    // The order of this list is the order of the values in the file. If a field's value takes 2
    // bytes and only minimum and default are set, the minimum is at v, the default at v + 2, and
    // the maximum stays empty without moving v.
    for (auto [ptr, value, name] : {std::tuple{kMinimumPtr, &c.minimum, "minimum"},
                                    std::tuple{kMaximumPtr, &c.maximum, "maximum"},
                                    std::tuple{kDefaultPtr, &c.default_value, "default"}}) {
      if (r.U32(at + ptr) == 0) continue;
      r.Need(v, value_size, end, what + "'s " + name);
      *value = r.Bytes(v, value_size);
      v += value_size;
    }
    if (r.U32(at + kPicturePtr) != 0) {
      if (picture_size == 0) r.Fail(what + " has a picture of length 0");
      r.Need(v, picture_size, end, what + "'s picture");
      const std::string text = r.Bytes(v, picture_size);
      // The first NUL has to be the last byte. For a length of 4, "###" and its NUL pass because
      // the NUL is found at 3; an earlier NUL or none at all is refused.
      if (text.find('\0') != picture_size - 1) {
        r.Fail(what + "'s picture does not end at its length, " + Num(picture_size));
      }
      c.picture = text.substr(0, picture_size - 1);
      v += picture_size;
    } else if (picture_size != 0) {
      r.Fail(what + " gives a picture length of " + Num(picture_size) + " but has no picture");
    }
    f->checks.push_back(std::move(c));
    at = v;
  }
  // A wrong count or value size shows up here, as the walk then stops short of or beyond the next
  // part. With no checks, the next part must start right at 0x35.
  if (at != end) {
    r.Fail("the " + Num(count) + " check records end at " + Hex(at) + " but the next part starts at " + Hex(end));
  }
}

void ReadLinks(const Reader& r, size_t at, size_t end, ValFile* f) {
  // Set even if both kinds of link turn out to be absent, so that BuildValFile writes the empty
  // section again.
  f->links_section = true;
  r.Need(at, 2, end, "the count of detail links");
  const size_t details = r.U16(at);
  at += 2;
  // One test covers the whole array, so the reads at fixed offsets inside each record below need
  // no further bounds check.
  r.Need(at, details * kDetailLinkSize, end, Num(details) + " detail links");
  for (size_t k = 0; k < details; ++k, at += kDetailLinkSize) {
    const std::string what = "detail link " + Num(k + 1);
    DetailLink link;
    link.stored = r.Bytes(at, kDetailLinkSize);
    link.name = r.Name(at + kDetailName, kLinkNameRoom, what + "'s name");
    link.index = r.Name(at + kDetailIndex, kIndexNameRoom, what + "'s index");
    link.index_field = r.U16(at + kDetailIndexField);
    link.master_table = r.Name(at + kDetailMaster, kDetailMasterRoom, what + "'s master table");
    link.update_rule = r.U16(at + kDetailUpdate);
    const size_t n = r.U16(at + kDetailFieldCount);
    if (n == 0 || n > kLinkFieldSlots) r.Fail(what + " counts " + Num(n) + " fields (1 to 16)");
    link.fields = ReadSlots(r, at + kDetailFields, n, what + "'s own fields");
    link.master_fields = ReadSlots(r, at + kDetailMasterFields, n, what + "'s master fields");
    // Only this table's own numbers can be looked up in the footer. The master fields belong to
    // another table and are checked for zeros and unused slots alone.
    for (uint16_t field : link.fields) {
      if (!IsField(f->fields, field)) r.Fail(what + " is on field " + Num(field) + ", which the table does not have");
    }
    f->detail_links.push_back(std::move(link));
  }
  r.Need(at, 2, end, "the master mark");
  const uint16_t mark = r.U16(at);
  at += 2;
  if (mark > 1) r.Fail("the master mark at " + Hex(at - 2) + " is " + Num(mark) + " (0 or 1)");
  if (mark == 1) {
    MasterSide master;
    // The 2 extra bytes are the count of master links that follows the key, read below without
    // another test.
    r.Need(at, kMasterKeySize + 2, end, "the master key");
    master.stored = r.Bytes(at, kMasterKeySize);
    const size_t keys = r.U16(at + kMasterKeyCount);
    if (keys == 0 || keys > kLinkFieldSlots) r.Fail("the master key counts " + Num(keys) + " fields (1 to 16)");
    master.key_fields = ReadSlots(r, at + kMasterKeyFields, keys, "the master key");
    for (uint16_t field : master.key_fields) {
      if (!IsField(f->fields, field)) {
        r.Fail("the master key names field " + Num(field) + ", which the table does not have");
      }
    }
    at += kMasterKeySize;
    const size_t links = r.U16(at);
    at += 2;
    r.Need(at, links * kMasterLinkSize, end, Num(links) + " master links");
    for (size_t k = 0; k < links; ++k, at += kMasterLinkSize) {
      const std::string what = "master link " + Num(k + 1);
      MasterLink link;
      link.stored = r.Bytes(at, kMasterLinkSize);
      link.name = r.Name(at + kMasterName, kLinkNameRoom, what + "'s name");
      link.detail_table = r.Name(at + kMasterDetail, kMasterDetailRoom, what + "'s detail table");
      link.detail_index = r.Name(at + kMasterIndex, kIndexNameRoom, what + "'s index");
      link.detail_index_field = r.U16(at + kMasterIndexField);
      link.update_rule = r.U16(at + kMasterUpdate);
      // No count here: the fields are the slots up to the first 0.
      size_t n = 0;
      while (n < kLinkFieldSlots && r.U16(at + kMasterFields + 2 * n) != 0) ++n;
      // The count stops at the first 0, and ReadSlots then insists that the rest are 0 too. Slots
      // 2, 0, 5 give n = 1 and fail on the 5, so a gap in the list is not silently dropped.
      if (n == 0) r.Fail(what + " names no fields");
      link.detail_fields = ReadSlots(r, at + kMasterFields, n, what + "'s fields");
      master.links.push_back(std::move(link));
    }
    f->master = std::move(master);
  }
  if (at != end) r.Fail("the links end at " + Hex(at) + " but the footer starts at " + Hex(end));
}

// ---- Writing ---------------------------------------------------------------

class Writer {
 public:
  explicit Writer(const std::string& file) : file_(file) {}

  // The writer's errors are the model's, hence InvalidParameter and not Corrupt. The functions
  // below append to a local string that BuildValFile returns at its end, so a throw leaves no
  // partial result with the caller.
  [[noreturn]] void Fail(const std::string& what) const {
    throw EngineError(Status::InvalidParameter, file_, what);
  }

  // A room of `size` bytes: `stored` when it has that size, else zeros.
  static std::string Room(const std::string& stored, size_t size) {
    // A stored string of another size, the empty one of a new model included, is ignored whole and
    // never padded or cut.
    return stored.size() == size ? stored : std::string(size, '\0');
  }

  // `name` and its NUL at `at` in `room` (of `size` bytes at most).
  void PutName(std::string* room, size_t at, size_t size, const std::string& name, const std::string& what) const {
    // The name must leave a byte for its NUL: a room of 79 takes at most 78 characters.
    if (name.size() >= size) Fail(what + " \"" + name + "\" is longer than its " + Num(size - 1) + " bytes");
    if (name.find('\0') != std::string::npos) Fail(what + " holds a NUL");
    // Bytes behind the new NUL are left alone. Writing "a.db" over a room that held "customer.db"
    // leaves "a.db", a NUL and then "mer.db", which readers ignore because they stop at the NUL.
    std::memcpy(room->data() + at, name.data(), name.size());
    (*room)[at + name.size()] = '\0';
  }

  // Fails unless every one of `numbers` is a field of `fields`.
  void NeedFields(const std::vector<ValField>& fields, const std::vector<uint16_t>& numbers,
                  const std::string& what) const {
    for (uint16_t n : numbers) {
      if (!IsField(fields, n)) Fail(what + " is on field " + Num(n) + ", which the table does not have");
    }
  }

  // 16 slots of field numbers at `at`, the unused ones 0.
  void PutSlots(std::string* room, size_t at, const std::vector<uint16_t>& fields, const std::string& what) const {
    if (fields.empty() || fields.size() > kLinkFieldSlots) {
      Fail(what + " has " + Num(fields.size()) + " fields (1 to 16)");
    }
    // Unused slots are written as 0 explicitly, since the room may come from stored bytes and hold
    // more fields than the model now has. ReadSlots would refuse such leftovers.
    for (size_t i = 0; i < kLinkFieldSlots; ++i) {
      const uint16_t v = i < fields.size() ? fields[i] : 0;
      if (i < fields.size() && v == 0) Fail(what + " names field 0");
      EncodeFixed16(room->data() + at + 2 * i, v);
    }
  }

 private:
  const std::string& file_;
};

// Writes each check as its fixed bytes followed by its values, in the order ReadChecks walks them:
// lookup, minimum, maximum, default, picture. The fields must have passed FooterBytes already, as
// their definitions give the value sizes.
void PutChecks(const Writer& w, const ValFile& m, std::string* out) {
  for (size_t k = 0; k < m.checks.size(); ++k) {
    const FieldCheck& c = m.checks[k];
    const std::string what = "check " + Num(k + 1);
    if (c.field >= m.fields.size()) {
      w.Fail(what + " is on field index " + Num(c.field) + " but there are " + Num(m.fields.size()) + " fields");
    }
    const size_t value_size = RecordBytes(m.fields[c.field].def);
    std::string fixed = Writer::Room(c.stored, kCheckFixed);
    std::string values;
    // Where this record's values will start in the file, used for made-up addresses. For the first
    // check it is 0x35 + 0x1C = 0x51.
    const size_t values_at = out->size() + kCheckFixed;
    // A present part keeps the address it was read with; a new one gets a
    // made-up address that is not 0.
    auto point = [&](size_t ptr, bool present) {
      // An absent part gets 0 even if the stored bytes hold an address, or a value removed from
      // the model would still be announced to the reader.
      uint32_t address = 0;
      if (present) {
        address = DecodeFixed32(fixed.data() + ptr);
        // The address is kPointerBase plus the value's file offset. In a new first check with a
        // lookup table, the minimum follows 80 bytes of values and gets the base plus 0x51 + 0x50
        // = 0xA1. `point` must therefore be called before the part is appended to `values`.
        if (address == 0) address = dbh::kPointerBase + static_cast<uint32_t>(values_at + values.size());
      }
      EncodeFixed32(fixed.data() + ptr, address);
    };
    fixed[kCheckField] = static_cast<char>(c.field);
    fixed[kRequired] = c.required ? 1 : 0;
    fixed[kLookupFlags] = static_cast<char>(c.lookup_flags);
    point(kLookupPtr, c.lookup.has_value());
    if (c.lookup) {
      std::string room = Writer::Room(c.lookup->stored, kLookupRoom);
      w.PutName(&room, 0, kLookupRoom, c.lookup->table, what + "'s lookup table");
      values += room;
    }
    for (auto [ptr, value, name] : {std::tuple{kMinimumPtr, &c.minimum, "minimum"},
                                    std::tuple{kMaximumPtr, &c.maximum, "maximum"},
                                    std::tuple{kDefaultPtr, &c.default_value, "default"}}) {
      point(ptr, value->has_value());
      if (!*value) continue;
      // The file holds no length for these values; the reader derives it from the field. A value
      // of another size would shift all that follow it.
      if ((*value)->size() != value_size) {
        w.Fail(what + "'s " + name + " has " + Num((*value)->size()) + " bytes; the field takes " + Num(value_size));
      }
      values += **value;
    }
    point(kPicturePtr, c.picture.has_value());
    // Clears a length left in the stored bytes, since the reader refuses a length without a
    // picture.
    fixed[kPictureSize] = 0;
    if (c.picture) {
      // The length byte counts the NUL, so 254 characters give 255, the most it can hold. An empty
      // picture is written with length 1 and so stays distinct from no picture.
      if (c.picture->size() > 254) w.Fail(what + "'s picture is longer than 254 bytes");
      if (c.picture->find('\0') != std::string::npos) w.Fail(what + "'s picture holds a NUL");
      fixed[kPictureSize] = static_cast<char>(c.picture->size() + 1);
      values += *c.picture;
      values.push_back('\0');
    }
    *out += fixed;
    *out += values;
  }
}

// Writes the detail links, the master mark and, if there is a master side, its key and links. Both
// link counts take 2 bytes, hence the limit of 65535 tested before each is narrowed.
void PutLinks(const Writer& w, const ValFile& m, std::string* out) {
  if (m.detail_links.size() > 0xFFFF) w.Fail("more than 65535 detail links");
  PutFixed16(out, static_cast<uint16_t>(m.detail_links.size()));
  for (size_t k = 0; k < m.detail_links.size(); ++k) {
    const DetailLink& l = m.detail_links[k];
    const std::string what = "detail link " + Num(k + 1);
    std::string rec = Writer::Room(l.stored, kDetailLinkSize);
    w.PutName(&rec, kDetailName, kLinkNameRoom, l.name, what + "'s name");
    w.PutName(&rec, kDetailIndex, kIndexNameRoom, l.index, what + "'s index");
    EncodeFixed16(rec.data() + kDetailIndexField, l.index_field);
    w.PutName(&rec, kDetailMaster, kDetailMasterRoom, l.master_table, what + "'s master table");
    EncodeFixed16(rec.data() + kDetailUpdate, l.update_rule);
    // The record has a single field count for both lists, so lists of different lengths could not
    // be told apart when read back.
    if (l.master_fields.size() != l.fields.size()) {
      w.Fail(what + " has " + Num(l.fields.size()) + " fields but " + Num(l.master_fields.size()) + " master fields");
    }
    // Narrowed before the range is tested, but PutSlots on the next line throws for 0 or more than
    // 16 fields before the record reaches `out`.
    EncodeFixed16(rec.data() + kDetailFieldCount, static_cast<uint16_t>(l.fields.size()));
    w.PutSlots(&rec, kDetailFields, l.fields, what);
    w.NeedFields(m.fields, l.fields, what);
    w.PutSlots(&rec, kDetailMasterFields, l.master_fields, what + "'s master");
    *out += rec;
  }
  // The mark is written in either case; when it is 0 the section ends here, with no key and no
  // count of master links.
  PutFixed16(out, m.master ? 1 : 0);
  if (!m.master) return;
  std::string key = Writer::Room(m.master->stored, kMasterKeySize);
  EncodeFixed16(key.data() + kMasterKeyCount, static_cast<uint16_t>(m.master->key_fields.size()));
  w.PutSlots(&key, kMasterKeyFields, m.master->key_fields, "the master key");
  w.NeedFields(m.fields, m.master->key_fields, "the master key");
  *out += key;
  if (m.master->links.size() > 0xFFFF) w.Fail("more than 65535 master links");
  PutFixed16(out, static_cast<uint16_t>(m.master->links.size()));
  for (size_t k = 0; k < m.master->links.size(); ++k) {
    const MasterLink& l = m.master->links[k];
    const std::string what = "master link " + Num(k + 1);
    std::string rec = Writer::Room(l.stored, kMasterLinkSize);
    w.PutName(&rec, kMasterName, kLinkNameRoom, l.name, what + "'s name");
    w.PutName(&rec, kMasterDetail, kMasterDetailRoom, l.detail_table, what + "'s detail table");
    w.PutName(&rec, kMasterIndex, kIndexNameRoom, l.detail_index, what + "'s index");
    EncodeFixed16(rec.data() + kMasterIndexField, l.detail_index_field);
    EncodeFixed16(rec.data() + kMasterUpdate, l.update_rule);
    // A master link has no field count: the zeros PutSlots puts behind the fields end the list,
    // and with all 16 slots used the reader stops at the last one.
    w.PutSlots(&rec, kMasterFields, l.detail_fields, what);
    *out += rec;
  }
}

// The footer's bytes; the fields are checked first of all, since every
// other part refers to them.
std::string FooterBytes(const Writer& w, const ValFile& m) {
  const size_t n = m.fields.size();
  if (n == 0 || n > 255) w.Fail(Num(n) + " fields (1 to 255)");
  if (m.key_field_count > n) w.Fail(Num(m.key_field_count) + " key fields of " + Num(n) + " fields");
  // `names` starts as the path's full room, so its size at the end already includes the 79 bytes,
  // as the footer's size of names requires.
  std::string names = Writer::Room(m.stored_table_path, kTablePathRoom);
  w.PutName(&names, 0, kTablePathRoom, m.table_path, "the table's path");
  std::string numbers(2 * n, '\0'), types(2 * n, '\0');
  for (size_t i = 0; i < n; ++i) {
    const ValField& f = m.fields[i];
    std::string why;
    // The size is compared before it is narrowed to a byte, as 256 would turn into 0 and be judged
    // as another shape. When that comparison fails, `why` stays empty and the message gives the
    // size itself.
    const bool valid =
        f.def.size <= 255 && FieldShapeValid(static_cast<uint8_t>(f.def.type), static_cast<uint8_t>(f.def.size), &why);
    if (!valid) {
      w.Fail("field " + Num(i + 1) + " (" + f.def.name + "): " + (why.empty() ? "size " + Num(f.def.size) : why));
    }
    if (f.def.name.empty() || f.def.name.find('\0') != std::string::npos) {
      w.Fail("field " + Num(i + 1) + " has no name or a NUL in it");
    }
    // Numbers and types are separate arrays with 2 bytes per field: field index 2 has its number
    // at byte 4 of one, and its type and size at bytes 4 and 5 of the other.
    EncodeFixed16(numbers.data() + 2 * i, f.number);
    types[2 * i] = static_cast<char>(f.def.type);
    types[2 * i + 1] = static_cast<char>(f.def.size);
    names += f.def.name;
    names.push_back('\0');
  }
  if (names.size() > 0xFFFF) w.Fail("the field names take more than 65535 bytes");
  std::string out(kFooterFixed, '\0');
  EncodeFixed16(out.data() + kFooterFieldCount, static_cast<uint16_t>(n));
  EncodeFixed16(out.data() + kFooterKeyFields, m.key_field_count);
  EncodeFixed16(out.data() + kFooterNamesSize, static_cast<uint16_t>(names.size()));
  return out + numbers + types + names + m.trailing;
}

}  // namespace

ValFile ParseValFile(std::string_view bytes, const std::string& file) {
  const Reader r(bytes, file);
  // Passing this test puts all the fixed header offsets within the file, so the header is read
  // without calling Need.
  if (bytes.size() < kHeaderSize) {
    r.Fail("the file (" + Num(bytes.size()) + " bytes) is too short for the header (" + Num(kHeaderSize) + ")");
  }
  ValFile f;
  f.stored_header = r.Bytes(0, kHeaderSize);
  f.change_count = r.U8(kChangeCount);
  f.version = r.U8(kVersion);
  const int level = LevelFromVersion(f.version);
  // Level 0 stands for a version byte that LevelFromVersion does not know, reported as Corrupt; a
  // known level other than 4 or 5 is Unsupported.
  if (level == 0) r.Fail("unknown version byte " + Hex(f.version));
  if (level != 4 && level != 5) {
    r.Unknown("validity checks of level " + Num(level) + " tables are not known; only those of levels 4 and 5");
  }
  f.table_stamp = r.U32(kTableStamp);
  f.next_field_id = r.U16(kNextFieldId);
  const size_t footer = r.U32(kFooterAt);
  const size_t links = r.U32(kLinksAt);
  // The footer may not overlap the header. An offset equal to the file's size passes here and is
  // refused by ReadFooter, which needs 6 bytes there.
  if (footer < kHeaderSize || footer > bytes.size()) {
    r.Fail("the footer's offset " + Hex(footer) + " lies outside the file (" + Num(bytes.size()) + " bytes)");
  }
  // An offset of 0 means no links section. Links that start at the footer pass this test but leave
  // ReadLinks no room for its first count, which it refuses.
  if (links != 0 && (links < kHeaderSize || links > footer)) {
    r.Fail("the links' offset " + Hex(links) + " lies outside the part between the header and the footer (" +
           Hex(footer) + ")");
  }
  ReadFooter(r, footer, &f);
  ReadChecks(r, r.U8(kCheckCount), links != 0 ? links : footer, &f);
  if (links != 0) ReadLinks(r, links, footer, &f);
  return f;
}

std::string BuildValFile(const ValFile& m, const std::string& file) {
  const Writer w(file);
  const int level = LevelFromVersion(m.version);
  if (level != 4 && level != 5) {
    w.Fail("version byte " + Hex(m.version) + ": only validity checks of level 4 and 5 tables are written");
  }
  // The footer holds no offsets, so it can be built before its place is known. Doing it now means
  // the field list is checked before PutChecks and PutLinks rely on it.
  const std::string footer = FooterBytes(w, m);
  if (m.checks.size() > 255) w.Fail(Num(m.checks.size()) + " checks (255 at most)");
  // Starts from the stored header so that bytes without a member of their own are carried over;
  // the known members are then set one by one, the two offsets last.
  std::string out = Writer::Room(m.stored_header, kHeaderSize);
  out[kChangeCount] = static_cast<char>(m.change_count);
  out[kVersion] = static_cast<char>(m.version);
  out[kCheckCount] = static_cast<char>(m.checks.size());
  EncodeFixed32(out.data() + kTableStamp, m.table_stamp);
  EncodeFixed16(out.data() + kNextFieldId, m.next_field_id);
  PutChecks(w, m, &out);
  uint32_t links_at = 0;
  // A link or a master side forces the section out even when links_section is false; otherwise the
  // links offset stays 0.
  if (m.links_section || !m.detail_links.empty() || m.master) {
    links_at = static_cast<uint32_t>(out.size());
    PutLinks(w, m, &out);
  }
  // This is the footer's start, the larger of the two offsets in the header, so the test covers
  // links_at as well.
  if (out.size() > UINT32_MAX) w.Fail("the file would pass 4 GB");
  // Both offsets are patched in after the parts are laid out. A model with no checks and no links
  // section has its footer at 0x35 and a links offset of 0.
  EncodeFixed32(out.data() + kFooterAt, static_cast<uint32_t>(out.size()));
  EncodeFixed32(out.data() + kLinksAt, links_at);
  return out + footer;
}

}  // namespace vexo::engine::val
