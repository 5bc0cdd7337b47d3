// A table opened through an alias, and the indexes added to it.
#include "vcl/db.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "engine/dbi/dbi.h"
#include "platform/text.h"

namespace vexo::vcl {

TTable::TTable(TComponent* owner) : TDataSet(owner) {}

TTable::~TTable() {
  try {
    Close();
  } catch (...) {
    // See ~TDataSet.
  }
}

void TTable::SetDatabaseName(const std::string& name) {
  if (name == database_name_) return;
  CheckInactive();
  database_name_ = name;
}

void TTable::SetTableName(const std::string& name) {
  if (name == table_name_ && !Active()) return;
  CheckInactive();
  table_name_ = name;
}

void TTable::SetExclusive(bool exclusive) {
  CheckInactive();
  exclusive_ = exclusive;
}

void TTable::SetTableType(TTableType type) {
  CheckInactive();
  table_type_ = type;
}

dbi::hDBICur TTable::CreateHandle(TDatabase** database) {
  if (table_name_.empty()) DatabaseError("Missing TableName property", this);
  TDatabase* db = Session->OpenDatabase(database_name_);
  const char* type = nullptr;
  switch (table_type_) {
    case ttParadox: type = "PARADOX"; break;
    case ttDBase: type = "DBASE"; break;
    case ttASCII: type = "ASCIIDRV"; break;
    case ttDefault: break;
  }
  dbi::hDBICur handle = nullptr;
  Check(dbi::DbiOpenTable(db->Handle(), table_name_.c_str(), type, exclusive_ ? dbi::dbiOPENEXCL : dbi::dbiOPENSHARED,
                          &handle));
  *database = db;
  return handle;
}

dbi::IDXDesc TTable::IndexDesc(const std::string& name, const std::string& fields, TIndexOptions options,
                               const std::string& descending_fields) {
  dbi::IDXDesc desc{};
  std::string native_name = Active() ? AnsiToNative(name) : name;
  if (native_name.size() > dbi::DBIMAXTBLNAMELEN) DatabaseError("Index name too long: " + name, this);
  std::memcpy(desc.szName, native_name.data(), native_name.size());
  auto flag = [](bool b) { return b ? dbi::kTrue16 : dbi::kFalse16; };
  bool descending = options.Contains(ixDescending);
  desc.bPrimary = flag(options.Contains(ixPrimary));
  desc.bUnique = flag(options.Contains(ixUnique));
  desc.bDescending = flag(descending);
  desc.bMaintained = flag(!options.Contains(ixNonMaintained));
  desc.bCaseInsensitive = flag(options.Contains(ixCaseInsensitive));
  if (options.Contains(ixExpression)) {
    if (fields.size() > dbi::DBIMAXKEYEXPLEN) DatabaseError("Index expression too long", this);
    desc.bExpIdx = dbi::kTrue16;
    std::memcpy(desc.szKeyExp, fields.data(), fields.size());
  } else {
    std::vector<std::string> descending_names;
    for (size_t start = 0; !descending_fields.empty() && start <= descending_fields.size();) {
      size_t semi = descending_fields.find(';', start);
      size_t end = semi == std::string::npos ? descending_fields.size() : semi;
      descending_names.emplace_back(platform::Trim(std::string_view(descending_fields).substr(start, end - start), platform::kBlankOrTab));
      start = end + 1;
    }
    uint16_t n = 0;
    for (size_t start = 0; start <= fields.size();) {
      size_t semi = fields.find(';', start);
      size_t end = semi == std::string::npos ? fields.size() : semi;
      std::string field(platform::Trim(std::string_view(fields).substr(start, end - start), platform::kBlankOrTab));
      start = end + 1;
      if (field.empty() && semi == std::string::npos && n > 0) break;
      TFieldDef* def = FieldDefs()->Find(field);
      if (n >= dbi::DBIMAXFLDSINKEY) DatabaseError("Too many fields in index " + name, this);
      dbi::SetItem(desc, &dbi::IDXDesc::aiKeyFld, n, static_cast<uint16_t>(def->FieldNo));
      bool field_descending = descending || std::any_of(descending_names.begin(), descending_names.end(),
                                                         [&](const std::string& d) { return AnsiSameText(d, field); });
      dbi::SetItem(desc, &dbi::IDXDesc::abDescending, n, flag(field_descending));
      ++n;
    }
    desc.iFldsInKey = n;
  }
  return desc;
}

void TTable::AddIndex(const std::string& name, const std::string& fields, TIndexOptions options,
                      const std::string& descending_fields) {
  FieldDefs()->Update();
  dbi::IDXDesc desc = IndexDesc(name, fields, options, descending_fields);
  Check(dbi::DbiAddIndex(DBHandle(), Handle(), Active() ? nullptr : TableName().c_str(), nullptr, &desc, nullptr));
}

// The engine's descriptions of `indexes`, up to the first that cannot be
// described: that one's failure goes to `refused`, to be raised once those
// before it are done.
std::vector<dbi::IDXDesc> TTable::IndexDescs(const std::vector<TIndexToAdd>& indexes, std::exception_ptr* refused) {
  FieldDefs()->Update();
  std::vector<dbi::IDXDesc> descs;
  for (const TIndexToAdd& i : indexes) {
    try {
      descs.push_back(IndexDesc(i.Name, i.Fields, i.Options, i.DescendingFields));
    } catch (...) {
      *refused = std::current_exception();
      break;
    }
  }
  if (descs.size() > std::numeric_limits<uint16_t>::max()) DatabaseError("Too many indexes to add at once", this);
  return descs;
}

void TTable::AddIndexes(const std::vector<TIndexToAdd>& indexes) {
  if (!Active()) {
    for (const TIndexToAdd& i : indexes) AddIndex(i.Name, i.Fields, i.Options, i.DescendingFields);
    return;
  }
  std::exception_ptr refused;
  std::vector<dbi::IDXDesc> descs = IndexDescs(indexes, &refused);
  Check(dbi::DbiAddIndexes(DBHandle(), Handle(), static_cast<uint16_t>(descs.size()), descs.data()));
  if (refused) std::rethrow_exception(refused);
}

void TTable::ReplaceIndexes(const std::vector<TIndexToAdd>& indexes) {
  const std::unique_ptr<TTableWork> work = BeginReplaceIndexes(indexes);
  work->Run();
  work->End();
}

std::unique_ptr<TTableWork> TTable::BeginReplaceIndexes(const std::vector<TIndexToAdd>& indexes) {
  if (!Active()) DatabaseError("The table must be open to have its indexes replaced", this);
  std::exception_ptr refused;
  std::vector<dbi::IDXDesc> descs = IndexDescs(indexes, &refused);
  dbi::hDBIWork work = nullptr;
  Check(dbi::DbiBeginReplaceIndexes(DBHandle(), Handle(), static_cast<uint16_t>(descs.size()), descs.data(),
                                    refused ? 0 : 1, &work));
  return std::make_unique<TTableWork>(work, refused);
}

TTableWork::~TTableWork() {
  if (work_ != nullptr) dbi::DbiEndWork(work_);
}

void TTableWork::End() {
  dbi::hDBIWork work = work_;
  work_ = nullptr;
  Check(dbi::DbiEndWork(work));
  if (refused_) std::rethrow_exception(refused_);
}

}  // namespace vexo::vcl
