// The session: passwords, aliases and the databases open in it.
#include "vcl/db.h"

#include <algorithm>
#include <vector>

#include "engine/dbi/dbi.h"

namespace vexo::vcl {

namespace {

// Every record of a list cursor of Desc records; the list is closed.
template <class Desc>
std::vector<Desc> ReadList(dbi::hDBICur list) {
  std::vector<Desc> records;
  Desc record{};
  dbi::DbiResult r = dbi::DBIERR_NONE;
  while ((r = dbi::DbiGetNextRecord(list, dbi::dbiNOLOCK, &record, nullptr)) == dbi::DBIERR_NONE) {
    records.push_back(record);
  }
  dbi::DbiResult closed = dbi::DbiCloseCursor(&list);
  if (r != dbi::kDbiEof) Check(r);
  Check(closed);
  return records;
}

}  // namespace

TSession::TSession(TComponent* owner) : TComponent(owner) {}

TSession::~TSession() = default;

void TSession::AddPassword(const std::string& password) { Check(dbi::DbiAddPassword(password.c_str())); }

void TSession::RemovePassword(const std::string& password) { Check(dbi::DbiDropPassword(password.c_str())); }

void TSession::GetAliasParams(const std::string& alias, TStringList* list) const {
  dbi::hDBICur cursor = nullptr;
  Check(dbi::DbiOpenAliasParamList(alias.c_str(), &cursor));
  std::vector<dbi::PARAMDesc> params = ReadList<dbi::PARAMDesc>(cursor);
  list->Clear();
  for (const dbi::PARAMDesc& p : params) list->Add(std::string(p.szName) + "=" + p.szValue);
}

void TSession::GetAliasNames(TStringList* list) const {
  dbi::hDBICur cursor = nullptr;
  Check(dbi::DbiOpenDatabaseList(&cursor));
  std::vector<dbi::DBDesc> aliases = ReadList<dbi::DBDesc>(cursor);
  list->Clear();
  for (const dbi::DBDesc& a : aliases) list->Add(a.szName);
}

TDatabase* TSession::Databases(int index) const {
  if (index < 0 || index >= DatabaseCount()) DatabaseError("Database index out of range");
  return databases_[static_cast<size_t>(index)];
}

TDatabase* TSession::FindDatabase(const std::string& name) const {
  for (TDatabase* db : databases_) {
    if (AnsiSameText(db->DatabaseName(), name)) return db;
  }
  return nullptr;
}

TDatabase* TSession::OpenDatabase(const std::string& name) {
  if (TDatabase* db = FindDatabase(name)) return db;
  auto db = std::make_unique<TDatabase>(this);
  db->SetDatabaseName(name);
  db->temporary_ = true;
  db->Open();
  return db.release();
}

void TSession::CloseDatabase(TDatabase* database) {
  if (database == nullptr) return;
  if (database->temporary_ && !KeepConnections && database->DataSetCount() == 0) delete database;
}

void TSession::Close() {
  std::exception_ptr failure;
  while (!databases_.empty()) {
    TDatabase* db = databases_.back();
    try {
      db->Close();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    if (!databases_.empty() && databases_.back() == db) databases_.pop_back();
    if (db->Temporary()) delete db;
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vexo::vcl
