// The directory of a database, and the aliases of engine.cfg as lists of
// the session's own.
#include "engine/dbi/alias.h"
#include "engine/dbi/dbi_internal.h"

namespace vexo::dbi {

using internal::CheckPointer;
using internal::Guard;
using internal::Throw;

namespace {

// A name or path cut to fit its field would name something else, so one
// that does not fit is refused.
void CopyWhole(char* field, size_t size, const std::string& text, const std::string& what) {
  if (text.size() >= size) {
    Throw(kDbiOutOfRange, what + " is longer than " + std::to_string(size - 1) + " characters");
  }
  internal::CopyText(field, size, text);
}

template <class Desc>
std::string Bytes(const Desc& desc) {
  return std::string(reinterpret_cast<const char*>(&desc), sizeof desc);
}

hDBICur OpenSessionList(std::vector<std::string> records, size_t record_size) {
  return engine::HandleOf(engine::Session::Default().OpenList(std::move(records), record_size)->id());
}

}  // namespace

DbiResult DbiGetDirectory(hDBIDb hDb, BOOL16 bDefault, char* pszDir) {
  (void)bDefault;  // without DbiSetDirectory the current directory is the default one
  return Guard([&] {
    CheckPointer(pszDir, "the directory buffer");
    engine::Database* db = internal::DatabaseOf(hDb);
    CopyWhole(pszDir, DBIMAXPATHLEN + 1, db->directory(), "The directory of database " + db->name());
  });
}

DbiResult DbiOpenDatabaseList(hDBICur* phList) {
  return Guard([&] {
    CheckPointer(phList, "the list handle");
    *phList = nullptr;
    std::vector<std::string> records;
    for (const engine::Alias& alias : engine::Aliases()) {
      DBDesc d{};
      CopyWhole(d.szName, sizeof d.szName, alias.name, "The alias name \"" + alias.name + "\"");
      CopyWhole(d.szPhyName, sizeof d.szPhyName, alias.Path(), "The PATH of alias " + alias.name);
      records.push_back(Bytes(d));
    }
    *phList = OpenSessionList(std::move(records), sizeof(DBDesc));
  });
}

DbiResult DbiOpenAliasParamList(const char* pszAliasName, hDBICur* phList) {
  return Guard([&] {
    CheckPointer(pszAliasName, "the alias name");
    CheckPointer(phList, "the list handle");
    *phList = nullptr;
    engine::Alias alias = engine::LookupAlias(pszAliasName);
    std::vector<std::string> records;
    for (const auto& [name, value] : alias.params) {
      PARAMDesc p{};
      CopyWhole(p.szName, sizeof p.szName, name, "The parameter name " + name + " of alias " + alias.name);
      CopyWhole(p.szValue, sizeof p.szValue, value, "The " + name + " of alias " + alias.name);
      records.push_back(Bytes(p));
    }
    *phList = OpenSessionList(std::move(records), sizeof(PARAMDesc));
  });
}

}  // namespace vexo::dbi
