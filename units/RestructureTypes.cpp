// Field type codes: a field type as the engine's type code and back, and
// the lowest table level that holds each type.

#include "units/Restructure.h"

#include <string>

#include "units/RestructureInternal.h"

namespace vexo::units {

namespace {

struct TypeCode {
  TdBasePxFieldType type;
  uint16_t code;
};

// Searched from the top: by type for SetDescFieldType, by code for
// FieldPxType (the first row of a code wins).
constexpr TypeCode kTypeCodes[] = {
    {pxAlpha, 0x101},        {pxNumber, 0x102},   {pxMoney, 0x103},         {pxShort, 0x105},
    {pxLongInteger, 0x10B},  {pxBCD, 0x111},      {pxDate, 0x104},          {pxTime, 0x10C},
    {pxTimestamp, 0x10D},    {pxMemo, 0x106},     {pxFormattedMemo, 0x108}, {pxGraphic, 0x10A},
    {pxOLE, 0x109},          {pxLogical, 0x10E},  {pxAutoincrement, 0x10F}, {pxBinary, 0x107},
    {pxBytes, 0x110},        {dbCharacter, 0x201}, {dbFloat, 0x206},        {dbNumber, 0x202},
    {dbDate, 0x205},         {dbLogical, 0x204},  {dbMemo, 0x203},          {dbOLE, 0x208},
    {dbBinary, 0x209},       {dbLong, 0x20B},     {dbDateTime, 0x20C},      {dbDouble, 0x20D},
    {dbAutoincrement, 0x20E}, {dbBytes, 0x20A},   {dbLock, 0x207},
};

}  // namespace

uint16_t EngineFieldType(TdBasePxFieldType type) {
  for (const TypeCode& c : kTypeCodes) {
    if (c.type == type) return c.code;
  }
  return 0;
}

TdBasePxFieldType PxFieldTypeOf(uint16_t code) {
  for (const TypeCode& c : kTypeCodes) {
    if (c.code == code) return c.type;
  }
  return pxUnknown;
}

namespace internal {

// The engine says it for its Paradox tables (a dBASE type's code is none of its).
int LowestLevel(const std::string& table_type, TdBasePxFieldType t) {
  if (table_type == "PARADOX") return dbi::DbiFieldTypeLevel(EngineFieldType(t));
  if (table_type == "DBASE") {
    switch (t) {
      case dbCharacter: case dbNumber: case dbDate: case dbMemo: case dbLogical:
        return 3;
      case dbFloat:
        return 4;
      case dbOLE: case dbBinary:
        return 5;
      case dbLong: case dbDateTime: case dbDouble: case dbAutoincrement: case dbBytes: case dbLock:
        return 7;
      default:
        return 0;
    }
  }
  return 0;
}

}  // namespace internal

}  // namespace vexo::units
