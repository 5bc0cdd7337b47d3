// Cursor properties, descriptions and moving to either end through the call
// surface; moving by records is in dbi_record.cpp.
#include <algorithm>
#include <cstring>
#include "engine/format/codepage.h"
#include "engine/dbi/dbi_internal.h"
#include "platform/path.h"

namespace vexo::dbi {

using internal::CheckPointer;
using internal::Guard;
using internal::Throw;

namespace {

// Texts of the description go out in Windows-1252 unless translation is off.
void Translate(const engine::TableCursor& cursor, char* field, size_t size) {
  // With translation off the field keeps the bytes as the table stores them.
  if (cursor.xlt_mode() == xltNONE) return;
  std::string text = internal::FieldText(field, size);
  internal::CopyText(field, size, internal::NativeToAnsiText(engine::TextCodePage(cursor.info()), text));
}

// Takes the descriptor by value, so the cursor's description keeps its stored texts and only the
// copy handed out is translated. Translating the kept one in place would convert it again on each
// call.
IDXDesc Translated(const engine::TableCursor& cursor, IDXDesc d) {
  Translate(cursor, d.szName, sizeof d.szName);
  Translate(cursor, d.szTagName, sizeof d.szTagName);
  Translate(cursor, d.szKeyExp, sizeof d.szKeyExp);
  Translate(cursor, d.szKeyCond, sizeof d.szKeyCond);
  return d;
}

// Counts too large for the 16-bit fields stop at 65535 instead of wrapping: 70000 would otherwise
// come out as 4464.
uint16_t Count16(size_t n) { return static_cast<uint16_t>(std::min<size_t>(n, 0xFFFF)); }

// The end of the last field is the size of the buffer. It is taken from BuildFieldDescs so that it
// agrees with the offsets DbiGetFieldDescs reports in the cursor's translation mode: translated,
// an alpha of size 10 and a short take 11 + 2 = 13 bytes.
uint16_t RecordBufferSize(const engine::TableCursor& cursor) {
  const auto& fields = cursor.info().fields;
  // descs.back() needs at least one element.
  if (fields.empty()) return 0;
  std::vector<FLDDesc> descs(fields.size());
  internal::BuildFieldDescs(cursor, descs.data());
  return static_cast<uint16_t>(descs.back().iOffset + descs.back().iLen);
}

// Expects `p` to be zeroed by the caller, as the properties not set here are left alone. iRecSize
// is the width in the table, while iRecBufSize follows the translation mode.
void FillTableProps(const engine::TableCursor& cursor, CURProps* p) {
  const engine::TableInfo& info = cursor.info();
  const engine::TableDescription& d = cursor.description();
  internal::CopyText(p->szName, cursor.name());
  p->iFNameSize = DBIMAXTBLNAMELEN + 1;
  internal::CopyText(p->szTableType, "PARADOX");
  p->iFields = Count16(info.fields.size());
  p->iRecSize = info.record_size;
  p->iRecBufSize = RecordBufferSize(cursor);
  uint16_t key_size = 0;
  // The key is the table's leading fields, so its size is the sum of their stored widths. The
  // second condition stops a key count larger than the field list from reading past it.
  for (int k = 0; k < info.key_field_count && static_cast<size_t>(k) < info.fields.size(); ++k) {
    key_size = static_cast<uint16_t>(key_size + engine::RecordBytes(info.fields[k]));
  }
  p->iKeySize = key_size;
  // Also the highest number DbiGetIndexDesc accepts, and the room DbiGetIndexDescs needs in its
  // array; the next two counts limit DbiGetVchkDesc and DbiGetRintDesc in the same way.
  p->iIndexes = Count16(d.indexes.size());
  p->iValChecks = Count16(d.checks.size());
  p->iRefIntChecks = Count16(d.constraints.size());
  p->iBookMarkSize = 4;
  p->bBookMarkStable = kFalse16;
  p->eOpenMode = dbiREADWRITE;
  p->eShareMode = cursor.exclusive() ? dbiOPENEXCL : dbiOPENSHARED;
  p->bIndexed = info.key_field_count > 0 ? kTrue16 : kFalse16;
  p->iSeqNums = 1;
  p->exltMode = cursor.xlt_mode();
  p->eprvRights = prvFULL;
  p->iFmlRights = 0;
  p->iPasswords = Count16(d.passwords.size());
  p->iCodePage = engine::TextCodePage(info);
  p->bProtected = info.encrypted ? kTrue16 : kFalse16;
  p->iTblLevel = static_cast<uint16_t>(info.level);
  internal::CopyText(p->szLangDriver, info.sort_order);
  // 32 KB gives 32768, which fits; 64 KB would be 65536, one too many for the field, and is
  // reported as 65535.
  p->iBlockSize = static_cast<uint16_t>(std::min(info.block_size_kb * 1024, 0xFFFF));
  p->iRecordCount = cursor.RecordCount();
}

}  // namespace

// Serves tables and lists alike. The properties are built in a local and copied out last, so a
// failure on the way leaves the caller's record unchanged.
DbiResult DbiGetCursorProps(hDBICur hCursor, CURProps* pCurProps) {
  return Guard([&] {
    CheckPointer(pCurProps, "the cursor properties");
    engine::Cursor* cursor = internal::CursorOf(hCursor);
    CURProps props{};
    if (cursor->kind() == engine::Cursor::Kind::Table) {
      FillTableProps(*static_cast<engine::TableCursor*>(cursor), &props);
    } else {
      // The cast relies on kind() having ruled out a table. A list has no translated form, so its
      // record and buffer sizes are equal.
      auto* list = static_cast<engine::ListCursor*>(cursor);
      props.iRecSize = static_cast<uint16_t>(list->record_size());
      props.iRecBufSize = props.iRecSize;
      props.eOpenMode = dbiREADONLY;
      props.bUniDirectional = kFalse16;
      props.iRecordCount = list->RecordCount();
    }
    *pCurProps = props;
  });
}

// The caller's array must have room for one descriptor per field. It is filled from a local vector
// once all are built, and may be null only if the table has no fields.
DbiResult DbiGetFieldDescs(hDBICur hCursor, FLDDesc* pFldDescs) {
  return Guard([&] {
    engine::TableCursor* cursor = internal::TableOf(hCursor);
    size_t n = cursor->info().fields.size();
    if (n > 0) CheckPointer(pFldDescs, "the field descriptors");
    std::vector<FLDDesc> descs(n);
    internal::BuildFieldDescs(*cursor, descs.data());
    std::copy(descs.begin(), descs.end(), pFldDescs);
  });
}

// Numbers start at 1 and follow the order of the description; 0 asks for the current index.
DbiResult DbiGetIndexDesc(hDBICur hCursor, uint16_t iIndexSeqNo, IDXDesc* pIdxDesc) {
  return Guard([&] {
    CheckPointer(pIdxDesc, "the index descriptor");
    engine::TableCursor* cursor = internal::TableOf(hCursor);
    const auto& indexes = cursor->description().indexes;
    if (iIndexSeqNo == 0) {
      // The current index: a keyed table is read in its primary key's order.
      IDXDesc current{};
      // ReadTableDescription puts the primary index first if there is one, so looking at the front
      // is enough. A table without one gets a zeroed descriptor and no error.
      if (!indexes.empty() && indexes.front().bPrimary != 0) current = Translated(*cursor, indexes.front());
      *pIdxDesc = current;
      return;
    }
    // Zero has already returned above, so subtracting 1 below cannot wrap.
    if (iIndexSeqNo > indexes.size()) {
      Throw(kDbiNoIndex, cursor->name() + ": no index number " + std::to_string(iIndexSeqNo));
    }
    *pIdxDesc = Translated(*cursor, indexes[iIndexSeqNo - 1]);
  });
}

// Writes every index straight into the caller's array, which must hold as many as iIndexes in the
// cursor's properties says.
DbiResult DbiGetIndexDescs(hDBICur hCursor, IDXDesc* pIdxDescs) {
  return Guard([&] {
    engine::TableCursor* cursor = internal::TableOf(hCursor);
    const auto& indexes = cursor->description().indexes;
    if (!indexes.empty()) CheckPointer(pIdxDescs, "the index descriptors");
    for (size_t i = 0; i < indexes.size(); ++i) pIdxDescs[i] = Translated(*cursor, indexes[i]);
  });
}

// Checks are numbered from 1 in the order of the list, which is not the field number; the field is
// in iFldNum.
DbiResult DbiGetVchkDesc(hDBICur hCursor, uint16_t iValSeqNo, VCHKDesc* pValDesc) {
  return Guard([&] {
    CheckPointer(pValDesc, "the validity check descriptor");
    engine::TableCursor* cursor = internal::TableOf(hCursor);
    const auto& checks = cursor->description().checks;
    if (iValSeqNo < 1 || iValSeqNo > checks.size()) {
      Throw(kDbiOutOfRange, cursor->name() + ": no validity check number " + std::to_string(iValSeqNo));
    }
    // A copy, so that translating the picture leaves the description's own text as stored.
    VCHKDesc check = checks[iValSeqNo - 1];
    Translate(*cursor, check.szPict, sizeof check.szPict);
    *pValDesc = check;
  });
}

// Numbered from 1 in the order ChecksToRecords appends: links where this table is the dependent
// first, then those where it is the master.
DbiResult DbiGetRintDesc(hDBICur hCursor, uint16_t iRintSeqNo, RINTDesc* pRintDesc) {
  return Guard([&] {
    CheckPointer(pRintDesc, "the referential integrity descriptor");
    engine::TableCursor* cursor = internal::TableOf(hCursor);
    const auto& constraints = cursor->description().constraints;
    if (iRintSeqNo < 1 || iRintSeqNo > constraints.size()) {
      Throw(kDbiOutOfRange, cursor->name() + ": no referential integrity number " + std::to_string(iRintSeqNo));
    }
    RINTDesc rint = constraints[iRintSeqNo - 1];
    Translate(*cursor, rint.szRintName, sizeof rint.szRintName);
    *pRintDesc = rint;
  });
}

// Gives the table's auxiliary passwords as a list cursor of SECDesc records. The list is opened on
// the database and built from copies, so it does not depend on the table cursor they came from.
DbiResult DbiOpenSecurityList(hDBIDb hDb, const char* pszTableName, const char* pszDriverType,
                              hDBICur* phSecCur) {
  return Guard([&] {
    CheckPointer(pszTableName, "the table name");
    CheckPointer(phSecCur, "the cursor handle");
    *phSecCur = nullptr;
    engine::Database* db = internal::DatabaseOf(hDb);
    // A null driver type is passed on as an empty one.
    std::string type = pszDriverType == nullptr ? "" : pszDriverType;
    // The passwords are read from the table itself, through a cursor of our own
    // when none of the database's is on it (shared: it may be open elsewhere).
    std::string host = platform::HostPath(db->TableFileName(pszTableName, type));
    std::vector<SECDesc> passwords;
    engine::TableCursor* source = nullptr;
    for (engine::Cursor* c : db->cursors()) {
      auto* t = c->kind() == engine::Cursor::Kind::Table ? static_cast<engine::TableCursor*>(c) : nullptr;
      // Cursors are matched by host path, so the name the table was opened under does not matter.
      // Lists and closed cursors are skipped.
      if (t != nullptr && t->is_open() && t->host_path() == host) source = t;
    }
    if (source != nullptr) {
      passwords = source->description().passwords;
    } else {
      engine::TableCursor* own = db->OpenTable(pszTableName, type, false);
      try {
        // Copied before the cursor is closed, since the description belongs to it.
        passwords = own->description().passwords;
      } catch (...) {
        // Without this a failed read would leave the temporary cursor open in the database.
        db->CloseCursor(own);
        throw;
      }
      db->CloseCursor(own);
    }
    std::vector<std::string> records;
    // Each record is the raw bytes of one SECDesc, which is why the list's record size is
    // sizeof(SECDesc).
    for (const SECDesc& s : passwords) records.emplace_back(reinterpret_cast<const char*>(&s), sizeof s);
    *phSecCur = engine::HandleOf(db->OpenList(std::move(records), sizeof(SECDesc))->id());
  });
}

// Goes through the base Cursor, so it works on lists as well as tables, as does DbiSetToEnd.
DbiResult DbiSetToBegin(hDBICur hCursor) {
  return Guard([&] { internal::CursorOf(hCursor)->SetToBegin(); });
}

DbiResult DbiSetToEnd(hDBICur hCursor) {
  return Guard([&] { internal::CursorOf(hCursor)->SetToEnd(); });
}

}  // namespace vexo::dbi
