// DbiDoRestructure: the table description's lists translated into an
// engine::RestructurePlan (engine/table/restructure.h), which does the work.
//
// How the lists are read:
//   fields      the whole new structure, in order (none: the fields stay as
//               they are). A field's iFldNum is its old number, 0 (or
//               crADD) for a new one; an old field not listed is dropped.
//               iFldType is the physical type (0x101..0x111); iUnits1 the
//               length of alpha and bytes fields and the size of blobs,
//               iUnits2 the decimals of BCD.
//   indexes     a primary entry (bPrimary) with crADD or crMODIFY keys the
//               table on its first iFldsInKey fields (aiKeyFld 1..n, new
//               numbering); crDROP unkeys it; crNOOP or none keeps the key.
//               A secondary entry with crADD is added (key fields in the new
//               numbering), crDROP drops the index named szName, crMODIFY
//               does both; crNOOP and indexes not listed are kept,
//               following their fields.
//   checks      crADD and crMODIFY set the check of field iFldNum (new
//               numbering), crDROP removes it; crNOOP and checks not listed
//               are kept, following their fields. An entry with iFldNum 0
//               names a field that was deleted and is passed over.
//   links       crADD adds a link in which this table is the detail
//               (eType rintDEPENDENT): szTblName the master, in the same
//               directory; aiThisTabFld this table's iFldCount fields (new
//               numbering), aiOthTabFld the master's key fields (all 0: its
//               whole primary key); eModOp the update rule; eDelOp must be
//               rintRESTRICT. crDROP drops the link szRintName: with eType
//               rintMASTER one in which this table is the master, szTblName
//               (may be empty) its detail. crMODIFY drops the link
//               szRintName of which this table is the detail and adds it as
//               described (the format has no change in place: it is written
//               anew on both sides). Both sides are written together. crNOOP
//               and links not listed are kept, following their fields.
//   passwords   bProtected with szPassword encrypts with that password;
//               bProtected alone keeps the table's; not bProtected removes
//               it when the description lists the fields, and keeps it in
//               one that does not (a pack). Auxiliary passwords cannot be
//               written (NotImplemented).
//   bPack       the rewrite always packs.
// A description with bPack and nothing else packs the table as it is.
#include "engine/dbi/dbi_internal.h"
#include "engine/format/db_file.h"
#include "engine/table/restructure.h"

