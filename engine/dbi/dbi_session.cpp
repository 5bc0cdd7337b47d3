// Sessions, databases and cursors through the call surface.
#include "engine/dbi/dbi_internal.h"
#include "platform/system.h"

namespace vexo::dbi {

using internal::CheckPointer;
using internal::Guard;
using internal::Throw;

DbiResult DbiInit(platform::Env* env, size_t sort_buffer_bytes) {
  return Guard([&] {
    CheckPointer(env, "the Env");
    engine::Session::Default().SetOptions(engine::Options{env, sort_buffer_bytes});
  });
}

DbiResult DbiAddPassword(const char* pszPassword) {
  return Guard([&] {
    CheckPointer(pszPassword, "the password");
    engine::Session::Default().AddPassword(pszPassword);
  });
}

DbiResult DbiDropPassword(const char* pszPassword) {
  return Guard([&] {
    CheckPointer(pszPassword, "the password");
    engine::Session::Default().RemovePassword(pszPassword);
  });
}

DbiResult DbiOpenDatabase(const char* pszDbName, hDBIDb* phDb) {
  return Guard([&] {
    CheckPointer(pszDbName, "the database name");
    CheckPointer(phDb, "the database handle");
    *phDb = nullptr;
    *phDb = engine::HandleOf(engine::Session::Default().OpenDatabase(pszDbName)->id());
  });
}

DbiResult DbiCloseDatabase(hDBIDb* phDb) {
  return Guard([&] {
    CheckPointer(phDb, "the database handle");
    engine::Database* db = internal::DatabaseOf(*phDb);
    *phDb = nullptr;
    engine::Session::Default().CloseDatabase(db);
  });
}

DbiResult DbiOpenTable(hDBIDb hDb, const char* pszTableName, const char* pszDriverType,
                       DBIShareMode eShareMode, hDBICur* phCursor) {
  return Guard([&] {
    CheckPointer(pszTableName, "the table name");
    CheckPointer(phCursor, "the cursor handle");
    *phCursor = nullptr;
    engine::Database* db = internal::DatabaseOf(hDb);
    engine::TableCursor* cursor =
        db->OpenTable(pszTableName, pszDriverType == nullptr ? "" : pszDriverType, eShareMode == dbiOPENEXCL);
    *phCursor = engine::HandleOf(cursor->id());
  });
}

DbiResult DbiCloseCursor(hDBICur* phCursor) {
  return Guard([&] {
    CheckPointer(phCursor, "the cursor handle");
    engine::Cursor* cursor = internal::CursorOf(*phCursor);
    *phCursor = nullptr;
    if (cursor->database() == nullptr) {
      engine::Session::Default().CloseList(cursor);
    } else {
      cursor->database()->CloseCursor(cursor);
    }
  });
}

DbiResult DbiSetProp(hDBIObj hObj, uint32_t iProp, uint32_t iPropValue) {
  return Guard([&] {
    engine::Session& session = engine::Session::Default();
    engine::Cursor* cursor = session.FindCursor(engine::IdOf(hObj));
    if (cursor == nullptr) {
      if (session.FindDatabase(engine::IdOf(hObj)) == nullptr && engine::IdOf(hObj) != session.id()) {
        Throw(kDbiInvalidHandle, "Invalid handle");
      }
      Throw(kDbiUnknownProperty, "Property " + std::to_string(iProp) + " is not one of this object");
    }
    if (iProp != curXLTMODE || cursor->kind() != engine::Cursor::Kind::Table) {
      Throw(kDbiUnknownProperty, "Property " + std::to_string(iProp) + " is not one of this cursor");
    }
    if (iPropValue != xltNONE && iPropValue != xltFIELD) {
      Throw(kDbiInvalidParameter, "Translate mode " + std::to_string(iPropValue) + " is not supported");
    }
    static_cast<engine::TableCursor*>(cursor)->set_xlt_mode(static_cast<XLTMode>(iPropValue));
  });
}

DbiResult DbiGetObjFromObj(hDBIObj hObj, DBIOBJType eObjType, hDBIObj* phObj) {
  return Guard([&] {
    CheckPointer(phObj, "the result handle");
    *phObj = nullptr;
    engine::Session& session = engine::Session::Default();
    uint64_t id = engine::IdOf(hObj);
    engine::Cursor* cursor = session.FindCursor(id);
    engine::Database* db = cursor != nullptr ? cursor->database() : session.FindDatabase(id);
    if (cursor == nullptr && db == nullptr && id != session.id()) Throw(kDbiInvalidHandle, "Invalid handle");
    switch (eObjType) {
      case objSESSION:
        *phObj = engine::HandleOf(session.id());
        return;
      case objDATABASE:
        if (db == nullptr) Throw(kDbiInvalidParameter, "A session or its own list belongs to no database");
        *phObj = engine::HandleOf(db->id());
        return;
      case objCURSOR:
        if (cursor == nullptr) Throw(kDbiInvalidParameter, "Not a cursor");
        *phObj = hObj;
        return;
      default:
        Throw(kDbiInvalidParameter, "Object type " + std::to_string(eObjType) + " is not supported");
    }
  });
}

DbiResult DbiGetNetUserName(char* pszNetUserName) {
  return Guard([&] {
    CheckPointer(pszNetUserName, "the user name buffer");
    internal::CopyText(pszNetUserName, DBIMAXUSERNAMELEN + 1, platform::UserName());
  });
}

}  // namespace vexo::dbi
