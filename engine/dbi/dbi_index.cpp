// DbiAddIndex: builds one index of a table open exclusively through a cursor.
#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include "engine/dbi/dbi_internal.h"
#include "engine/files/file_io.h"
#include "engine/files/table_checks.h"
#include "engine/index/index.h"
#include "engine/table/indexing.h"

namespace vexo::dbi {

namespace internal {

void SetDescending(const IDXDesc& desc, engine::IndexDef* def) {
  const size_t n = std::min<size_t>(desc.iFldsInKey, DBIMAXFLDSINKEY);
  std::vector<bool> flags;
  size_t down = 0;
  for (size_t k = 0; k < n; ++k) {
    flags.push_back(ItemOf(desc, &IDXDesc::abDescending, k) != 0);
    if (flags.back()) ++down;
  }
  def->descending_fields.clear();
  if (down == 0 || down == n) {
    def->descending = desc.bDescending != 0 || (down == n && n > 0);
  } else {
    def->descending = true;
    def->descending_fields = std::move(flags);
  }
}

}  // namespace internal

namespace {

// The open, exclusive table of `hCursor`, which an index is added to.
engine::TableCursor* IndexedCursor(hDBICur hCursor, const char* pszTableName) {
  // Only the open table can be indexed: a table named instead of a cursor
  // would have to be opened here, and nothing asks for that.
  if (pszTableName != nullptr && *pszTableName != '\0' && hCursor == nullptr) {
    internal::Throw(kDbiInvalidParameter, "An index can only be added through an open cursor");
  }
  engine::TableCursor* cursor = internal::TableOf(hCursor);
  if (!cursor->exclusive()) {
    throw engine::EngineError(engine::Status::Busy, cursor->table().path(),
                              "the table must be opened exclusively to add an index");
  }
  return cursor;
}

engine::IndexDef DefOf(const IDXDesc& desc) {
  if (desc.iFldsInKey == 0 || desc.iFldsInKey > DBIMAXFLDSINKEY) {
    internal::Throw(kDbiInvalidParameter, "An index needs 1 to " + std::to_string(DBIMAXFLDSINKEY) + " key fields");
  }
  engine::IndexDef def;
  def.name = internal::FieldText(desc.szName, sizeof desc.szName);
  def.primary = desc.bPrimary != 0;
  def.unique = desc.bUnique != 0 || def.primary;
  def.case_insensitive = desc.bCaseInsensitive != 0;
  def.maintained = desc.bMaintained != 0;
  for (uint16_t i = 0; i < desc.iFldsInKey; ++i) def.fields.push_back(ItemOf(desc, &IDXDesc::aiKeyFld, i));
  internal::SetDescending(desc, &def);
  return def;
}

}  // namespace

DbiResult DbiAddIndex(hDBIDb, hDBICur hCursor, const char* pszTableName, const char*, IDXDesc* pIdxDesc,
                      const char*) {
  return internal::Guard([&] {
    internal::CheckPointer(pIdxDesc, "index descriptor");
    engine::TableCursor* cursor = IndexedCursor(hCursor, pszTableName);
    engine::AddIndex(cursor->table(), DefOf(*pIdxDesc), cursor->engine());
    // A new primary key moves the records: the cursor starts over.
    cursor->ForgetDescription();
    cursor->SetToBegin();
  });
}

DbiResult DbiAddIndexes(hDBIDb, hDBICur hCursor, uint16_t iIdxCount, IDXDesc* pIdxDescs) {
  return internal::Guard([&] {
    if (iIdxCount > 0) internal::CheckPointer(pIdxDescs, "index descriptors");
    engine::TableCursor* cursor = IndexedCursor(hCursor, nullptr);
    std::vector<engine::IndexDef> defs;
    std::exception_ptr refused;
    for (uint16_t i = 0; i < iIdxCount; ++i) {
      try {
        defs.push_back(DefOf(pIdxDescs[i]));
      } catch (...) {
        refused = std::current_exception();  // after those before it are added
        break;
      }
    }
    // Whatever happens, the cursor starts over: a new primary key may have
    // moved the records.
    auto restart = [cursor] {
      cursor->ForgetDescription();
      cursor->SetToBegin();
    };
    try {
      engine::AddIndexes(cursor->table(), defs, cursor->engine());
    } catch (...) {
      restart();
      throw;
    }
    restart();
    if (refused) std::rethrow_exception(refused);
  });
}

DbiResult DbiBeginReplaceIndexes(hDBIDb, hDBICur hCursor, uint16_t iIdxCount, IDXDesc* pIdxDescs, BOOL16 bWhole,
                                 hDBIWork* phWork) {
  return internal::Guard([&] {
    internal::CheckPointer(phWork, "the work handle");
    *phWork = nullptr;
    if (iIdxCount > 0) internal::CheckPointer(pIdxDescs, "index descriptors");
    engine::TableCursor* cursor = IndexedCursor(hCursor, nullptr);
    std::vector<engine::IndexDef> defs;
    bool whole = bWhole != 0;
    std::exception_ptr refused;
    for (uint16_t i = 0; i < iIdxCount; ++i) {
      try {
        defs.push_back(DefOf(pIdxDescs[i]));
      } catch (...) {
        refused = std::current_exception();
        whole = false;
        break;
      }
    }
    auto work = std::make_unique<DbiWork>();
    engine::Table* table = &cursor->table();
    const engine::Options options = cursor->engine();
    work->run = [table, defs = std::move(defs), whole, options] {
      engine::ReplaceIndexes(*table, defs, whole, options);
    };
    // Whatever happened, the cursor starts over: a new primary key may have
    // moved the records.
    work->end = [cursor, refused](std::exception_ptr fault) {
      cursor->ForgetDescription();
      cursor->SetToBegin();
      if (fault) std::rethrow_exception(fault);
      if (refused) std::rethrow_exception(refused);
    };
    *phWork = work.release();
  });
}

DbiResult DbiReplaceIndexes(hDBIDb hDb, hDBICur hCursor, uint16_t iIdxCount, IDXDesc* pIdxDescs, BOOL16 bWhole) {
  hDBIWork work = nullptr;
  const DbiResult begun = DbiBeginReplaceIndexes(hDb, hCursor, iIdxCount, pIdxDescs, bWhole, &work);
  if (begun != DBIERR_NONE) return begun;
  DbiRunWork(work);
  return DbiEndWork(work);
}

DbiResult DbiVerifyTableFile(const char* pszPath, BOOL16 bIndexFiles, std::vector<std::string>* pProblems) {
  return internal::Guard([&] {
    internal::CheckPointer(pszPath, "the table's path");
    internal::CheckPointer(pProblems, "the list of problems");
    pProblems->clear();
    const engine::Options& options = engine::Session::Default().options();
    *pProblems = engine::VerifyTableFiles(pszPath, options, bIndexFiles != kFalse16);
    // The checks are part of the table as a copy keeps it.
    try {
      (void)engine::ReadTableChecks(pszPath, options.env);
    } catch (const engine::EngineError& e) {
      pProblems->push_back(e.what());
    }
  });
}

DbiResult DbiFinishTableWrites(const char* pszPath) {
  return internal::Guard([&] {
    internal::CheckPointer(pszPath, "the table's path");
    engine::FinishInterruptedWrites(engine::RequireEnv(engine::Session::Default().options().env, pszPath), pszPath);
  });
}

}  // namespace vexo::dbi
