#include "vcl/db.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <exception>
#include <limits>

#include "engine/dbi/dbi.h"
#include "engine/format/status.h"
#include "engine/format/value.h"
#include "platform/dates.h"
#include "platform/system.h"
#include "platform/text.h"

namespace vexo::vcl {

using platform::kMsPerDay;

TDateTime EncodeDate(int year, int month, int day) {
  return platform::JoinTDateTime(platform::DaysFromCivil(year, month, day), 0);
}

TDateTime Date() {
  const platform::LocalTime now = platform::LocalNow();
  return EncodeDate(now.year, now.month, now.day);
}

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

std::string FormatFloat(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

std::string FormatDecimal(double v, int places) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  return buf;
}

}  // namespace

TSession* Session = new TSession(nullptr);

void Check(dbi::DbiResult status) {
  if (status == dbi::DBIERR_NONE) return;
  throw EDBEngineError(static_cast<engine::Status>(status), dbi::DbiLastErrorMessage(status));
}

void DatabaseError(const std::string& message, const TComponent* component) {
  if (component != nullptr && !component->Name().empty()) throw EDatabaseError(component->Name() + ": " + message);
  throw EDatabaseError(message);
}

// ---- TFieldDefs -----------------------------------------------------------------

TFieldDef* TFieldDefs::Items(int index) const {
  if (index < 0 || index >= Count()) {
    DatabaseError("Field definition index " + std::to_string(index) + " out of bounds");
  }
  return items_[static_cast<size_t>(index)].get();
}

void TFieldDefs::Add(const TFieldDef& def) { items_.push_back(std::make_unique<TFieldDef>(def)); }

int TFieldDefs::IndexOf(std::string_view name) const {
  for (int i = 0; i < Count(); ++i) {
    if (AnsiSameText(items_[static_cast<size_t>(i)]->Name, name)) return i;
  }
  return -1;
}

TFieldDef* TFieldDefs::Find(std::string_view name) const {
  int i = IndexOf(name);
  if (i < 0) DatabaseError("Field '" + std::string(name) + "' not found", dataset_);
  return items_[static_cast<size_t>(i)].get();
}

void TFieldDefs::Update() {
  if (dataset_->Active()) {
    dataset_->ReadFieldDefs(dataset_->Handle());
    return;
  }
  TDatabase* db = nullptr;
  dbi::hDBICur cursor = dataset_->CreateHandle(&db);
  try {
    dataset_->ReadFieldDefs(cursor);
  } catch (...) {
    dbi::DbiCloseCursor(&cursor);
    throw;
  }
  Check(dbi::DbiCloseCursor(&cursor));
}

// ---- TField -----------------------------------------------------------------------

engine::Value TField::Value() const {
  dataset_->CheckActive();
  engine::Value value;
  dbi::DbiResult r = dbi::DbiGetFieldValue(dataset_->Handle(), static_cast<uint16_t>(field_no_), &value);
  // Browsing off the records (an empty table) reads every field as blank.
  if (r == dbi::kDbiNoCurrentRecord && dataset_->State() == dsBrowse) return engine::Value::Null();
  Check(r);
  return value;
}

void TField::SetValue(engine::Value value) {
  dataset_->CheckActive();
  dataset_->CheckEditing();
  Check(dbi::DbiPutFieldValue(dataset_->Handle(), static_cast<uint16_t>(field_no_), &value));
  dataset_->modified_ = true;
}

void TField::AccessError(const char* type_name) const {
  DatabaseError("Cannot access field '" + name_ + "' as type " + type_name);
}

bool TField::IsNull() const { return Value().is_null(); }

std::string TField::AsString() const {
  const engine::Value& v = Value();
  switch (v.kind) {
    case engine::Value::Kind::Null: return "";
    case engine::Value::Kind::Int: return std::to_string(v.i);
    case engine::Value::Kind::Double: return FormatFloat(v.d);
    case engine::Value::Kind::Bool: return v.b ? "True" : "False";
    case engine::Value::Kind::Bcd: return v.s;
    case engine::Value::Kind::Bytes:
      return type_ == ftString || type_ == ftMemo || type_ == ftFmtMemo ? dataset_->NativeToAnsi(v.s) : v.s;
    case engine::Value::Kind::Date: {
      int y, m, d;
      platform::CivilFromDays(v.i, &y, &m, &d);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
      return buf;
    }
    case engine::Value::Kind::Time: {
      char buf[32];
      int64_t s = v.i / 1000;
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                    static_cast<int>(s % 60));
      return buf;
    }
    case engine::Value::Kind::Timestamp: {
      double days = std::floor(v.d / kMsPerDay);
      int y, m, d;
      platform::CivilFromDays(static_cast<int64_t>(days), &y, &m, &d);
      int64_t s = static_cast<int64_t>(v.d - days * kMsPerDay) / 1000;
      char buf[48];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, m, d, static_cast<int>(s / 3600),
                    static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
      return buf;
    }
  }
  return "";
}

