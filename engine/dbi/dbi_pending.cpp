// Restructure: packing a table is the one change made so far; every other
// change of a table's structure answers that it is not available yet.
#include "engine/dbi/dbi_internal.h"

namespace vexo::dbi {

namespace {

// What the description asks beyond a pack, or empty when a pack is all.
std::string OtherThanPack(const CRTblDesc& d) {
  if (!d.bPack) return "only packing a table is available";
  if (d.iFldCount != 0 || d.iIdxCount != 0) return "changing fields or indexes is not available yet";
  if (d.iSecRecCount != 0 || d.bProtected || d.szPassword[0] != '\0') {
    return "changing passwords or encryption is not available yet";
  }
  if (d.iValChkCount != 0 || d.iRintCount != 0) return "changing checks or referential integrity is not available yet";
  if (d.iOptParams != 0) return "optional parameters are not available yet";
  return "";
}

}  // namespace

DbiResult DbiDoRestructure(hDBIDb hDb, uint16_t iTblDescCount, CRTblDesc* pTblDesc, const char* pszSaveAs,
                           const char*, const char*, BOOL16 bAnalyzeOnly) {
  engine::Database* db = nullptr;
  std::string other;
  DbiResult status = internal::Guard([&] {
    db = internal::DatabaseOf(hDb);
    internal::CheckPointer(pTblDesc, "the table description");
    if (iTblDescCount != 1) {
      internal::Throw(kDbiInvalidParameter, "Restructure takes one table description, not " +
                                                std::to_string(iTblDescCount));
    }
    other = OtherThanPack(*pTblDesc);
    if (other.empty() && pszSaveAs != nullptr && *pszSaveAs != 0) {
      other = "saving as another table is not available yet";
    }
    if (other.empty() && bAnalyzeOnly) other = "analysing a restructure is not available yet";
  });
  if (status != DBIERR_NONE) return status;
  const std::string name = internal::FieldText(pTblDesc->szTblName, sizeof pTblDesc->szTblName);
  if (!other.empty()) return internal::Fail(kDbiNotImplemented, "Restructure of " + name + ": " + other);
  return internal::Guard([&] {
    const std::string type = internal::FieldText(pTblDesc->szTblType, sizeof pTblDesc->szTblType);
    engine::TableCursor* cursor = db->OpenTable(name, type, /*exclusive=*/true);
    try {
      cursor->table().Pack();
    } catch (...) {
      db->CloseCursor(cursor);
      throw;
    }
    db->CloseCursor(cursor);
  });
}

}  // namespace vexo::dbi
