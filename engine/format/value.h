// Field types, field definitions and values of Paradox records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/dates.h"

namespace vexo::engine {

// The type byte of a field in a .DB header.
enum class FieldType : uint8_t {
  Alpha = 0x01,
  Date = 0x02,
  Short = 0x03,
  Long = 0x04,
  Money = 0x05,
  Number = 0x06,
  Logical = 0x09,
  Memo = 0x0C,
  Binary = 0x0D,
  FmtMemo = 0x0E,
  Ole = 0x0F,
  Graphic = 0x10,
  Time = 0x14,
  Timestamp = 0x15,
  AutoInc = 0x16,
  Bcd = 0x17,
  Bytes = 0x18,
};

const char* FieldTypeName(FieldType type);  // "Alpha", "Number", ...
bool IsBlob(FieldType type);                // memo, formatted memo, binary, OLE, graphic

struct FieldDef {
  std::string name;  // bytes in the table's code page
  FieldType type = FieldType::Alpha;
  // The header's size byte: the length for alpha and bytes, the part kept
  // in the record for blobs (10..240), the digits after the point for BCD,
  // the fixed width for the other types.
  uint16_t size = 0;
  bool operator==(const FieldDef&) const = default;
};

// Bytes a field takes in a record (BCD takes 17 whatever its scale).
uint16_t RecordBytes(const FieldDef& field);

// One field value. Text and blob contents are bytes in the table's code page.
struct Value {
  enum class Kind : uint8_t { Null, Int, Double, Bool, Bytes, Date, Time, Timestamp, Bcd };
  Kind kind = Kind::Null;
  int64_t i = 0;      // Int; Date: days, 1 = 1 January of year 1; Time: ms after midnight
  double d = 0;       // Double; Timestamp: ms since 1 January of year 1 at 00:00, as stored
  bool b = false;     // Bool
  std::string s;      // Bytes; Bcd: decimal text with exactly the scale's digits after the point

  static Value Null() { return {}; }
  static Value Int(int64_t v) { Value x; x.kind = Kind::Int; x.i = v; return x; }
  static Value Double(double v) { Value x; x.kind = Kind::Double; x.d = v; return x; }
  static Value Bool(bool v) { Value x; x.kind = Kind::Bool; x.b = v; return x; }
  static Value Bytes(std::string v) { Value x; x.kind = Kind::Bytes; x.s = std::move(v); return x; }
  static Value DateDays(int64_t days) { Value x; x.kind = Kind::Date; x.i = days; return x; }
  static Value TimeMs(int64_t ms) { Value x; x.kind = Kind::Time; x.i = ms; return x; }
  static Value TimestampMs(double ms) { Value x; x.kind = Kind::Timestamp; x.d = ms; return x; }
  static Value Bcd(std::string decimal) { Value x; x.kind = Kind::Bcd; x.s = std::move(decimal); return x; }
  bool is_null() const { return kind == Kind::Null; }
  bool operator==(const Value&) const = default;
};

using Record = std::vector<Value>;

// Calendar helpers for Date values (proleptic Gregorian, day 1 = 0001-01-01).
using platform::CivilFromDays;
using platform::DaysFromCivil;

}  // namespace vexo::engine
