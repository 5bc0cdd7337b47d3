// Descriptions of an open table in the engine's records: its fields, and
// the indexes, validity checks, referential integrity and auxiliary
// passwords kept beside it.
#include <algorithm>

#include "engine/format/codepage.h"
#include "engine/dbi/dbi_internal.h"
#include "engine/index/index.h"
#include "platform/path.h"

namespace vexo::dbi {

namespace {

struct TypeCodes {
  uint16_t physical;
  uint16_t logical;
  uint16_t subtype;
};

TypeCodes CodesOf(engine::FieldType type) {
  using T = engine::FieldType;
  switch (type) {
    case T::Alpha: return {fldPDXCHAR, fldZSTRING, 0};
    case T::Number: return {fldPDXNUM, fldFLOAT, 0};
    case T::Money: return {fldPDXMONEY, fldFLOAT, fstMONEY};
    case T::Date: return {fldPDXDATE, fldDATE, 0};
    case T::Short: return {fldPDXSHORT, fldINT16, 0};
    case T::Memo: return {fldPDXMEMO, fldBLOB, fstMEMO};
    case T::Binary: return {fldPDXBINARYBLOB, fldBLOB, fstBINARY};
    case T::FmtMemo: return {fldPDXFMTMEMO, fldBLOB, fstFMTMEMO};
    case T::Ole: return {fldPDXOLEBLOB, fldBLOB, fstOLEOBJ};
    case T::Graphic: return {fldPDXGRAPHIC, fldBLOB, fstGRAPHIC};
    case T::Long: return {fldPDXLONG, fldINT32, 0};
    case T::Time: return {fldPDXTIME, fldTIME, 0};
    case T::Timestamp: return {fldPDXDATETIME, fldTIMESTAMP, 0};
    case T::Logical: return {fldPDXBOOL, fldBOOL, 0};
    case T::AutoInc: return {fldPDXAUTOINC, fldINT32, fstAUTOINC};
    case T::Bytes: return {fldPDXBYTES, fldBYTES, 0};
    case T::Bcd: return {fldPDXBCD, fldBCD, 0};
  }
  return {0, fldUNKNOWN, 0};
}

// Bytes of a field in a record buffer of the logical (translated) form.
uint16_t LogicalLength(const engine::FieldDef& f) {
  switch (CodesOf(f.type).logical) {
    case fldZSTRING: return static_cast<uint16_t>(f.size + 1);
    case fldFLOAT: case fldTIMESTAMP: return 8;
    case fldDATE: case fldINT32: case fldTIME: return 4;
    case fldINT16: case fldBOOL: return 2;
    case fldBCD: return sizeof(FMTBcd);
    case fldBYTES: return f.size;
    default: return engine::RecordBytes(f);
  }
}


}  // namespace

namespace internal {

void BuildFieldDescs(const engine::TableCursor& cursor, FLDDesc* out) {
  const engine::TableInfo& info = cursor.info();
  bool translate = cursor.xlt_mode() != xltNONE;
  uint16_t code_page = engine::TextCodePage(info);
  uint16_t offset = 0;
  for (size_t i = 0; i < info.fields.size(); ++i) {
    const engine::FieldDef& f = info.fields[i];
    FLDDesc d{};
    d.iFldNum = static_cast<uint16_t>(i + 1);
    CopyText(d.szName, translate ? NativeToAnsiText(code_page, f.name) : f.name);
    TypeCodes codes = CodesOf(f.type);
    d.iFldType = translate ? codes.logical : codes.physical;
    d.iSubType = translate ? codes.subtype : 0;
    switch (f.type) {
      case engine::FieldType::Alpha:
      case engine::FieldType::Bytes:
        d.iUnits1 = static_cast<int16_t>(f.size);
        break;
      case engine::FieldType::Bcd:
        d.iUnits1 = 32;
        d.iUnits2 = static_cast<int16_t>(f.size);
        break;
      default:
        if (engine::IsBlob(f.type)) d.iUnits1 = static_cast<int16_t>(f.size);
        break;
    }
    d.iLen = translate ? LogicalLength(f) : engine::RecordBytes(f);
    d.iOffset = offset;
    offset = static_cast<uint16_t>(offset + d.iLen);
    d.efldvVchk = fldvNOCHECKS;
    for (const VCHKDesc& v : cursor.description().checks) {
      if (v.iFldNum == d.iFldNum) d.efldvVchk = fldvHASCHECKS;
    }
    d.efldrRights = fldrREADWRITE;
    out[i] = d;
  }
}

}  // namespace internal

}  // namespace vexo::dbi