int32_t TField::AsInteger() const {
  const engine::Value& v = Value();
  switch (v.kind) {
    case engine::Value::Kind::Null: return 0;
    case engine::Value::Kind::Int: return static_cast<int32_t>(v.i);
    case engine::Value::Kind::Double: return static_cast<int32_t>(std::llround(v.d));
    case engine::Value::Kind::Bcd: return static_cast<int32_t>(std::llround(std::strtod(v.s.c_str(), nullptr)));
    case engine::Value::Kind::Bytes:
      if (type_ == ftString) {
        std::string s(platform::Trim(AsString(), platform::kBlankOrTab));
        char* end = nullptr;
        long long n = std::strtoll(s.c_str(), &end, 10);
        if (s.empty() || *end != '\0') throw EConvertError("'" + s + "' is not a valid integer value");
        return static_cast<int32_t>(n);
      }
      break;
    default: break;
  }
  AccessError("Integer");
}

double TField::AsFloat() const {
  const engine::Value& v = Value();
  switch (v.kind) {
    case engine::Value::Kind::Null: return 0;
    case engine::Value::Kind::Int: return static_cast<double>(v.i);
    case engine::Value::Kind::Double: return v.d;
    case engine::Value::Kind::Bcd: return std::strtod(v.s.c_str(), nullptr);
    case engine::Value::Kind::Date:
    case engine::Value::Kind::Time:
    case engine::Value::Kind::Timestamp: return AsDateTime();
    case engine::Value::Kind::Bytes:
      if (type_ == ftString) {
        std::string s(platform::Trim(AsString(), platform::kBlankOrTab));
        char* end = nullptr;
        double d = std::strtod(s.c_str(), &end);
        if (s.empty() || *end != '\0') throw EConvertError("'" + s + "' is not a valid floating point value");
        return d;
      }
      break;
    default: break;
  }
  AccessError("Float");
}

bool TField::AsBoolean() const {
  const engine::Value& v = Value();
  if (v.kind == engine::Value::Kind::Null) return false;
  if (v.kind == engine::Value::Kind::Bool) return v.b;
  if (type_ == ftString) {
    std::string s = AnsiUpperCase(platform::Trim(AsString(), platform::kBlankOrTab));
    return !s.empty() && (s[0] == 'T' || s[0] == 'Y');
  }
  AccessError("Boolean");
}

TDateTime TField::AsDateTime() const {
  const engine::Value& v = Value();
  switch (v.kind) {
    case engine::Value::Kind::Null: return 0;
    case engine::Value::Kind::Date: return platform::JoinTDateTime(v.i, 0);
    case engine::Value::Kind::Time: return static_cast<double>(v.i) / kMsPerDay;
    case engine::Value::Kind::Timestamp: {
      double days = std::floor(v.d / kMsPerDay);
      return platform::JoinTDateTime(static_cast<int64_t>(days), static_cast<int64_t>(v.d - days * kMsPerDay));
    }
    default: break;
  }
  AccessError("DateTime");
}

void TField::SetAsString(const std::string& value) {
  switch (type_) {
    case ftString: {
      std::string native = dataset_->AnsiToNative(value);
      if (native.size() > static_cast<size_t>(size_)) native.resize(static_cast<size_t>(size_));
      SetValue(native.empty() ? engine::Value::Null() : engine::Value::Bytes(native));
      return;
    }
    case ftMemo:
    case ftFmtMemo:
      SetValue(value.empty() ? engine::Value::Null() : engine::Value::Bytes(dataset_->AnsiToNative(value)));
      return;
    case ftSmallint:
    case ftInteger:
    case ftAutoInc: {
      std::string s(platform::Trim(value, platform::kBlankOrTab));
      if (s.empty()) return Clear();
      char* end = nullptr;
      long long n = std::strtoll(s.c_str(), &end, 10);
      if (*end != '\0' || n < INT32_MIN || n > INT32_MAX) throw EConvertError("'" + value + "' is not a valid integer value");
      return SetAsInteger(static_cast<int32_t>(n));
    }
    case ftFloat:
    case ftCurrency:
    case ftBCD: {
      std::string s(platform::Trim(value, platform::kBlankOrTab));
      if (s.empty()) return Clear();
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      if (*end != '\0') throw EConvertError("'" + value + "' is not a valid floating point value");
      return SetAsFloat(d);
    }
    case ftBoolean: {
      std::string s = AnsiUpperCase(platform::Trim(value, platform::kBlankOrTab));
      if (s.empty()) return Clear();
      if (s == "TRUE" || s == "T" || s == "YES" || s == "Y") return SetAsBoolean(true);
      if (s == "FALSE" || s == "F" || s == "NO" || s == "N") return SetAsBoolean(false);
      throw EConvertError("'" + value + "' is not a valid boolean value");
    }
    case ftBytes:
    case ftVarBytes:
    case ftBlob:
    case ftGraphic:
    case ftParadoxOle:
      SetValue(value.empty() ? engine::Value::Null() : engine::Value::Bytes(value));
      return;
    default:
      AccessError("String");
  }
}

