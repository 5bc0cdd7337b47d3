// Moving by records, and reading and changing a table's records field by
// field, through the call surface.
#include <cstring>

#include "engine/dbi/dbi_internal.h"
#include "engine/format/value.h"

namespace vexo::dbi {

using internal::CheckPointer;
using internal::Guard;
using internal::Throw;

namespace {

// Fetches records, reads and writes single fields, and edits, inserts, posts, cancels and deletes
// through a cursor handle. The three record fetches share Fetch, which moves or stays as Move
// says, then fills whichever of the record buffer and properties the caller passed. Fetching and
// counting take any cursor, while the field and change calls ask for a table cursor and hand the
// work to it. The position and any change in progress live in the cursor, not here.
enum class Move { Next, Prior, Stay };

// The three fetches differ only in the move; a list cursor hands out its
// record, a table cursor only where it stands.
DbiResult Fetch(hDBICur hCursor, Move move, void* pRecBuff, RECProps* precProps) {
  return Guard([&] {
    engine::Cursor* cursor = internal::CursorOf(hCursor);
    // Refused before the move, so the cursor keeps its place. It also means that a non-null buffer
    // further down belongs to a list cursor, which the static_cast there depends on.
    if (cursor->kind() == engine::Cursor::Kind::Table && pRecBuff != nullptr) {
      Throw(kDbiNotImplemented, "Record buffers of table cursors are not available; read fields instead");
    }
    switch (move) {
      case Move::Next:
        if (!cursor->Next()) Throw(kDbiEof, "At end of table");
        break;
      case Move::Prior:
        if (!cursor->Prior()) Throw(kDbiBof, "At beginning of table");
        break;
      case Move::Stay:
        if (!cursor->OnRecord()) Throw(kDbiNoCurrentRecord, "No current record");
        break;
    }
    if (pRecBuff != nullptr) {
      const std::string* record = static_cast<engine::ListCursor*>(cursor)->Current();
      // Copies the whole record with no length from the caller, whose buffer must hold at least
      // record->size() bytes.
      std::memcpy(pRecBuff, record->data(), record->size());
    }
    if (precProps != nullptr) {
      RECProps props{};
      // Positions count from 0 and record numbers from 1, so the record at position 0 is reported
      // as 1.
      props.iSeqNum = cursor->position() + 1;
      props.iPhyRecNum = cursor->position() + 1;
      *precProps = props;
    }
  });
}

}  // namespace

// The engine keeps no record locks (a change takes the whole table), so
// eLock is not used.
DbiResult DbiGetNextRecord(hDBICur hCursor, DBILockType, void* pRecBuff, RECProps* precProps) {
  return Fetch(hCursor, Move::Next, pRecBuff, precProps);
}

DbiResult DbiGetPriorRecord(hDBICur hCursor, DBILockType, void* pRecBuff, RECProps* precProps) {
  return Fetch(hCursor, Move::Prior, pRecBuff, precProps);
}

DbiResult DbiGetRecord(hDBICur hCursor, DBILockType, void* pRecBuff, RECProps* precProps) {
  return Fetch(hCursor, Move::Stay, pRecBuff, precProps);
}

DbiResult DbiGetRecordCount(hDBICur hCursor, uint32_t* piRecCount) {
  return Guard([&] {
    CheckPointer(piRecCount, "the record count");
    *piRecCount = internal::CursorOf(hCursor)->RecordCount();
  });
}

// The result is set to null before the handle is looked up, so a bad handle or a failed read
// leaves a null value, not the one from an earlier call.
DbiResult DbiGetFieldValue(hDBICur hCursor, uint16_t iField, engine::Value* pValue) {
  return Guard([&] {
    CheckPointer(pValue, "the field value");
    *pValue = engine::Value::Null();
    *pValue = internal::TableOf(hCursor)->Field(iField);
  });
}

DbiResult DbiPutFieldValue(hDBICur hCursor, uint16_t iField, const engine::Value* pValue) {
  return Guard([&] {
    CheckPointer(pValue, "the field value");
    internal::TableOf(hCursor)->SetField(iField, *pValue);
  });
}

DbiResult DbiBeginEdit(hDBICur hCursor) {
  return Guard([&] { internal::TableOf(hCursor)->Edit(); });
}

DbiResult DbiBeginInsert(hDBICur hCursor) {
  return Guard([&] { internal::TableOf(hCursor)->Insert(); });
}

DbiResult DbiPostRecord(hDBICur hCursor) {
  return Guard([&] { internal::TableOf(hCursor)->Post(); });
}

DbiResult DbiCancelRecord(hDBICur hCursor) {
  return Guard([&] { internal::TableOf(hCursor)->Cancel(); });
}

DbiResult DbiDeleteRecord(hDBICur hCursor, void* pRecBuf) {
  return Guard([&] {
    engine::TableCursor* cursor = internal::TableOf(hCursor);
    // Checked before Delete, so a call that passes a buffer fails with the record still in place.
    if (pRecBuf != nullptr) {
      Throw(kDbiNotImplemented, "Record buffers of table cursors are not available; read fields before deleting");
    }
    cursor->Delete();
  });
}

}  // namespace vexo::dbi
