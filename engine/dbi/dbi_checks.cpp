// Validity checks and referential integrity between the .VAL's form
// (engine/format/val_file.h: values in the field's record form) and the
// engine's records (VCHKDesc: values in the engine's binary form for the
// field's type; RINTDesc).
//
//   field type              binary form in aMinVal, aMaxVal, aDefVal
//   alpha                   the text's bytes, zero-padded
//   number, money           8-byte IEEE double
//   short                   16-bit integer
//   long, autoincrement     32-bit integer
//   date                    32-bit DBIDATE
//   time                    32-bit milliseconds after midnight
//   timestamp               8-byte double (TIMESTAMP)
//   logical                 1 or 0, 32 bits (16 read)
//   BCD                     34-byte FMTBcd of 32 digits
//   bytes                   the bytes
#include <cstring>

#include "engine/dbi/dbi_internal.h"
#include "engine/files/table_checks.h"
#include "engine/format/field_codec.h"
#include "platform/coding.h"

namespace vexo::dbi::internal {

namespace {

using engine::FieldDef;
using engine::FieldType;
using engine::Value;

using platform::DecodeFixed16;
using platform::DecodeFixed32;
using platform::DecodeFixedDouble;
using platform::EncodeFixed16;
using platform::EncodeFixed32;
using platform::EncodeFixedDouble;

// A value in the engine's binary form for `def`, as the engine's value.
Value FromBinary(const FieldDef& def, const uint8_t* p, const std::string& table) {
  switch (def.type) {
    case FieldType::Alpha: {
      // The text ends at the first zero byte, at the field's size or at DBIMAXVCHKLEN, whichever
      // comes first, so a text that fills its field needs no terminator. Empty text becomes a null
      // value.
      size_t n = 0;
      while (n < DBIMAXVCHKLEN && n < def.size && p[n] != 0) ++n;
      return n == 0 ? Value::Null() : Value::Bytes(std::string(reinterpret_cast<const char*>(p), n));
    }
    case FieldType::Bytes:
      // Zero bytes are data here, so the length comes from the field and not from a terminator.
      return Value::Bytes(std::string(reinterpret_cast<const char*>(p), std::min<size_t>(def.size, DBIMAXVCHKLEN)));
    case FieldType::Number:
    case FieldType::Money:
      return Value::Double(DecodeFixedDouble(p));
    case FieldType::Timestamp:
      return Value::TimestampMs(DecodeFixedDouble(p));
    case FieldType::Short:
      // The cast through int16_t restores the sign: the stored bits 0xFFFF give -1, not 65535.
      return Value::Int(static_cast<int16_t>(DecodeFixed16(p)));
    case FieldType::Long:
    case FieldType::AutoInc:
      return Value::Int(static_cast<int32_t>(DecodeFixed32(p)));
    case FieldType::Date:
      return Value::DateDays(static_cast<int32_t>(DecodeFixed32(p)));
    case FieldType::Time:
      return Value::TimeMs(DecodeFixed32(p));
    case FieldType::Logical:
      return Value::Bool(DecodeFixed16(p) != 0);
    case FieldType::Bcd: {
      FMTBcd bcd;
      std::memcpy(&bcd, p, sizeof bcd);
      const int precision = bcd.iPrecision;
      // The low six bits count the decimal places and the top bit is the sign, so 0x82 means
      // negative with 2 places.
      const int places = bcd.iSignSpecialPlaces & 0x3F;
      // Must come before the digits are read: the upper bound limits how far the loop goes into
      // iFraction, and places <= precision keeps the subtraction in the substr calls from going
      // below zero.
      if (precision < 1 || precision > 32 || places > precision) {
        Throw(kDbiInvalidParameter, table + ": a BCD check value of precision " + std::to_string(precision) +
                                        " with " + std::to_string(places) + " places is not possible");
      }
      std::string digits;
      for (int i = 0; i < precision; ++i) {
        // Two digits share a byte, the earlier one in the high half: 0x12 gives 1, then 2.
        const int d = i % 2 == 0 ? bcd.iFraction[i / 2] >> 4 : bcd.iFraction[i / 2] & 0x0F;
        if (d > 9) Throw(kDbiInvalidParameter, table + ": a BCD check value holds a digit above 9");
        digits.push_back(static_cast<char>('0' + d));
      }
      // With precision 5, 2 places and the digits 01234, the whole part is "012", trimmed to "12",
      // and the result is "12.34".
      std::string whole = digits.substr(0, static_cast<size_t>(precision - places));
      // When there is nothing but zeros the search returns npos; std::min turns that into the full
      // length, so everything is erased and the next line puts back a single "0".
      whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
      if (whole.empty()) whole = "0";
      std::string text = ((bcd.iSignSpecialPlaces & 0x80) ? "-" : "") + whole;
      if (places > 0) text += "." + digits.substr(static_cast<size_t>(precision - places));
      return Value::Bcd(text);
    }
    default:
      Throw(kDbiInvalidParameter, table + ": field \"" + def.name + "\" (" + engine::FieldTypeName(def.type) +
                                      ") cannot have a minimum, maximum or default");
  }
}

// The engine's value as the binary form for `def` (DBIMAXVCHKLEN bytes).
void ToBinary(const FieldDef& def, const Value& v, uint8_t* p) {
  // Clearing the whole buffer first gives short texts their zero padding and leaves a null value
  // as all zeros.
  std::memset(p, 0, DBIMAXVCHKLEN);
  if (v.is_null()) return;
  switch (def.type) {
    case FieldType::Alpha:
    case FieldType::Bytes:
      std::memcpy(p, v.s.data(), std::min(v.s.size(), DBIMAXVCHKLEN));
      return;
    case FieldType::Number:
    case FieldType::Money:
    case FieldType::Timestamp:
      EncodeFixedDouble(p, v.d);
      return;
    case FieldType::Short:
      EncodeFixed16(p, static_cast<uint16_t>(v.i));
      return;
    case FieldType::Long:
    case FieldType::AutoInc:
    case FieldType::Date:
    case FieldType::Time:
      EncodeFixed32(p, static_cast<uint32_t>(v.i));
      return;
    case FieldType::Logical:
      EncodeFixed32(p, v.b ? 1 : 0);
      return;
    case FieldType::Bcd: {
      // The record takes 32 digits with the places counted from the right. "-12.5" has 1 place, so
      // 31 digits are left for the whole part: 29 zeros, then 12, then 5. iSignSpecialPlaces
      // becomes 0x81 and the last byte filled is 0x25.
      FMTBcd bcd{};
      const bool negative = !v.s.empty() && v.s[0] == '-';
      const std::string text = negative ? v.s.substr(1) : v.s;
      const size_t point = text.find('.');
      const std::string whole = text.substr(0, point);
      const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
      const size_t places = std::min<size_t>(fraction.size(), 32);
      const size_t int_digits = 32 - places;
      // The comparison guards the unsigned subtraction: a whole part that already fills its room
      // gets no padding instead of a huge count.
      const std::string digits =
          std::string(int_digits > whole.size() ? int_digits - whole.size() : 0, '0') + whole + fraction;
      bcd.iPrecision = 32;
      // A zero never carries the sign bit, so "-0.00" is written the same as "0.00".
      const bool zero = digits.find_first_not_of('0') == std::string::npos;
      bcd.iSignSpecialPlaces = static_cast<uint8_t>((negative && !zero ? 0x80 : 0) | (places & 0x3F));
      for (size_t i = 0; i < 32 && i < digits.size(); ++i) {
        const uint8_t d = static_cast<uint8_t>(digits[i] - '0');
        bcd.iFraction[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? d << 4 : d);
      }
      std::memcpy(p, &bcd, sizeof bcd);
      return;
    }
    default:
      return;
  }
}

// Turns one value of a caller's VCHKDesc into the bytes a .VAL stores, by way of the engine's
// Value; ChecksToRecords goes the other way. Code 0 means the check is absent and gives nullopt,
// code 1 means `binary` holds the value, and other codes are refused. `what` only names the value
// in the error text.
std::optional<std::string> RecordForm(const FieldDef& def, uint16_t code, const uint8_t* binary,
                                      const std::string& table, const char* what) {
  if (code == 0) return std::nullopt;
  if (code != 1) {
    // The samples show no check of today or now: how a .VAL records them
    // is not known, so they are not written at all.
    Throw(kDbiNotImplemented, table + ": a " + what + " of field \"" + def.name +
                                  "\" that is today's date or the time now cannot be stored in its .VAL");
  }
  const Value v = FromBinary(def, binary, table);
  // Exactly RecordBytes long, the length ChecksToRecords insists on when it reads the value back.
  std::string bytes(engine::RecordBytes(def), '\0');
  engine::EncodeField(def, v, bytes.data(), table);
  return bytes;
}

// Two independent flags make four lookup types: neither gives lkupPRIVATE, both give
// lkupALLCORRESPHELP. The switch in CheckFromRecord is the inverse, so the two have to change
// together.
LKUPType LookupTypeOf(uint8_t flags) {
  const bool all = (flags & engine::val::kLookupAllFields) != 0;
  const bool help = (flags & engine::val::kLookupHelp) != 0;
  return help ? (all ? lkupALLCORRESPHELP : lkupHELP) : (all ? lkupALLCORRESP : lkupPRIVATE);
}

void FillKey(RINTDesc& r, DBIKEY RINTDesc::*slots, const std::vector<uint16_t>& fields) {
  for (size_t k = 0; k < fields.size() && k < DBIMAXFLDSINKEY; ++k) SetItem(r, slots, k, fields[k]);
}

}  // namespace

void ChecksToRecords(const engine::val::ValFile& file, const engine::TableInfo& info, std::vector<VCHKDesc>* checks,
                     std::vector<RINTDesc>* links) {
  for (const auto& c : file.checks) {
    if (c.field >= info.fields.size()) continue;
    const FieldDef& def = info.fields[c.field];
    VCHKDesc d{};
    d.iFldNum = static_cast<uint16_t>(c.field + 1);
    d.bRequired = c.required ? kTrue16 : kFalse16;
    auto value = [&](const std::optional<std::string>& stored, BOOL16* has, uint8_t* out) {
      if (!stored || stored->size() != engine::RecordBytes(def)) return;
      ToBinary(def, engine::DecodeField(def, stored->data()), out);
      *has = 1;
    };
    value(c.minimum, &d.bHasMinVal, d.aMinVal);
    value(c.maximum, &d.bHasMaxVal, d.aMaxVal);
    value(c.default_value, &d.bHasDefVal, d.aDefVal);
    if (c.picture) CopyText(d.szPict, *c.picture);
    if (c.lookup) {
      d.elkupType = LookupTypeOf(c.lookup_flags);
      CopyText(d.szLkupTblName, c.lookup->table);
    }
    checks->push_back(d);
  }
  uint16_t number = 0;
  for (const auto& l : file.detail_links) {
    RINTDesc r{};
    r.iRintNum = ++number;
    CopyText(r.szRintName, l.name);
    r.eType = rintDEPENDENT;
    CopyText(r.szTblName, l.master_table);
    r.eModOp = l.update_rule == engine::val::kUpdateCascade ? rintCASCADE : rintRESTRICT;
    r.eDelOp = rintRESTRICT;
    r.iFldCount = static_cast<uint16_t>(l.fields.size());
    FillKey(r, &RINTDesc::aiThisTabFld, l.fields);
    FillKey(r, &RINTDesc::aiOthTabFld, l.master_fields);
    links->push_back(r);
  }
  if (file.master) {
    for (const auto& l : file.master->links) {
      RINTDesc r{};
      r.iRintNum = ++number;
      CopyText(r.szRintName, l.name);
      r.eType = rintMASTER;
      CopyText(r.szTblName, l.detail_table);
      r.eModOp = l.update_rule == engine::val::kUpdateCascade ? rintCASCADE : rintRESTRICT;
      r.eDelOp = rintRESTRICT;
      r.iFldCount = static_cast<uint16_t>(file.master->key_fields.size());
      FillKey(r, &RINTDesc::aiThisTabFld, file.master->key_fields);
      FillKey(r, &RINTDesc::aiOthTabFld, l.detail_fields);
      links->push_back(r);
    }
  }
}

// The inverse of the first half of ChecksToRecords, for one field. The descriptor's iFldNum is not
// read here: the caller must pass the matching `def` and set the field index of the result itself.
// Values that cannot be stored throw, so no partly filled check is returned.
engine::val::FieldCheck CheckFromRecord(const VCHKDesc& d, const FieldDef& def, const std::string& table) {
  engine::val::FieldCheck c;
  c.required = d.bRequired != 0;
  c.minimum = RecordForm(def, d.bHasMinVal, d.aMinVal, table, "minimum");
  c.maximum = RecordForm(def, d.bHasMaxVal, d.aMaxVal, table, "maximum");
  c.default_value = RecordForm(def, d.bHasDefVal, d.aDefVal, table, "default");
  const std::string picture = FieldText(d.szPict, sizeof d.szPict);
  // An empty picture means no picture at all, so the optional stays unset.
  if (!picture.empty()) c.picture = picture;
  const std::string lookup = FieldText(d.szLkupTblName, sizeof d.szLkupTblName);
  if (!lookup.empty()) {
    // Refused rather than cut, since a shortened name could mean another table.
    if (lookup.size() >= engine::val::valh::kLookupRoom) {
      Throw(kDbiInvalidParameter, table + ": the lookup table \"" + lookup + "\" of field \"" + def.name +
                                      "\" has a name longer than its .VAL holds (79 characters)");
    }
    // The type matters only when a lookup table is named; with no name, whatever elkupType holds
    // is ignored.
    switch (d.elkupType) {
      case lkupPRIVATE: c.lookup_flags = 0; break;
      case lkupALLCORRESP: c.lookup_flags = engine::val::kLookupAllFields; break;
      case lkupHELP: c.lookup_flags = engine::val::kLookupHelp; break;
      case lkupALLCORRESPHELP: c.lookup_flags = engine::val::kLookupAllFields | engine::val::kLookupHelp; break;
      default:
        Throw(kDbiInvalidParameter, table + ": lookup type " + std::to_string(d.elkupType) + " of field \"" +
                                        def.name + "\" is not one of 1 to 4");
    }
    c.lookup = engine::val::TableLookup{lookup, ""};
  }
  return c;
}

}  // namespace vexo::dbi::internal

namespace vexo::engine {

// The restructure module's part of a table's description: its .VAL. A
// .VAL that cannot be read leaves the lists empty, so that the table can
// still be described (and restructured with its fields in place, which
// keeps the file as it is).
void ReadChecksDescription(const TableCursor& cursor, TableDescription* description) {
  std::optional<TableChecks> checks;
  try {
    checks = ReadTableChecks(cursor.host_path(), cursor.engine().env);
  } catch (const EngineError& e) {
    if (e.status() != Status::Unsupported && e.status() != Status::Corrupt) throw;
    return;
  }
  if (!checks) return;
  dbi::internal::ChecksToRecords(checks->file, cursor.info(), &description->checks, &description->constraints);
}

}  // namespace vexo::engine
