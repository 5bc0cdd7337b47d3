// Validity checks: their values in the engine's binary forms, and adding,
// changing and emptying a field's check.

#include "units/Restructure.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/coding.h"
#include "units/RestructureInternal.h"
#include "units/RestructureLists.h"
#include "vcl/sysutils.h"

namespace vexo::units {

using namespace vexo::vcl;
using namespace vexo::units::internal;
using platform::EncodeFixed16;
using platform::EncodeFixed32;
using platform::EncodeFixedDouble;

namespace internal {

bool IsEmptyValCheck(const dbi::VCHKDesc& v) {
  return v.bRequired == 0 && v.bHasMinVal == 0 && v.bHasMaxVal == 0 && v.bHasDefVal == 0 && v.szPict[0] == '\0' &&
         v.szLkupTblName[0] == '\0' && v.elkupType == dbi::lkupNONE;
}

}  // namespace internal

// ---- Validity checks ----------------------------------------------------------------------

uint16_t TRestructure::EncodeValCheckValue(const std::string& Text, TdBasePxFieldType FieldType, dbi::DBIVCHK& Buffer,
                                           uint16_t Scale) {
  std::memset(Buffer, 0, sizeof Buffer);
  const std::string word = AnsiUpperCase(Trim(Text));
  switch (FieldType) {
    case pxAlpha:
      if (Text.size() > sizeof Buffer) {
        DatabaseError("Validity check value is too long: at most " + std::to_string(sizeof Buffer) + " bytes");
      }
      std::memcpy(Buffer, Text.data(), Text.size());
      return 1;
    case pxNumber:
    case pxMoney:
      EncodeFixedDouble(Buffer, StrToFloat(Text));
      return 1;
    case pxShort: {
      const int32_t v = StrToInt(Text);
      // Cut to 16 bits it would silently become another number.
      if (v < INT16_MIN || v > INT16_MAX) throw EConvertError("'" + Text + "' is not a valid short integer value");
      EncodeFixed16(Buffer, static_cast<uint16_t>(v));
      return 1;
    }
    case pxLongInteger:
    case pxAutoincrement:
      EncodeFixed32(Buffer, static_cast<uint32_t>(StrToInt(Text)));
      return 1;
    case pxBCD: {
      const double v = StrToFloat(Text);
      dbi::FMTBcd bcd{};
      Check(dbi::DbiBcdFromFloat(&v, 32, Scale, &bcd));
      std::memcpy(Buffer, &bcd, sizeof bcd);
      return 1;
    }
    case pxDate: {
      if (word == "TODAY") return 2;
      uint16_t year = 0, month = 0, day = 0;
      DecodeDate(StrToDate(Text), &year, &month, &day);
      dbi::DBIDATE date = 0;
      Check(dbi::DbiDateEncode(month, day, static_cast<int16_t>(year), &date));
      EncodeFixed32(Buffer, static_cast<uint32_t>(date));
      return 1;
    }
    case pxTime: {
      if (word == "NOW") return 3;
      uint16_t hour = 0, minute = 0, second = 0, ms = 0;
      DecodeTime(StrToTime(Text), &hour, &minute, &second, &ms);
      dbi::TIME time = 0;
      Check(dbi::DbiTimeEncode(hour, minute, static_cast<uint16_t>(second * 1000 + ms), &time));
      EncodeFixed32(Buffer, time);
      return 1;
    }
    case pxTimestamp: {
      if (word == "NOW") return 3;
      const TDateTime value = StrToDateTime(Text);
      uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
      DecodeDate(value, &year, &month, &day);
      DecodeTime(value, &hour, &minute, &second, &ms);
      dbi::DBIDATE date = 0;
      dbi::TIME time = 0;
      dbi::TIMESTAMP stamp = 0;
      Check(dbi::DbiDateEncode(month, day, static_cast<int16_t>(year), &date));
      Check(dbi::DbiTimeEncode(hour, minute, static_cast<uint16_t>(second * 1000 + ms), &time));
      Check(dbi::DbiTimeStampEncode(date, time, &stamp));
      EncodeFixedDouble(Buffer, stamp);
      return 1;
    }
    case pxLogical: {
      const std::string upper = AnsiUpperCase(Text);
      if (upper == "TRUE") {
        EncodeFixed32(Buffer, 1);
        return 1;
      }
      if (upper == "FALSE") return 1;  // 32-bit 0
      return 0;
    }
    default:
      return 0;
  }
}

bool TRestructure::ValCheckApplies(const std::string& FieldName) {
  const TValCheckDesc& v = *val_check_;
  bool content = false;
  switch (FieldPxType(FieldName)) {
    case pxAlpha: case pxNumber: case pxMoney: case pxShort: case pxLongInteger: case pxBCD: case pxDate:
    case pxTime: case pxTimestamp:
      content = !v.MaximumValue().empty() || !v.MinimumValue().empty() || !v.DefaultValue().empty() ||
                !v.Picture().empty();
      break;
    case pxLogical:
      content = !v.DefaultValue().empty();
      break;
    case pxAutoincrement:
      content = !v.MinimumValue().empty();
      break;
    default:
      break;
  }
  content = content || v.Required() || (!v.LookupDatabaseName().empty() && !v.LookupTableName().empty());
  return content && table_type_ == "PARADOX";
}

bool TRestructure::HasValCheck(const std::string& FieldName) { return ValCheckIndex(FieldName) > 0; }

int32_t TRestructure::ValCheckIndex(const std::string& FieldName) {
  const int32_t pos = FieldIndex(FieldName);
  if (pos == 0) return 0;
  for (int32_t i = 0; i < val_checks_.Count; ++i) {
    if (val_checks_.Items[i].iFldNum == pos) return i + 1;
  }
  return 0;
}

// A validity check as ValCheck describes it, for the field of that name. It
// is built whole before it replaces anything, so a value that does not
// convert leaves the list as it was.
dbi::VCHKDesc TRestructure::FilledValCheck(const std::string& FieldName) {
  const TValCheckDesc& v = *val_check_;
  const int32_t pos = FieldIndex(FieldName);
  const TdBasePxFieldType type = FieldPxType(FieldName);
  const uint16_t scale = FieldScale(FieldName);
  CheckLength(v.Picture(), dbi::DBIMAXPICTLEN, "Picture");
  dbi::VCHKDesc d{};
  d.iFldNum = static_cast<uint16_t>(pos);
  d.bRequired = v.Required() ? dbi::kTrue16 : dbi::kFalse16;
  if (!v.MinimumValue().empty() && type != pxLogical) {
    d.bHasMinVal = EncodeValCheckValue(v.MinimumValue(), type, d.aMinVal, scale);
  }
  if (!v.MaximumValue().empty() && type != pxLogical && type != pxAutoincrement) {
    d.bHasMaxVal = EncodeValCheckValue(v.MaximumValue(), type, d.aMaxVal, scale);
  }
  if (!v.DefaultValue().empty() && type != pxAutoincrement) {
    d.bHasDefVal = EncodeValCheckValue(v.DefaultValue(), type, d.aDefVal, scale);
  }
  PutText(d.szPict, sizeof d.szPict, v.Picture());
  if (!v.LookupTableName().empty()) {
    const bool all = v.LookupType() == ltAllCorresponding;
    if (v.LookupAccess() == laFillNoHelp) {
      d.elkupType = all ? dbi::lkupALLCORRESP : dbi::lkupPRIVATE;
    } else {
      d.elkupType = all ? dbi::lkupALLCORRESPHELP : dbi::lkupHELP;
    }
    TDatabase* database = Session->OpenDatabase(v.LookupDatabaseName());
    database->Open();
    std::string path = database->Directory();
    Session->CloseDatabase(database);
    if (path.empty() || path.back() != '\\') path += '\\';
    path += v.LookupTableName();
    CheckLength(path, dbi::DBIMAXPATHLEN, "Lookup table path");
    PutText(d.szLkupTblName, sizeof d.szLkupTblName, path);
  }
  return d;
}

void TRestructure::AddValCheck(const std::string& FieldName) {
  if (FieldIndex(FieldName) == 0) return;
  if (HasValCheck(FieldName)) {
    ModifyValCheck(FieldName);
    return;
  }
  if (!ValCheckApplies(FieldName)) return;
  Append(val_checks_, FilledValCheck(FieldName), dbi::crADD);
}

void TRestructure::ModifyValCheck(const std::string& FieldName) {
  const bool has = HasValCheck(FieldName);
  const bool applies = ValCheckApplies(FieldName);
  if (!has && applies) {
    AddValCheck(FieldName);
  } else if (has && !applies) {
    DeleteValCheck(FieldName);
  } else if (has && applies) {
    const int32_t i = ValCheckIndex(FieldName) - 1;
    val_checks_.Items[i] = FilledValCheck(FieldName);
    if (val_checks_.Ops[i] != dbi::crADD) val_checks_.Ops[i] = dbi::crMODIFY;
  }
}

void TRestructure::DeleteValCheck(const std::string& FieldName) {
  if (val_checks_.Count == 0 || !HasValCheck(FieldName)) return;
  const int32_t i = ValCheckIndex(FieldName) - 1;
  val_checks_.Items[i] = dbi::VCHKDesc{};
  val_checks_.Items[i].iFldNum = static_cast<uint16_t>(FieldIndex(FieldName));
  // Handed over empty, even when it was added since the load: the engine
  // then has nothing of it to keep.
  val_checks_.Ops[i] = dbi::crMODIFY;
}

}  // namespace vexo::units