namespace vexo::dbi {

namespace {

using engine::FieldType;

// What a description asks that cannot be done, or empty.
std::string NotAvailable(const CRTblDesc& d, const char* save_as, const char* keyviol, const char* problems,
                         BOOL16 analyze) {
  if (save_as != nullptr && *save_as != '\0') return "saving the result as another table is not available";
  if (keyviol != nullptr && *keyviol != '\0') return "a key violation table is not available";
  if (problems != nullptr && *problems != '\0') return "a problems table is not available";
  if (analyze) return "analysing a restructure is not available";
  if (d.iOptParams != 0) return "optional parameters are not available";
  if (d.iSecRecCount != 0) {
    // Where Paradox keeps auxiliary passwords is not known here.
    return "auxiliary passwords cannot be written";
  }
  return "";
}

bool PackOnly(const CRTblDesc& d) {
  return d.bPack && d.iFldCount == 0 && d.iIdxCount == 0 && d.iValChkCount == 0 && d.iRintCount == 0 &&
         d.szPassword[0] == '\0';
}

// The field type of a physical type code; false for a code that is not one.
bool PhysicalType(uint16_t code, FieldType* type) {
  switch (code) {
    case fldPDXCHAR: *type = FieldType::Alpha; return true;
    case fldPDXNUM: *type = FieldType::Number; return true;
    case fldPDXMONEY: *type = FieldType::Money; return true;
    case fldPDXDATE: *type = FieldType::Date; return true;
    case fldPDXSHORT: *type = FieldType::Short; return true;
    case fldPDXMEMO: *type = FieldType::Memo; return true;
    case fldPDXBINARYBLOB: *type = FieldType::Binary; return true;
    case fldPDXFMTMEMO: *type = FieldType::FmtMemo; return true;
    case fldPDXOLEBLOB: *type = FieldType::Ole; return true;
    case fldPDXGRAPHIC: *type = FieldType::Graphic; return true;
    case fldPDXLONG: *type = FieldType::Long; return true;
    case fldPDXTIME: *type = FieldType::Time; return true;
    case fldPDXDATETIME: *type = FieldType::Timestamp; return true;
    case fldPDXBOOL: *type = FieldType::Logical; return true;
    case fldPDXAUTOINC: *type = FieldType::AutoInc; return true;
    case fldPDXBYTES: *type = FieldType::Bytes; return true;
    case fldPDXBCD: *type = FieldType::Bcd; return true;
    default: return false;
  }
}

FieldType TypeOf(uint16_t code, uint16_t subtype, const std::string& name) {
  FieldType type;
  if (PhysicalType(code, &type)) return type;
  internal::Throw(kDbiInvalidParameter, "field \"" + name + "\": type " + std::to_string(code) + "/" +
                                            std::to_string(subtype) + " is not a Paradox field type");
}

engine::FieldDef FieldOf(const FLDDesc& d) {
  engine::FieldDef f;
  f.name = internal::FieldText(d.szName, sizeof d.szName);
  f.type = TypeOf(d.iFldType, d.iSubType, f.name);
  switch (f.type) {
    case FieldType::Alpha:
    case FieldType::Bytes:
      f.size = static_cast<uint16_t>(std::max<int16_t>(d.iUnits1, 0));
      break;
    case FieldType::Bcd:
      f.size = static_cast<uint16_t>(std::max<int16_t>(d.iUnits2, 0));
      break;
    case FieldType::Memo:
    case FieldType::Binary:
    case FieldType::FmtMemo:
    case FieldType::Ole:
    case FieldType::Graphic:
      // No size: the smallest, nothing of the blob kept in the record.
      f.size = static_cast<uint16_t>(d.iUnits1 > 0 ? d.iUnits1 : 10);
      break;
    case FieldType::Short: f.size = 2; break;
    case FieldType::Logical: f.size = 1; break;
    case FieldType::Number:
    case FieldType::Money:
    case FieldType::Timestamp: f.size = 8; break;
    default: f.size = 4; break;
  }
  return f;
}

CROpType OpAt(const CROpType* ops, uint16_t i) { return ops ? ops[i] : crNOOP; }

// The fields of the new structure, each with the old field it comes from.
void TranslateFields(const CRTblDesc& d, engine::RestructurePlan* plan) {
  if (d.iFldCount > 0) internal::CheckPointer(d.pfldDesc, "the field descriptors");
  for (uint16_t i = 0; i < d.iFldCount; ++i) {
    const FLDDesc& f = d.pfldDesc[i];
    const CROpType op = OpAt(d.pecrFldOp, i);
    if (op == crDROP) continue;
    plan->fields.push_back({FieldOf(f), op == crADD ? 0 : static_cast<int>(f.iFldNum)});
  }
}

// A change to the primary key: dropped, or the table's first fields in order.
void TranslatePrimaryKey(const IDXDesc& x, CROpType op, const std::string& name, engine::RestructurePlan* plan) {
  if (op == crDROP) {
    plan->key_field_count = 0;
  } else if (op == crADD || op == crMODIFY) {
    if (x.iFldsInKey > DBIMAXFLDSINKEY) {
      internal::Throw(kDbiInvalidParameter,
                      name + ": a primary key of " + std::to_string(x.iFldsInKey) + " fields is out of range");
    }
    for (uint16_t k = 0; k < x.iFldsInKey; ++k) {
      const uint16_t field = ItemOf(x, &IDXDesc::aiKeyFld, k);
      if (field != k + 1) {
        internal::Throw(kDbiInvalidParameter, name + ": a primary key is the table's first fields in order; key field " +
                                                  std::to_string(k + 1) + " is field " + std::to_string(field));
      }
    }
    if (x.bDescending || x.bCaseInsensitive) {
      internal::Throw(kDbiInvalidParameter, name + ": a primary key is ascending and counts letter case");
    }
    plan->key_field_count = x.iFldsInKey;
  }
}

// The primary key and the secondary indexes dropped, added or changed.
void TranslateIndexes(const CRTblDesc& d, const std::string& name, engine::RestructurePlan* plan) {
  if (d.iIdxCount > 0) internal::CheckPointer(d.pidxDesc, "the index descriptors");
  for (uint16_t i = 0; i < d.iIdxCount; ++i) {
    const IDXDesc& x = d.pidxDesc[i];
    const CROpType op = OpAt(d.pecrIdxOp, i);
    if (x.bPrimary) {
      TranslatePrimaryKey(x, op, name, plan);
      continue;
    }
    const std::string index = internal::FieldText(x.szName, sizeof x.szName);
    if (op == crDROP || op == crMODIFY) plan->drop_indexes.push_back(index);
    if (op == crADD || op == crMODIFY) {
      if (x.iFldsInKey == 0 || x.iFldsInKey > DBIMAXFLDSINKEY) {
        internal::Throw(kDbiInvalidParameter, name + ": index \"" + index + "\" needs 1 to " +
                                                  std::to_string(DBIMAXFLDSINKEY) + " key fields");
      }
      engine::IndexDef def;
      def.name = index;
      def.unique = x.bUnique != 0;
      def.case_insensitive = x.bCaseInsensitive != 0;
      def.maintained = x.bMaintained != 0;
      for (uint16_t k = 0; k < x.iFldsInKey; ++k) def.fields.push_back(ItemOf(x, &IDXDesc::aiKeyFld, k));
      internal::SetDescending(x, &def);
      plan->add_indexes.push_back(std::move(def));
    }
  }
}

// The validity checks dropped or set, by field of the new structure.
void TranslateChecks(const CRTblDesc& d, const engine::TableInfo& info, const std::string& name,
                     engine::RestructurePlan* plan) {
  if (d.iValChkCount > 0) internal::CheckPointer(d.pvchkDesc, "the validity check descriptors");
  for (uint16_t i = 0; i < d.iValChkCount; ++i) {
    const VCHKDesc& v = d.pvchkDesc[i];
    const CROpType op = OpAt(d.pecrValChkOp, i);
    if (op == crNOOP || v.iFldNum == 0) continue;
    engine::CheckEdit edit;
    edit.field = v.iFldNum;
    if (op == crDROP) {
      edit.op = engine::CheckEdit::Op::Drop;
    } else {
      const size_t count = plan->fields.empty() ? info.fields.size() : plan->fields.size();
      if (v.iFldNum > count) {
        internal::Throw(kDbiInvalidParameter, name + ": a validity check names field " + std::to_string(v.iFldNum) +
                                                  " of " + std::to_string(count));
      }
      const engine::FieldDef& def =
          plan->fields.empty() ? info.fields[v.iFldNum - 1u] : plan->fields[v.iFldNum - 1u].def;
      edit.check = internal::CheckFromRecord(v, def, name);
    }
    plan->check_edits.push_back(std::move(edit));
  }
}

// The referential-integrity links dropped, added or changed from the detail table.
void TranslateLinks(const CRTblDesc& d, const std::string& name, engine::RestructurePlan* plan) {
  if (d.iRintCount > 0) internal::CheckPointer(d.printDesc, "the referential integrity descriptors");
  for (uint16_t i = 0; i < d.iRintCount; ++i) {
    const RINTDesc& r = d.printDesc[i];
    const CROpType op = OpAt(d.pecrRintOp, i);
    const std::string link = internal::FieldText(r.szRintName, sizeof r.szRintName);
    const std::string other = internal::FieldText(r.szTblName, sizeof r.szTblName);
    if (op == crDROP) {
      plan->drop_links.push_back({link, other, r.eType == rintMASTER});
      continue;
    }
    if (op != crADD && op != crMODIFY) continue;
    const std::string what = name + ": link \"" + link + "\"";
    if (r.eType != rintDEPENDENT) {
      internal::Throw(kDbiInvalidParameter, what + " is added or changed from its detail table (eType rintDEPENDENT)");
    }
    if (op == crMODIFY) plan->drop_links.push_back({link, "", false});
    if (r.eModOp != rintRESTRICT && r.eModOp != rintCASCADE) {
      internal::Throw(kDbiInvalidParameter, what + ": update rule " + std::to_string(r.eModOp) + " is not known");
    }
    if (r.eDelOp != rintRESTRICT) {
      // Paradox keeps no delete rule: a master record with details is
      // never deleted.
      internal::Throw(kDbiInvalidParameter, what + ": deleting master records can only be restricted");
    }
    if (r.iFldCount == 0 || r.iFldCount > DBIMAXFLDSINKEY) {
      internal::Throw(kDbiInvalidParameter, what + " needs 1 to " + std::to_string(DBIMAXFLDSINKEY) + " fields, not " +
                                                std::to_string(r.iFldCount));
    }
    engine::LinkAdd add;
    add.name = link;
    add.master = other;
    add.update_rule = r.eModOp == rintCASCADE ? engine::val::kUpdateCascade : engine::val::kUpdateRestrict;
    bool master_given = false;
    for (uint16_t k = 0; k < r.iFldCount; ++k) {
      add.fields.push_back(ItemOf(r, &RINTDesc::aiThisTabFld, k));
      add.master_fields.push_back(ItemOf(r, &RINTDesc::aiOthTabFld, k));
      master_given = master_given || add.master_fields.back() != 0;
    }
    if (!master_given) add.master_fields.clear();
    plan->add_links.push_back(std::move(add));
  }
}

// The master password set, removed or left as it is.
void TranslatePassword(const CRTblDesc& d, const engine::TableInfo& info, const std::string& name,
                       engine::RestructurePlan* plan) {
  const std::string password = internal::FieldText(d.szPassword, sizeof d.szPassword);
  if (d.bProtected && !password.empty()) {
    plan->password = password;
  } else if (!d.bProtected) {
    if (!password.empty()) {
      internal::Throw(kDbiInvalidParameter, name + ": a password is given for a table that is not to be protected");
    }
    // Only a description of the whole structure speaks for the password:
    // one without fields (a pack) leaves it as it is.
    if (info.encrypted && d.iFldCount > 0) plan->password = std::string();
  } else if (!info.encrypted) {
    internal::Throw(kDbiInvalidParameter, name + ": protecting a table needs its master password");
  }
}

engine::RestructurePlan Translate(const CRTblDesc& d, const engine::TableInfo& info, const std::string& name) {
  engine::RestructurePlan plan;
  TranslateFields(d, &plan);
  TranslateIndexes(d, name, &plan);
  TranslateChecks(d, info, name, &plan);
  TranslateLinks(d, name, &plan);
  TranslatePassword(d, info, name, &plan);
  return plan;
}

}  // namespace

DbiResult DbiBeginDoRestructure(hDBIDb hDb, uint16_t iTblDescCount, CRTblDesc* pTblDesc, const char* pszSaveAs,
                                const char* pszKeyviolName, const char* pszProblemsName, BOOL16 bAnalyzeOnly,
                                hDBIWork* phWork) {
  engine::Database* db = nullptr;
  std::string other;
  DbiResult status = internal::Guard([&] {
    internal::CheckPointer(phWork, "the work handle");
    *phWork = nullptr;
    db = internal::DatabaseOf(hDb);
    internal::CheckPointer(pTblDesc, "the table description");
    if (iTblDescCount != 1) {
      internal::Throw(kDbiInvalidParameter, "Restructure takes one table description, not " +
                                                std::to_string(iTblDescCount));
    }
    other = NotAvailable(*pTblDesc, pszSaveAs, pszKeyviolName, pszProblemsName, bAnalyzeOnly);
  });
  if (status != DBIERR_NONE) return status;
  const std::string name = internal::FieldText(pTblDesc->szTblName, sizeof pTblDesc->szTblName);
  if (!other.empty()) return internal::Fail(kDbiNotImplemented, "Restructure of " + name + ": " + other);
  return internal::Guard([&] {
    const std::string type = internal::FieldText(pTblDesc->szTblType, sizeof pTblDesc->szTblType);
    engine::TableCursor* cursor = db->OpenTable(name, type, /*exclusive=*/true);
    auto work = std::make_unique<DbiWork>();
    try {
      engine::Table* table = &cursor->table();
      if (PackOnly(*pTblDesc) && (!pTblDesc->bProtected || cursor->info().encrypted)) {
        work->run = [table] { table->Pack(); };
      } else {
        work->run = [table, plan = Translate(*pTblDesc, cursor->info(), name), options = cursor->engine()] {
          engine::RestructureTable(*table, plan, options);
        };
      }
    } catch (...) {
      db->CloseCursor(cursor);
      throw;
    }
    work->end = [db, cursor](std::exception_ptr fault) {
      if (fault) {
        db->CloseCursor(cursor);
        std::rethrow_exception(fault);
      }
      db->CloseCursor(cursor);
    };
    *phWork = work.release();
  });
}

DbiResult DbiDoRestructure(hDBIDb hDb, uint16_t iTblDescCount, CRTblDesc* pTblDesc, const char* pszSaveAs,
                           const char* pszKeyviolName, const char* pszProblemsName, BOOL16 bAnalyzeOnly) {
  hDBIWork work = nullptr;
  const DbiResult begun = DbiBeginDoRestructure(hDb, iTblDescCount, pTblDesc, pszSaveAs, pszKeyviolName,
                                                pszProblemsName, bAnalyzeOnly, &work);
  if (begun != DBIERR_NONE) return begun;
  DbiRunWork(work);
  return DbiEndWork(work);
}

uint16_t DbiFieldTypeLevel(uint16_t iFldType) {
  FieldType type;
  return PhysicalType(iFldType, &type) ? static_cast<uint16_t>(engine::LowestLevelFor(type)) : 0;
}

uint16_t DbiMaxFieldNameLen() { return static_cast<uint16_t>(engine::kMaxFieldNameLength); }

}  // namespace vexo::dbi
