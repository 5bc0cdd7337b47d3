// A database of the session, and the datasets open in it.
#include "vcl/db.h"

#include <algorithm>

#include "engine/dbi/dbi.h"
#include "platform/env.h"
#include "platform/settings.h"

namespace vexo::vcl {

TDatabase::TDatabase(TComponent* owner) : TComponent(owner) {}

TDatabase::~TDatabase() {
  try {
    Close();
  } catch (...) {
    // See ~TDataSet.
  }
}

void TDatabase::SetDatabaseName(const std::string& name) {
  if (Connected()) DatabaseError("Cannot perform this operation on an open database", this);
  database_name_ = name;
}

void TDatabase::SetConnected(bool connected) {
  if (connected == Connected()) return;
  if (connected) {
    dbi::hDBIDb handle = nullptr;
    // The settings are read as each database opens, so that a change to
    // them takes effect at the next table opened.
    Check(dbi::DbiInit(platform::Env::Default(), platform::SortBufferBytes()));
    Check(dbi::DbiOpenDatabase(database_name_.c_str(), &handle));
    handle_ = handle;
    Session->databases_.push_back(this);
    return;
  }
  // Its datasets close first, the last opened first.
  std::exception_ptr failure;
  while (!datasets_.empty()) {
    size_t before = datasets_.size();
    try {
      datasets_.back()->Close();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    if (datasets_.size() == before) datasets_.pop_back();
  }
  auto& list = Session->databases_;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  dbi::hDBIDb handle = handle_;
  handle_ = nullptr;
  dbi::DbiResult status = dbi::DbiCloseDatabase(&handle);
  if (failure) std::rethrow_exception(failure);
  Check(status);
}

std::string TDatabase::Directory() const {
  if (!Connected()) return "";
  dbi::DBIPATH directory{};
  dbi::DbiResult r = dbi::DbiGetDirectory(handle_, dbi::kFalse16, directory);
  // A database the engine closed behind our back (its session was reset)
  // has no directory, as a closed one has none.
  if (r == dbi::kDbiInvalidHandle) return "";
  Check(r);
  return directory;
}

TDataSet* TDatabase::DataSets(int index) const {
  if (index < 0 || index >= DataSetCount()) DatabaseError("Dataset index out of range", this);
  return datasets_[static_cast<size_t>(index)];
}

}  // namespace vexo::vcl
