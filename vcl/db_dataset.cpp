// A dataset: a cursor of the engine with its fields and its edit state.
#include "vcl/db.h"

#include <cstring>

#include "engine/dbi/dbi.h"
#include "engine/format/value.h"

namespace vexo::vcl {

namespace {

// Every Paradox field type as the engine describes it: its physical code
// (translate mode off) and its logical type and subtype (the default).
struct FieldTypeCodes {
  uint16_t physical;
  uint16_t logical;
  uint16_t subtype;
  TFieldType type;
};

constexpr FieldTypeCodes kFieldTypes[] = {
    {dbi::fldPDXCHAR, dbi::fldZSTRING, 0, ftString},
    {dbi::fldPDXNUM, dbi::fldFLOAT, 0, ftFloat},
    {dbi::fldPDXMONEY, dbi::fldFLOAT, dbi::fstMONEY, ftCurrency},
    {dbi::fldPDXDATE, dbi::fldDATE, 0, ftDate},
    {dbi::fldPDXSHORT, dbi::fldINT16, 0, ftSmallint},
    {dbi::fldPDXMEMO, dbi::fldBLOB, dbi::fstMEMO, ftMemo},
    {dbi::fldPDXBINARYBLOB, dbi::fldBLOB, dbi::fstBINARY, ftBlob},
    {dbi::fldPDXFMTMEMO, dbi::fldBLOB, dbi::fstFMTMEMO, ftFmtMemo},
    {dbi::fldPDXOLEBLOB, dbi::fldBLOB, dbi::fstOLEOBJ, ftParadoxOle},
    {dbi::fldPDXGRAPHIC, dbi::fldBLOB, dbi::fstGRAPHIC, ftGraphic},
    {dbi::fldPDXLONG, dbi::fldINT32, 0, ftInteger},
    {dbi::fldPDXTIME, dbi::fldTIME, 0, ftTime},
    {dbi::fldPDXDATETIME, dbi::fldTIMESTAMP, 0, ftDateTime},
    {dbi::fldPDXBOOL, dbi::fldBOOL, 0, ftBoolean},
    {dbi::fldPDXAUTOINC, dbi::fldINT32, dbi::fstAUTOINC, ftAutoInc},
    {dbi::fldPDXBYTES, dbi::fldBYTES, 0, ftBytes},
    {dbi::fldPDXBCD, dbi::fldBCD, 0, ftBCD},
};

TFieldType FieldTypeOf(const dbi::FLDDesc& d, bool translated) {
  for (const FieldTypeCodes& c : kFieldTypes) {
    if (translated ? d.iFldType == c.logical && d.iSubType == c.subtype : d.iFldType == c.physical) return c.type;
  }
  return ftUnknown;
}

bool IsBlobType(TFieldType t) {
  return t == ftMemo || t == ftBlob || t == ftFmtMemo || t == ftParadoxOle || t == ftGraphic;
}

// The engine's answers about where a cursor stands. A status that only says
// "not there" becomes false; any other failure is raised.
bool OnRecord(dbi::hDBICur cursor) {
  dbi::DbiResult r = dbi::DbiGetRecord(cursor, dbi::dbiNOLOCK, nullptr, nullptr);
  if (r == dbi::kDbiNoCurrentRecord) return false;
  Check(r);
  return true;
}

bool MoveNext(dbi::hDBICur cursor) {
  dbi::DbiResult r = dbi::DbiGetNextRecord(cursor, dbi::dbiNOLOCK, nullptr, nullptr);
  if (r == dbi::kDbiEof) return false;
  Check(r);
  return true;
}

bool MovePrior(dbi::hDBICur cursor) {
  dbi::DbiResult r = dbi::DbiGetPriorRecord(cursor, dbi::dbiNOLOCK, nullptr, nullptr);
  if (r == dbi::kDbiBof) return false;
  Check(r);
  return true;
}

uint32_t RecordCountOf(dbi::hDBICur cursor) {
  uint32_t count = 0;
  Check(dbi::DbiGetRecordCount(cursor, &count));
  return count;
}

}  // namespace

TDataSet::TDataSet(TComponent* owner) : TComponent(owner) {}

TDataSet::~TDataSet() {
  try {
    CloseCursor();
  } catch (...) {
    // A failed write at close has no one to go to from a destructor.
  }
}

void TDataSet::CheckInactive() const {
  if (Active()) DatabaseError("Cannot perform this operation on an open dataset", this);
}

void TDataSet::CheckActive() const {
  if (!Active()) DatabaseError("Cannot perform this operation on a closed dataset", this);
}

void TDataSet::CheckEditing() const {
  if (state_ != dsEdit && state_ != dsInsert) DatabaseError("Dataset not in edit or insert mode", this);
}

dbi::hDBIDb TDataSet::DBHandle() const { return database_ == nullptr ? nullptr : database_->Handle(); }

std::string TDataSet::NativeToAnsi(const std::string& native) const {
  if (native.empty() || language_driver_ == nullptr) return native;
  std::string out(native.size(), '\0');
  Check(dbi::DbiNativeToAnsi(language_driver_, out.data(), native.data(), static_cast<uint32_t>(native.size()), nullptr));
  return out;
}

std::string TDataSet::AnsiToNative(const std::string& ansi) const {
  if (ansi.empty() || language_driver_ == nullptr) return ansi;
  std::string out(ansi.size(), '\0');
  Check(dbi::DbiAnsiToNative(language_driver_, out.data(), ansi.data(), static_cast<uint32_t>(ansi.size()), nullptr));
  return out;
}

void TDataSet::ReadFieldDefs(dbi::hDBICur cursor) {
  dbi::CURProps props{};
  Check(dbi::DbiGetCursorProps(cursor, &props));
  std::vector<dbi::FLDDesc> descs(props.iFields);
  Check(dbi::DbiGetFieldDescs(cursor, descs.data()));
  // Someone may have turned translation off on the cursor: then the names
  // come as the table stores them and the types are physical.
  bool translated = props.exltMode != dbi::xltNONE;
  void* ld = nullptr;
  if (!translated) Check(dbi::DbiGetLdObj(cursor, &ld));
  field_defs_.Clear();
  for (const dbi::FLDDesc& d : descs) {
    TFieldDef def;
    def.Name = d.szName;
    if (!translated && !def.Name.empty()) {
      Check(dbi::DbiNativeToAnsi(ld, def.Name.data(), d.szName, static_cast<uint32_t>(def.Name.size()), nullptr));
    }
    def.DataType = FieldTypeOf(d, translated);
    def.FieldNo = d.iFldNum;
    if (def.DataType == ftBCD) {
      def.Size = d.iUnits2;
    } else if (def.DataType == ftString || def.DataType == ftBytes || IsBlobType(def.DataType)) {
      def.Size = d.iUnits1;
    }
    field_defs_.Add(def);
  }
}

void TDataSet::SetActive(bool active) {
  if (active == Active()) return;
  if (!active) {
    CloseCursor();
    return;
  }
  TDatabase* db = nullptr;
  dbi::hDBICur handle = CreateHandle(&db);
  try {
    Check(dbi::DbiGetLdObj(handle, &language_driver_));
    ReadFieldDefs(handle);
  } catch (...) {
    language_driver_ = nullptr;
    dbi::DbiCloseCursor(&handle);
    throw;
  }
  handle_ = handle;
  database_ = db;
  fields_.clear();
  for (int i = 0; i < field_defs_.Count(); ++i) {
    TFieldDef* d = field_defs_.Items(i);
    fields_.push_back(std::unique_ptr<TField>(new TField(this, d->Name, d->DataType, d->Size, d->FieldNo)));
  }
  db->datasets_.push_back(this);
  state_ = dsBrowse;
  modified_ = false;
  First();
}

void TDataSet::CloseCursor() {
  if (!Active()) return;
  if (database_ != nullptr) {
    auto& list = database_->datasets_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  fields_.clear();
  dbi::hDBICur handle = handle_;
  handle_ = nullptr;
  database_ = nullptr;
  language_driver_ = nullptr;
  state_ = dsInactive;
  eof_ = bof_ = true;
  // Unposted changes are dropped; posted ones are written now.
  Check(dbi::DbiCloseCursor(&handle));
}

void TDataSet::AfterMove(bool moved) {
  (void)moved;
  modified_ = false;
}

void TDataSet::First() {
  CheckActive();
  CheckBrowseMode();
  Check(dbi::DbiSetToBegin(handle_));
  bool on = MoveNext(handle_);
  bof_ = true;
  eof_ = !on;
}

void TDataSet::Last() {
  CheckActive();
  CheckBrowseMode();
  Check(dbi::DbiSetToEnd(handle_));
  bool on = MovePrior(handle_);
  eof_ = true;
  bof_ = !on;
}

void TDataSet::Next() {
  CheckActive();
  CheckBrowseMode();
  if (eof_) return;
  if (MoveNext(handle_)) {
    bof_ = false;
  } else {
    MovePrior(handle_);  // the last record stays current
    eof_ = true;
  }
}

void TDataSet::Prior() {
  CheckActive();
  CheckBrowseMode();
  if (bof_) return;
  if (MovePrior(handle_)) {
    eof_ = false;
  } else {
    MoveNext(handle_);
    bof_ = true;
  }
}

bool TDataSet::IsEmpty() const {
  CheckActive();
  return state_ != dsInsert && RecordCountOf(handle_) == 0;
}

int TDataSet::RecordCount() const {
  CheckActive();
  return static_cast<int>(RecordCountOf(handle_));
}

void TDataSet::Edit() {
  CheckActive();
  if (state_ == dsEdit || state_ == dsInsert) return;
  if (RecordCountOf(handle_) == 0) {
    Append();
    return;
  }
  if (!OnRecord(handle_)) Resync();
  Check(dbi::DbiBeginEdit(handle_));
  state_ = dsEdit;
  modified_ = false;
}

void TDataSet::Append() {
  CheckActive();
  CheckBrowseMode();
  Check(dbi::DbiBeginInsert(handle_));
  state_ = dsInsert;
  modified_ = false;
  eof_ = bof_ = false;
}

void TDataSet::Post() {
  CheckActive();
  CheckEditing();
  Check(dbi::DbiPostRecord(handle_));
  state_ = dsBrowse;
  modified_ = false;
  eof_ = bof_ = false;
}

void TDataSet::Cancel() {
  CheckActive();
  if (state_ != dsEdit && state_ != dsInsert) return;
  Check(dbi::DbiCancelRecord(handle_));
  state_ = dsBrowse;
  modified_ = false;
  Resync();
}

void TDataSet::Delete() {
  CheckActive();
  if (state_ == dsInsert) {
    Cancel();
    return;
  }
  if (RecordCountOf(handle_) == 0) DatabaseError("Cannot perform this operation on an empty dataset", this);
  Check(dbi::DbiCancelRecord(handle_));
  if (!OnRecord(handle_)) Resync();
  Check(dbi::DbiDeleteRecord(handle_, nullptr));
  Resync();
  state_ = dsBrowse;
  modified_ = false;
}

void TDataSet::Refresh() {
  CheckActive();
  CheckBrowseMode();
  Resync();
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  if (state_ == dsEdit || state_ == dsInsert) {
    if (modified_ || state_ == dsEdit) {
      Post();
    } else {
      Cancel();
    }
  }
}

// Puts the cursor back on a record when it fell off one (after a delete or
// a cancelled insert): the last record, or none on an empty table.
void TDataSet::Resync() {
  if (OnRecord(handle_)) {
    eof_ = bof_ = false;
    return;
  }
  if (RecordCountOf(handle_) == 0) {
    eof_ = bof_ = true;
    return;
  }
  Check(dbi::DbiSetToEnd(handle_));
  MovePrior(handle_);
  eof_ = false;
  bof_ = false;
}

TField* TDataSet::Fields(int index) const {
  if (index < 0 || index >= FieldCount()) DatabaseError("Field index out of range", this);
  return fields_[static_cast<size_t>(index)].get();
}

TField* TDataSet::FindField(std::string_view name) const {
  for (const auto& f : fields_) {
    if (AnsiSameText(f->FieldName(), name)) return f.get();
  }
  return nullptr;
}

TField* TDataSet::FieldByName(std::string_view name) const {
  TField* f = FindField(name);
  if (f == nullptr) DatabaseError("Field '" + std::string(name) + "' not found", this);
  return f;
}

}  // namespace vexo::vcl