void TField::SetAsInteger(int32_t value) {
  switch (type_) {
    // Paradox keeps the lowest value of each width for "no value".
    case ftSmallint:
      if (value < -32767 || value > 32767) {
        DatabaseError(std::to_string(value) + " is not a valid value for field '" + name_ +
                      "'. The allowed range is -32767 to 32767");
      }
      return SetValue(engine::Value::Int(value));
    case ftInteger:
    case ftAutoInc:
      if (value == INT32_MIN) {
        DatabaseError(std::to_string(value) + " is not a valid value for field '" + name_ +
                      "'. The allowed range is -2147483647 to 2147483647");
      }
      return SetValue(engine::Value::Int(value));
    case ftFloat:
    case ftCurrency:
    case ftBCD:
      return SetAsFloat(value);
    case ftString:
      return SetAsString(std::to_string(value));
    default:
      AccessError("Integer");
  }
}

void TField::SetAsFloat(double value) {
  switch (type_) {
    case ftFloat:
    case ftCurrency:
      return SetValue(engine::Value::Double(value));
    case ftBCD:
      if (!std::isfinite(value)) throw EConvertError("Not a valid number for field '" + name_ + "'");
      return SetValue(engine::Value::Bcd(FormatDecimal(value, size_)));
    case ftSmallint:
    case ftInteger:
    case ftAutoInc:
      if (!std::isfinite(value) || std::fabs(value) > 2147483647.0) {
        DatabaseError(FormatFloat(value) + " is not a valid value for field '" + name_ + "'");
      }
      return SetAsInteger(static_cast<int32_t>(std::llround(value)));
    case ftString:
      return SetAsString(FormatFloat(value));
    case ftDate:
    case ftTime:
    case ftDateTime:
      return SetAsDateTime(value);
    default:
      AccessError("Float");
  }
}

void TField::SetAsBoolean(bool value) {
  switch (type_) {
    case ftBoolean:
      return SetValue(engine::Value::Bool(value));
    case ftString:
      return SetAsString(value ? "T" : "F");
    default:
      AccessError("Boolean");
  }
}

void TField::SetAsDateTime(TDateTime value) {
  if (!std::isfinite(value)) throw EConvertError("Not a valid date and time for field '" + name_ + "'");
  int64_t days = 0;
  int64_t ms = 0;
  platform::SplitTDateTime(value, &days, &ms);
  switch (type_) {
    case ftDate:
      if (days < 1) DatabaseError("Date out of range for field '" + name_ + "'");
      return SetValue(engine::Value::DateDays(days));
    case ftTime:
      return SetValue(engine::Value::TimeMs(ms));
    case ftDateTime:
      if (days < 1) DatabaseError("Date out of range for field '" + name_ + "'");
      return SetValue(engine::Value::TimestampMs(static_cast<double>(days) * kMsPerDay + static_cast<double>(ms)));
    default:
      AccessError("DateTime");
  }
}

void TField::Clear() { SetValue(engine::Value::Null()); }

// ---- TDataSet -------------------------------------------------------------------------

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

// ---- TTable -------------------------------------------------------------------------------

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

void TTable::AddIndexes(const std::vector<TIndexToAdd>& indexes) {
  if (!Active()) {
    for (const TIndexToAdd& i : indexes) AddIndex(i.Name, i.Fields, i.Options, i.DescendingFields);
    return;
  }
  FieldDefs()->Update();
  std::vector<dbi::IDXDesc> descs;
  std::exception_ptr refused;
  for (const TIndexToAdd& i : indexes) {
    try {
      descs.push_back(IndexDesc(i.Name, i.Fields, i.Options, i.DescendingFields));
    } catch (...) {
      refused = std::current_exception();  // once those before it are added
      break;
    }
  }
  if (descs.size() > std::numeric_limits<uint16_t>::max()) DatabaseError("Too many indexes to add at once", this);
  Check(dbi::DbiAddIndexes(DBHandle(), Handle(), static_cast<uint16_t>(descs.size()), descs.data()));
  if (refused) std::rethrow_exception(refused);
}


// ---- TDatabase --------------------------------------------------------------------------------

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

// ---- TSession -----------------------------------------------------------------------------------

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