namespace vexo::engine {

// Texts are kept as the table stores them; the call surface translates.
// The primary index is the key the header records, .PX or not: a .PX that
// is gone is made again before the table is next written.
// Secondary indexes come from their files; validity checks and referential
// integrity from T.VAL (dbi_checks.cpp). Auxiliary passwords are not read:
// where Paradox keeps them is not known here.
void ReadTableDescription(const TableCursor& cursor, TableDescription* description) {
  const TableInfo& info = cursor.info();
  auto key_length = [&](const std::vector<int>& fields) {
    uint16_t len = 0;
    for (int f : fields) {
      if (f >= 1 && static_cast<size_t>(f) <= info.fields.size()) {
        len = static_cast<uint16_t>(len + RecordBytes(info.fields[static_cast<size_t>(f - 1)]));
      }
    }
    return len;
  };
  auto flag = [](bool b) { return b ? dbi::kTrue16 : dbi::kFalse16; };

  const std::vector<IndexDef> defs = ReadIndexDefs(cursor.host_path(), cursor.engine().env);
  bool has_primary = false;
  for (const IndexDef& def : defs) has_primary = has_primary || def.primary;
  int keys = has_primary ? std::min<int>(info.key_field_count, static_cast<int>(dbi::DBIMAXFLDSINKEY)) : 0;
  if (keys > 0) {
    dbi::IDXDesc primary{};
    primary.iIndexId = 0;
    primary.bPrimary = dbi::kTrue16;
    primary.bUnique = dbi::kTrue16;
    primary.bMaintained = dbi::kTrue16;
    primary.iFldsInKey = static_cast<uint16_t>(keys);
    std::vector<int> fields;
    for (int k = 0; k < keys; ++k) {
      dbi::SetItem(primary, &dbi::IDXDesc::aiKeyFld, k, static_cast<uint16_t>(k + 1));
      fields.push_back(k + 1);
    }
    primary.iKeyLen = key_length(fields);
    description->indexes.push_back(primary);
  }

  uint16_t composite = 0;
  for (const IndexDef& def : defs) {
    if (def.primary) continue;
    dbi::IDXDesc idx{};
    dbi::internal::CopyText(idx.szName, def.name);
    // A single-field index named after its field lives in T.Xnn and takes
    // the field's number; the others (T.XGn) count from 256.
    const bool single = UsesSingleFieldFile(info, def);
    idx.iIndexId = single ? static_cast<uint16_t>(def.fields[0]) : static_cast<uint16_t>(256 + composite++);
    idx.bUnique = flag(def.unique);
    idx.bDescending = flag(def.descending);
    idx.bMaintained = flag(def.maintained);
    idx.bCaseInsensitive = flag(def.case_insensitive);
    size_t n = std::min(def.fields.size(), dbi::DBIMAXFLDSINKEY);
    idx.iFldsInKey = static_cast<uint16_t>(n);
    for (size_t k = 0; k < n; ++k) {
      dbi::SetItem(idx, &dbi::IDXDesc::aiKeyFld, k, static_cast<uint16_t>(def.fields[k]));
      dbi::SetItem(idx, &dbi::IDXDesc::abDescending, k, flag(def.FieldDescending(k)));
    }
    idx.iKeyLen = key_length(def.fields);
    description->indexes.push_back(idx);
  }
  ReadChecksDescription(cursor, description);
}

}  // namespace vexo::engine
