#include "units/Restructure.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <vector>

#include "platform/coding.h"
#include "vcl/sysutils.h"

namespace vexo::units {

using namespace vexo::vcl;
using platform::EncodeFixed16;
using platform::EncodeFixed32;
using platform::EncodeFixedDouble;

namespace {

struct TypeCode {
  TdBasePxFieldType type;
  uint16_t code;
};

// Searched from the top: by type for SetDescFieldType, by code for
// FieldPxType (the first row of a code wins).
constexpr TypeCode kTypeCodes[] = {
    {pxAlpha, 0x101},        {pxNumber, 0x102},   {pxMoney, 0x103},         {pxShort, 0x105},
    {pxLongInteger, 0x10B},  {pxBCD, 0x111},      {pxDate, 0x104},          {pxTime, 0x10C},
    {pxTimestamp, 0x10D},    {pxMemo, 0x106},     {pxFormattedMemo, 0x108}, {pxGraphic, 0x10A},
    {pxOLE, 0x109},          {pxLogical, 0x10E},  {pxAutoincrement, 0x10F}, {pxBinary, 0x107},
    {pxBytes, 0x110},        {dbCharacter, 0x201}, {dbFloat, 0x206},        {dbNumber, 0x202},
    {dbDate, 0x205},         {dbLogical, 0x204},  {dbMemo, 0x203},          {dbOLE, 0x208},
    {dbBinary, 0x209},       {dbLong, 0x20B},     {dbDateTime, 0x20C},      {dbDouble, 0x20D},
    {dbAutoincrement, 0x20E}, {dbBytes, 0x20A},   {dbLock, 0x207},
};

// The lowest table level that holds a type, by table type; 0: never. The
// engine says it for its Paradox tables (a dBASE type's code is none of its).
int LowestLevel(const std::string& table_type, TdBasePxFieldType t) {
  if (table_type == "PARADOX") return dbi::DbiFieldTypeLevel(EngineFieldType(t));
  if (table_type == "DBASE") {
    switch (t) {
      case dbCharacter: case dbNumber: case dbDate: case dbMemo: case dbLogical:
        return 3;
      case dbFloat:
        return 4;
      case dbOLE: case dbBinary:
        return 5;
      case dbLong: case dbDateTime: case dbDouble: case dbAutoincrement: case dbBytes: case dbLock:
        return 7;
      default:
        return 0;
    }
  }
  return 0;
}

// The description's arrays live in the engine's own layouts, zero-filled
// when they grow, so they can be handed over as they are.
template <class T>
T* AllocZero(int32_t count) {
  if (count <= 0) return nullptr;
  void* p = std::calloc(static_cast<size_t>(count), sizeof(T));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<T*>(p);
}

// Room for one more entry, zero-filled; the count is the caller's to raise.
template <class T>
void GrowByOne(T*& items, int32_t count) {
  void* p = std::realloc(items, (static_cast<size_t>(count) + 1) * sizeof(T));
  if (p == nullptr) throw std::bad_alloc();
  items = static_cast<T*>(p);
  std::memset(static_cast<void*>(items + count), 0, sizeof(T));
}

template <class Rec>
void FreeList(TDescList<Rec>& list) {
  std::free(list.Items);
  std::free(list.Ops);
  list.Items = nullptr;
  list.Ops = nullptr;
}

template <class Rec>
void AllocList(TDescList<Rec>& list, int32_t count) {
  FreeList(list);
  list.Count = count;
  list.Items = AllocZero<Rec>(count);
  list.Ops = AllocZero<dbi::CROpType>(count);  // all crNOOP
}

template <class Rec>
void Append(TDescList<Rec>& list, const Rec& rec, dbi::CROpType op) {
  GrowByOne(list.Items, list.Count);
  GrowByOne(list.Ops, list.Count);
  list.Items[list.Count] = rec;
  list.Ops[list.Count] = op;
  ++list.Count;
}

// The text of a zero-terminated field of `size` bytes.
std::string FieldText(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

// Copies text into a zero-terminated field; the caller has checked its length.
void PutText(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

void CheckLength(const std::string& text, size_t limit, const std::string& what) {
  if (text.size() > limit) {
    DatabaseError(what + " \"" + text + "\" is too long: at most " + std::to_string(limit) + " characters");
  }
}

bool IsEmptyValCheck(const dbi::VCHKDesc& v) {
  return v.bRequired == 0 && v.bHasMinVal == 0 && v.bHasMaxVal == 0 && v.bHasDefVal == 0 && v.szPict[0] == '\0' &&
         v.szLkupTblName[0] == '\0' && v.elkupType == dbi::lkupNONE;
}

// Restores a dataset's open state when the scope ends, however it ends.
class OpenStateGuard {
 public:
  explicit OpenStateGuard(TDataSet* dataset) : dataset_(dataset), was_open_(dataset->Active()) {}
  ~OpenStateGuard() {
    if (was_open_) return;
    try {
      dataset_->Close();
    } catch (...) {
      // A table only read has nothing to write at close.
    }
  }
  OpenStateGuard(const OpenStateGuard&) = delete;
  OpenStateGuard& operator=(const OpenStateGuard&) = delete;

 private:
  TDataSet* dataset_;
  bool was_open_;
};

void OpenOrFail(TDataSet* dataset, const char* message) {
  try {
    dataset->Open();
  } catch (const std::exception&) {
    DatabaseError(message);
  }
}

}  // namespace

uint16_t EngineFieldType(TdBasePxFieldType type) {
  for (const TypeCode& c : kTypeCodes) {
    if (c.type == type) return c.code;
  }
  return 0;
}

TdBasePxFieldType PxFieldTypeOf(uint16_t code) {
  for (const TypeCode& c : kTypeCodes) {
    if (c.code == code) return c.type;
  }
  return pxUnknown;
}

// ---- Descriptors ------------------------------------------------------------------

void TFieldDesc::Assign(const TPersistent* source) {
  const auto* other = dynamic_cast<const TFieldDesc*>(source);
  if (other == nullptr) return TPersistent::Assign(source);
  name_ = other->name_;
  field_type_ = other->field_type_;
  length_ = other->length_;
  precision_ = other->precision_;
}

void TValCheckDesc::Assign(const TPersistent* source) {
  const auto* other = dynamic_cast<const TValCheckDesc*>(source);
  if (other == nullptr) return TPersistent::Assign(source);
  required_ = other->required_;
  minimum_ = other->minimum_;
  maximum_ = other->maximum_;
  default_ = other->default_;
  picture_ = other->picture_;
  lookup_database_ = other->lookup_database_;
  lookup_table_ = other->lookup_table_;
  lookup_type_ = other->lookup_type_;
  lookup_access_ = other->lookup_access_;
}

TRefIntDesc::TRefIntDesc() : master_(std::make_unique<TTable>(nullptr)) {}

TRefIntDesc::~TRefIntDesc() = default;

void TRefIntDesc::Assign(const TPersistent* source) {
  const auto* other = dynamic_cast<const TRefIntDesc*>(source);
  if (other == nullptr) return TPersistent::Assign(source);
  if (other == this) return;
  master_database_ = other->master_database_;
  SetMasterTableName(other->master_table_name_);
  modify_ = other->modify_;
  delete_ = other->delete_;
}

void TRefIntDesc::SetMasterTableName(const std::string& name) {
  master_->SetTableName(name);
  master_table_name_ = name;
}

void TRefIntDesc::SetMasterDatabase(const std::string& name) {
  master_->SetDatabaseName(name);
  master_database_ = name;
}

// ---- TRestructure: the component -----------------------------------------------------

TRestructure::TRestructure(TComponent* owner)
    : TComponent(owner),
      field_(std::make_unique<TFieldDesc>()),
      val_check_(std::make_unique<TValCheckDesc>()),
      ref_int_(std::make_unique<TRefIntDesc>()) {
  table_ = new TTable(this);
}

TRestructure::~TRestructure() {
  FreeDescription();
  delete table_;
  table_ = nullptr;
}

void TRestructure::SetField(const TFieldDesc* value) {
  if (value != nullptr) field_->Assign(value);
}

void TRestructure::SetValCheck(const TValCheckDesc* value) {
  if (value != nullptr) val_check_->Assign(value);
}

void TRestructure::SetRefInt(const TRefIntDesc* value) {
  if (value != nullptr) ref_int_->Assign(value);
}

void TRestructure::SetDatabaseName(const std::string& name) {
  table_->SetDatabaseName(name);
  database_name_ = name;
  ref_int_->SetMasterDatabase(name);
}

void TRestructure::SetTableName(const std::string& name) {
  table_->SetTableName(name);
  table_name_ = name;
  FreeDescription();
  LoadDescription();
}

void TRestructure::SetPrimaryIndexFieldCount(uint16_t count) {
  // An index descriptor holds 16 key fields.
  if (count > dbi::DBIMAXFLDSINKEY) {
    DatabaseError("A primary index of " + std::to_string(count) + " fields is too long: at most " +
                  std::to_string(dbi::DBIMAXFLDSINKEY) + " fields");
  }
  primary_index_field_count_ = count;
}

// ---- Loading -------------------------------------------------------------------------

void TRestructure::FreeDescription() {
  // The counts go with the arrays: a stale count over a null array would
  // let a later apply walk memory that is gone.
  FreeList(fields_);
  FreeList(val_checks_);
  FreeList(ref_ints_);
  FreeList(indexes_);
  FreeList(passwords_);
  fields_.Count = val_checks_.Count = ref_ints_.Count = indexes_.Count = passwords_.Count = 0;
}

void TRestructure::LoadDescription() {
  FreeDescription();
  const bool was_open = table_->Active();
  OpenOrFail(table_, "Table could not be opened");
  dbi::hDBICur cursor = table_->Handle();
  // Physical field types and native texts from here on.
  Check(dbi::DbiSetProp(cursor, dbi::curXLTMODE, dbi::xltNONE));
  dbi::CURProps props{};
  Check(dbi::DbiGetCursorProps(cursor, &props));
  table_type_ = FieldText(props.szTableType, sizeof props.szTableType);
  table_level_ = props.iTblLevel;
  protected_ = props.bProtected != 0;

  AllocList(fields_, props.iFields);
  AllocList(val_checks_, props.iValChecks);
  AllocList(ref_ints_, props.iRefIntChecks);
  AllocList(indexes_, props.iIndexes);
  AllocList(passwords_, props.iPasswords);

  if (fields_.Count > 0) Check(dbi::DbiGetFieldDescs(cursor, fields_.Items));
  for (int32_t i = 0; i < fields_.Count; ++i) {
    ConvertInPlace(fields_.Items[i].szName, sizeof fields_.Items[i].szName, true);
    fields_.Items[i].iFldNum = static_cast<uint16_t>(i + 1);
  }
  for (int32_t i = 0; i < val_checks_.Count; ++i) {
    dbi::VCHKDesc& v = val_checks_.Items[i];
    Check(dbi::DbiGetVchkDesc(cursor, static_cast<uint16_t>(i + 1), &v));
    ConvertInPlace(v.szPict, sizeof v.szPict, true);
  }
  for (int32_t i = 0; i < ref_ints_.Count; ++i) {
    dbi::RINTDesc& r = ref_ints_.Items[i];
    Check(dbi::DbiGetRintDesc(cursor, static_cast<uint16_t>(i + 1), &r));
    ConvertInPlace(r.szRintName, sizeof r.szRintName, true);
  }

  dbi::hDBICur list = nullptr;
  Check(dbi::DbiOpenSecurityList(table_->DBHandle(), table_->TableName().c_str(), nullptr, &list));
  try {
    Check(dbi::DbiSetToBegin(list));
    dbi::SECDesc entry{};
    // The first result that is not 0 ends the list.
    for (int32_t n = 0; n < passwords_.Count &&
                        dbi::DbiGetNextRecord(list, dbi::dbiNOLOCK, &entry, nullptr) == dbi::DBIERR_NONE;
         ++n) {
      passwords_.Items[n] = entry;
      ConvertInPlace(passwords_.Items[n].szPassword, sizeof entry.szPassword, true);
    }
  } catch (...) {
    dbi::DbiCloseCursor(&list);
    throw;
  }
  dbi::DbiCloseCursor(&list);

  primary_index_field_count_ = 0;
  has_primary_index_ = false;
  for (int32_t i = 0; i < indexes_.Count; ++i) {
    dbi::IDXDesc& x = indexes_.Items[i];
    Check(dbi::DbiGetIndexDesc(cursor, static_cast<uint16_t>(i + 1), &x));
    if (x.bPrimary != 0) {
      primary_index_field_count_ = x.iFldsInKey;
      has_primary_index_ = true;
    }
    ConvertInPlace(x.szName, sizeof x.szName, true);
    ConvertInPlace(x.szTagName, sizeof x.szTagName, true);
    ConvertInPlace(x.szKeyExp, sizeof x.szKeyExp, true);
    ConvertInPlace(x.szKeyCond, sizeof x.szKeyCond, true);
  }
  if (!was_open) table_->Close();
}

std::string TRestructure::NativeToAnsiText(const std::string& Text) {
  if (Text.empty()) return Text;
  void* ld = nullptr;
  Check(dbi::DbiGetLdObj(table_->Handle(), &ld));
  std::string out(Text.size(), '\0');
  dbi::BOOL16 loss = 0;
  Check(dbi::DbiNativeToAnsi(ld, out.data(), Text.data(), static_cast<uint32_t>(Text.size()), &loss));
  return out;
}

std::string TRestructure::AnsiToNativeText(const std::string& Text) {
  if (Text.empty()) return Text;
  void* ld = nullptr;
  Check(dbi::DbiGetLdObj(table_->Handle(), &ld));
  std::string out(Text.size(), '\0');
  dbi::BOOL16 loss = 0;
  Check(dbi::DbiAnsiToNative(ld, out.data(), Text.data(), static_cast<uint32_t>(Text.size()), &loss));
  return out;
}

void TRestructure::ConvertInPlace(char* field, size_t size, bool to_ansi) {
  const std::string text = FieldText(field, size);
  if (text.empty()) return;
  PutText(field, size, to_ansi ? NativeToAnsiText(text) : AnsiToNativeText(text));
}

// ---- Queries -------------------------------------------------------------------------

int32_t TRestructure::FieldIndex(const std::string& Name) {
  if (!Loaded()) return 0;
  for (int32_t i = 0; i < fields_.Count; ++i) {
    if (AnsiSameText(FieldText(fields_.Items[i].szName, sizeof fields_.Items[i].szName), Name)) return i + 1;
  }
  return 0;
}

TdBasePxFieldType TRestructure::FieldPxType(const std::string& Name) const {
  if (!Loaded()) return pxUnknown;
  for (int32_t i = 0; i < fields_.Count; ++i) {
    if (FieldText(fields_.Items[i].szName, sizeof fields_.Items[i].szName) == Name) {
      return PxFieldTypeOf(fields_.Items[i].iFldType);
    }
  }
  return pxUnknown;
}

uint16_t TRestructure::FieldScale(const std::string& Name) const {
  if (!Loaded()) return 0;
  for (int32_t i = 0; i < fields_.Count; ++i) {
    if (FieldText(fields_.Items[i].szName, sizeof fields_.Items[i].szName) == Name) {
      return static_cast<uint16_t>(fields_.Items[i].iUnits2);
    }
  }
  return 0;
}

// ---- Field operations ------------------------------------------------------------------

void TRestructure::SetDescFieldType(dbi::FLDDesc& Desc, TdBasePxFieldType FieldType) {
  Desc.iSubType = 0;
  Desc.iFldType = EngineFieldType(FieldType);
}

bool TRestructure::IsFieldAppropriate() {
  const int lowest = LowestLevel(table_type_, field_->FieldType());
  return lowest > 0 && table_level_ >= lowest;
}

// Whether a field operation that fills a field from Field may go on: a
// description is loaded and its table can hold the type. When the type
// does not suit, the event is told and nothing else happens.
bool TRestructure::CheckFieldOperation() {
  if (!Loaded()) return false;
  if (IsFieldAppropriate()) return true;
  if (OnFieldInappropriate) OnFieldInappropriate(this, field_.get());
  return false;
}

void TRestructure::CheckFieldName() const { CheckLength(field_->Name(), dbi::DbiMaxFieldNameLen(), "Field name"); }

dbi::FLDDesc TRestructure::NewFieldDesc() {
  dbi::FLDDesc d{};
  d.iFldNum = 0;
  PutText(d.szName, sizeof d.szName, field_->Name());
  if (field_->FieldType() == pxBCD) {
    d.iUnits1 = 0;
    d.iUnits2 = static_cast<int16_t>(field_->Length());
  } else {
    d.iUnits1 = static_cast<int16_t>(field_->Length());
    d.iUnits2 = static_cast<int16_t>(field_->Precision());
  }
  SetDescFieldType(d, field_->FieldType());
  return d;
}

void TRestructure::RenumberValChecks(const std::function<uint16_t(uint16_t)>& renumber) {
  for (int32_t i = 0; i < val_checks_.Count; ++i) {
    val_checks_.Items[i].iFldNum = renumber(val_checks_.Items[i].iFldNum);
  }
}

void TRestructure::AddField(bool WithValCheck) {
  if (!CheckFieldOperation()) return;
  CheckFieldName();
  Append(fields_, NewFieldDesc(), dbi::crADD);
  if (WithValCheck) AddValCheck(field_->Name());
}

void TRestructure::InsertField(int32_t Pos, bool WithValCheck) {
  if (!CheckFieldOperation()) return;
  if (Pos < 1 || Pos > fields_.Count + 1) DatabaseError("Field index not in range");
  CheckFieldName();
  const dbi::FLDDesc desc = NewFieldDesc();
  GrowByOne(fields_.Items, fields_.Count);
  GrowByOne(fields_.Ops, fields_.Count);
  const size_t at = static_cast<size_t>(Pos - 1);
  const size_t tail = static_cast<size_t>(fields_.Count) - at;
  std::memmove(static_cast<void*>(fields_.Items + at + 1), fields_.Items + at, tail * sizeof(dbi::FLDDesc));
  std::memmove(fields_.Ops + at + 1, fields_.Ops + at, tail * sizeof(dbi::CROpType));
  fields_.Items[at] = desc;
  fields_.Ops[at] = dbi::crADD;
  ++fields_.Count;
  RenumberValChecks([Pos](uint16_t n) { return n >= Pos ? static_cast<uint16_t>(n + 1) : n; });
  if (WithValCheck) AddValCheck(field_->Name());
}

void TRestructure::MoveField(int32_t OldPos, int32_t NewPos) {
  if (!Loaded() || OldPos == NewPos) return;
  if (OldPos < 1 || OldPos > fields_.Count) DatabaseError("Field index not in range: OldPos");
  if (NewPos < 1 || NewPos > fields_.Count) DatabaseError("Field index not in range: NewPos");
  const size_t from = static_cast<size_t>(OldPos - 1), to = static_cast<size_t>(NewPos - 1);
  if (from < to) {
    std::rotate(fields_.Items + from, fields_.Items + from + 1, fields_.Items + to + 1);
    std::rotate(fields_.Ops + from, fields_.Ops + from + 1, fields_.Ops + to + 1);
  } else {
    std::rotate(fields_.Items + to, fields_.Items + from, fields_.Items + from + 1);
    std::rotate(fields_.Ops + to, fields_.Ops + from, fields_.Ops + from + 1);
  }
  RenumberValChecks([OldPos, NewPos](uint16_t n) -> uint16_t {
    if (n == OldPos) return static_cast<uint16_t>(NewPos);
    if (OldPos < NewPos && n > OldPos && n <= NewPos) return static_cast<uint16_t>(n - 1);
    if (OldPos > NewPos && n >= NewPos && n < OldPos) return static_cast<uint16_t>(n + 1);
    return n;
  });
}

void TRestructure::DeleteField(int32_t Pos) {
  if (!Loaded()) return;
  if (Pos < 1 || Pos > fields_.Count) DatabaseError("Field index not in range");
  const size_t at = static_cast<size_t>(Pos - 1);
  const size_t tail = static_cast<size_t>(fields_.Count) - at - 1;
  std::memmove(static_cast<void*>(fields_.Items + at), fields_.Items + at + 1, tail * sizeof(dbi::FLDDesc));
  std::memmove(fields_.Ops + at, fields_.Ops + at + 1, tail * sizeof(dbi::CROpType));
  --fields_.Count;
  if (fields_.Count == 0) {
    FreeList(fields_);
  } else {
    // Shrinking cannot fail in a way that matters: the old block stays valid.
    if (void* p = std::realloc(fields_.Items, static_cast<size_t>(fields_.Count) * sizeof(dbi::FLDDesc))) {
      fields_.Items = static_cast<dbi::FLDDesc*>(p);
    }
    if (void* p = std::realloc(fields_.Ops, static_cast<size_t>(fields_.Count) * sizeof(dbi::CROpType))) {
      fields_.Ops = static_cast<dbi::CROpType*>(p);
    }
  }
  RenumberValChecks([Pos](uint16_t n) -> uint16_t {
    if (n == Pos) return 0;
    return n > Pos ? static_cast<uint16_t>(n - 1) : n;
  });
}

void TRestructure::ModifyField(int32_t Pos, bool WithValCheck) {
  if (!CheckFieldOperation()) return;
  if (Pos < 1 || Pos > fields_.Count) DatabaseError("Field index not in range");
  CheckFieldName();
  const dbi::FLDDesc desc = NewFieldDesc();
  dbi::FLDDesc& f = fields_.Items[Pos - 1];
  // A field added in this description stays an addition.
  if (fields_.Ops[Pos - 1] != dbi::crADD) fields_.Ops[Pos - 1] = dbi::crMODIFY;
  std::memcpy(f.szName, desc.szName, sizeof f.szName);
  f.iUnits1 = desc.iUnits1;
  f.iUnits2 = desc.iUnits2;
  f.iFldType = desc.iFldType;
  f.iSubType = desc.iSubType;
  if (WithValCheck) ModifyValCheck(field_->Name());
}

// ---- Validity checks ----------------------------------------------------------------------

uint16_t TRestructure::EncodeValCheckValue(const std::string& Text, TdBasePxFieldType FieldType, dbi::DBIVCHK& Buffer,
                                           uint16_t Scale) {
  std::memset(Buffer, 0, sizeof Buffer);
  const std::string word = AnsiUpperCase(Trim(Text));
  switch (FieldType) {
    case pxAlpha:
      if (Text.size() > sizeof Buffer) {
        DatabaseError("Validity check value is too long: at most " + std::to_string(sizeof Buffer) + " bytes");
      }
      std::memcpy(Buffer, Text.data(), Text.size());
      return 1;
    case pxNumber:
    case pxMoney:
      EncodeFixedDouble(Buffer, StrToFloat(Text));
      return 1;
    case pxShort: {
      const int32_t v = StrToInt(Text);
      // Cut to 16 bits it would silently become another number.
      if (v < INT16_MIN || v > INT16_MAX) throw EConvertError("'" + Text + "' is not a valid short integer value");
      EncodeFixed16(Buffer, static_cast<uint16_t>(v));
      return 1;
    }
    case pxLongInteger:
    case pxAutoincrement:
      EncodeFixed32(Buffer, static_cast<uint32_t>(StrToInt(Text)));
      return 1;
    case pxBCD: {
      const double v = StrToFloat(Text);
      dbi::FMTBcd bcd{};
      Check(dbi::DbiBcdFromFloat(&v, 32, Scale, &bcd));
      std::memcpy(Buffer, &bcd, sizeof bcd);
      return 1;
    }
    case pxDate: {
      if (word == "TODAY") return 2;
      uint16_t year = 0, month = 0, day = 0;
      DecodeDate(StrToDate(Text), &year, &month, &day);
      dbi::DBIDATE date = 0;
      Check(dbi::DbiDateEncode(month, day, static_cast<int16_t>(year), &date));
      EncodeFixed32(Buffer, static_cast<uint32_t>(date));
      return 1;
    }
    case pxTime: {
      if (word == "NOW") return 3;
      uint16_t hour = 0, minute = 0, second = 0, ms = 0;
      DecodeTime(StrToTime(Text), &hour, &minute, &second, &ms);
      dbi::TIME time = 0;
      Check(dbi::DbiTimeEncode(hour, minute, static_cast<uint16_t>(second * 1000 + ms), &time));
      EncodeFixed32(Buffer, time);
      return 1;
    }
    case pxTimestamp: {
      if (word == "NOW") return 3;
      const TDateTime value = StrToDateTime(Text);
      uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
      DecodeDate(value, &year, &month, &day);
      DecodeTime(value, &hour, &minute, &second, &ms);
      dbi::DBIDATE date = 0;
      dbi::TIME time = 0;
      dbi::TIMESTAMP stamp = 0;
      Check(dbi::DbiDateEncode(month, day, static_cast<int16_t>(year), &date));
      Check(dbi::DbiTimeEncode(hour, minute, static_cast<uint16_t>(second * 1000 + ms), &time));
      Check(dbi::DbiTimeStampEncode(date, time, &stamp));
      EncodeFixedDouble(Buffer, stamp);
      return 1;
    }
    case pxLogical: {
      const std::string upper = AnsiUpperCase(Text);
      if (upper == "TRUE") {
        EncodeFixed32(Buffer, 1);
        return 1;
      }
      if (upper == "FALSE") return 1;  // 32-bit 0
      return 0;
    }
    default:
      return 0;
  }
}

bool TRestructure::ValCheckApplies(const std::string& FieldName) {
  const TValCheckDesc& v = *val_check_;
  bool content = false;
  switch (FieldPxType(FieldName)) {
    case pxAlpha: case pxNumber: case pxMoney: case pxShort: case pxLongInteger: case pxBCD: case pxDate:
    case pxTime: case pxTimestamp:
      content = !v.MaximumValue().empty() || !v.MinimumValue().empty() || !v.DefaultValue().empty() ||
                !v.Picture().empty();
      break;
    case pxLogical:
      content = !v.DefaultValue().empty();
      break;
    case pxAutoincrement:
      content = !v.MinimumValue().empty();
      break;
    default:
      break;
  }
  content = content || v.Required() || (!v.LookupDatabaseName().empty() && !v.LookupTableName().empty());
  return content && table_type_ == "PARADOX";
}

bool TRestructure::HasValCheck(const std::string& FieldName) { return ValCheckIndex(FieldName) > 0; }

int32_t TRestructure::ValCheckIndex(const std::string& FieldName) {
  const int32_t pos = FieldIndex(FieldName);
  if (pos == 0) return 0;
  for (int32_t i = 0; i < val_checks_.Count; ++i) {
    if (val_checks_.Items[i].iFldNum == pos) return i + 1;
  }
  return 0;
}

// A validity check as ValCheck describes it, for the field of that name. It
// is built whole before it replaces anything, so a value that does not
// convert leaves the list as it was.
dbi::VCHKDesc TRestructure::FilledValCheck(const std::string& FieldName) {
  const TValCheckDesc& v = *val_check_;
  const int32_t pos = FieldIndex(FieldName);
  const TdBasePxFieldType type = FieldPxType(FieldName);
  const uint16_t scale = FieldScale(FieldName);
  CheckLength(v.Picture(), dbi::DBIMAXPICTLEN, "Picture");
  dbi::VCHKDesc d{};
  d.iFldNum = static_cast<uint16_t>(pos);
  d.bRequired = v.Required() ? dbi::kTrue16 : dbi::kFalse16;
  if (!v.MinimumValue().empty() && type != pxLogical) {
    d.bHasMinVal = EncodeValCheckValue(v.MinimumValue(), type, d.aMinVal, scale);
  }
  if (!v.MaximumValue().empty() && type != pxLogical && type != pxAutoincrement) {
    d.bHasMaxVal = EncodeValCheckValue(v.MaximumValue(), type, d.aMaxVal, scale);
  }
  if (!v.DefaultValue().empty() && type != pxAutoincrement) {
    d.bHasDefVal = EncodeValCheckValue(v.DefaultValue(), type, d.aDefVal, scale);
  }
  PutText(d.szPict, sizeof d.szPict, v.Picture());
  if (!v.LookupTableName().empty()) {
    const bool all = v.LookupType() == ltAllCorresponding;
    if (v.LookupAccess() == laFillNoHelp) {
      d.elkupType = all ? dbi::lkupALLCORRESP : dbi::lkupPRIVATE;
    } else {
      d.elkupType = all ? dbi::lkupALLCORRESPHELP : dbi::lkupHELP;
    }
    TDatabase* database = Session->OpenDatabase(v.LookupDatabaseName());
    database->Open();
    std::string path = database->Directory();
    Session->CloseDatabase(database);
    if (path.empty() || path.back() != '\\') path += '\\';
    path += v.LookupTableName();
    CheckLength(path, dbi::DBIMAXPATHLEN, "Lookup table path");
    PutText(d.szLkupTblName, sizeof d.szLkupTblName, path);
  }
  return d;
}

void TRestructure::AddValCheck(const std::string& FieldName) {
  if (FieldIndex(FieldName) == 0) return;
  if (HasValCheck(FieldName)) {
    ModifyValCheck(FieldName);
    return;
  }
  if (!ValCheckApplies(FieldName)) return;
  Append(val_checks_, FilledValCheck(FieldName), dbi::crADD);
}

void TRestructure::ModifyValCheck(const std::string& FieldName) {
  const bool has = HasValCheck(FieldName);
  const bool applies = ValCheckApplies(FieldName);
  if (!has && applies) {
    AddValCheck(FieldName);
  } else if (has && !applies) {
    DeleteValCheck(FieldName);
  } else if (has && applies) {
    const int32_t i = ValCheckIndex(FieldName) - 1;
    val_checks_.Items[i] = FilledValCheck(FieldName);
    if (val_checks_.Ops[i] != dbi::crADD) val_checks_.Ops[i] = dbi::crMODIFY;
  }
}

void TRestructure::DeleteValCheck(const std::string& FieldName) {
  if (val_checks_.Count == 0 || !HasValCheck(FieldName)) return;
  const int32_t i = ValCheckIndex(FieldName) - 1;
  val_checks_.Items[i] = dbi::VCHKDesc{};
  val_checks_.Items[i].iFldNum = static_cast<uint16_t>(FieldIndex(FieldName));
  // Handed over empty, even when it was added since the load: the engine
  // then has nothing of it to keep.
  val_checks_.Ops[i] = dbi::crMODIFY;
}

// ---- Referential integrity ------------------------------------------------------------------

void TRestructure::AddRefInt(const std::string& RefIntName, const std::string& IndexName) {
  CheckLength(RefIntName, dbi::DBIMAXNAMELEN, "Referential integrity name");
  CheckLength(ref_int_->MasterTableName(), dbi::DBIMAXTBLNAMELEN, "Master table name");
  dbi::IDXDesc master{};
  {
    TTable* table = ref_int_->MasterTable();
    OpenStateGuard restore(table);
    OpenOrFail(table, "Table could not be opened");
    Check(dbi::DbiGetIndexDesc(table->Handle(), 0, &master));
  }
  if (master.bPrimary == 0) DatabaseError("Master table does not have a primary index!");

  dbi::RINTDesc r{};
  PutText(r.szRintName, sizeof r.szRintName, RefIntName);
  r.eType = dbi::rintDEPENDENT;
  PutText(r.szTblName, sizeof r.szTblName, ref_int_->MasterTableName());
  r.eModOp = ref_int_->ModifyOperation() == urCascade ? dbi::rintCASCADE : dbi::rintRESTRICT;
  r.eDelOp = ref_int_->DeleteOperation() == urCascade ? dbi::rintCASCADE : dbi::rintRESTRICT;

  dbi::IDXDesc referencing{};
  {
    OpenStateGuard restore(table_);
    OpenOrFail(table_, "Table could not be opened");
    dbi::CURProps props{};
    Check(dbi::DbiGetCursorProps(table_->Handle(), &props));
    std::vector<dbi::IDXDesc> indexes(props.iIndexes);
    if (!indexes.empty()) Check(dbi::DbiGetIndexDescs(table_->Handle(), indexes.data()));
    // A cursor whose translation a load turned off gives the names native.
    const bool native = props.exltMode == dbi::xltNONE;
    bool found = false;
    for (const dbi::IDXDesc& x : indexes) {
      std::string name = FieldText(x.szName, sizeof x.szName);
      if (native) name = NativeToAnsiText(name);
      if (AnsiSameText(name, IndexName)) {
        referencing = x;
        found = true;
        break;
      }
    }
    // Without the index there is nothing to say which fields reference the
    // master.
    if (!found) DatabaseError("Index \"" + IndexName + "\" not found in table " + table_name_);
  }
  r.iFldCount = master.iFldsInKey;
  std::memcpy(r.aiThisTabFld, referencing.aiKeyFld, sizeof r.aiThisTabFld);
  std::memcpy(r.aiOthTabFld, master.aiKeyFld, sizeof r.aiOthTabFld);
  Append(ref_ints_, r, dbi::crADD);
}

void TRestructure::DeleteRefInt(const std::string& RefIntName) {
  const int32_t r = RefIntIndex(RefIntName);
  if (r < 1) DatabaseError("Referential integrity not found!");
  ref_ints_.Ops[r - 1] = dbi::crDROP;
}

int32_t TRestructure::RefIntIndex(const std::string& RefIntName) const {
  for (int32_t i = 0; i < ref_ints_.Count; ++i) {
    if (AnsiSameText(FieldText(ref_ints_.Items[i].szRintName, sizeof ref_ints_.Items[i].szRintName), RefIntName)) {
      return i + 1;
    }
  }
  return 0;
}

// ---- Applying --------------------------------------------------------------------------------

void TRestructure::PreparePrimaryIndex() {
  const uint16_t n = primary_index_field_count_;
  bool listed = false;
  for (int32_t i = 0; i < indexes_.Count; ++i) listed = listed || indexes_.Items[i].bPrimary != 0;
  // An entry appended by an apply that then failed is not appended twice.
  if (!has_primary_index_ && n > 0 && !listed) {
    dbi::IDXDesc x{};
    x.iIndexId = 0;
    x.bPrimary = dbi::kTrue16;
    x.bUnique = dbi::kTrue16;
    x.bDescending = dbi::kFalse16;
    x.bMaintained = dbi::kTrue16;
    x.bSubset = dbi::kFalse16;
    x.bExpIdx = dbi::kFalse16;
    x.bCaseInsensitive = dbi::kFalse16;
    Append(indexes_, x, dbi::crNOOP);
  }
  for (int32_t i = 0; i < indexes_.Count; ++i) {
    dbi::IDXDesc& x = indexes_.Items[i];
    if (x.bPrimary == 0) continue;
    const uint16_t m = x.iFldsInKey;
    x.iFldsInKey = n;
    // The key is always the table's first N fields.
    for (uint16_t k = 1; k <= std::max(m, n) && k <= dbi::DBIMAXFLDSINKEY; ++k) dbi::SetItem(x, &dbi::IDXDesc::aiKeyFld, k - 1, k);
    if (n == 0) {
      indexes_.Ops[i] = dbi::crDROP;
    } else if (!has_primary_index_) {
      indexes_.Ops[i] = dbi::crADD;
    } else {
      indexes_.Ops[i] = dbi::crMODIFY;
    }
  }
}

void TRestructure::DoRestructure() {
  // Checks that come back empty are dropped by one more call; a table whose
  // empty checks survive that would otherwise be rebuilt for ever.
  int32_t previous_empty = INT32_MAX;
  for (;;) {
    ApplyDescription();
    int32_t empty = 0;
    for (int32_t i = 0; i < val_checks_.Count; ++i) {
      if (IsEmptyValCheck(val_checks_.Items[i])) {
        val_checks_.Ops[i] = dbi::crDROP;
        ++empty;
      }
    }
    if (empty == 0) return;
    if (empty >= previous_empty) {
      DatabaseError("Empty validity checks of table " + table_name_ + " could not be dropped");
    }
    previous_empty = empty;
  }
}

void TRestructure::ApplyDescription() {
  if (table_ == nullptr) return;
  CheckLength(table_->TableName(), dbi::DBIMAXTBLNAMELEN, "Table name");
  const bool was_open = table_->Active();
  table_->Close();
  table_->SetExclusive(true);
  OpenOrFail(table_, "Table could not be opened for exclusive access");

  dbi::CRTblDesc desc;
  std::memset(&desc, 0, sizeof desc);
  dbi::hDBIObj database = nullptr;
  Check(dbi::DbiGetObjFromObj(table_->Handle(), dbi::objDATABASE, &database));
  PutText(desc.szTblName, sizeof desc.szTblName, table_->TableName());

  // Checks in field order, each with its code.
  {
    std::vector<int32_t> order(static_cast<size_t>(val_checks_.Count));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [this](int32_t a, int32_t b) {
      return val_checks_.Items[a].iFldNum < val_checks_.Items[b].iFldNum;
    });
    std::vector<dbi::VCHKDesc> items;
    std::vector<dbi::CROpType> ops;
    for (int32_t i : order) {
      items.push_back(val_checks_.Items[i]);
      ops.push_back(val_checks_.Ops[i]);
    }
    std::copy(items.begin(), items.end(), val_checks_.Items);
    std::copy(ops.begin(), ops.end(), val_checks_.Ops);
  }
  PreparePrimaryIndex();

  // The engine gets native texts in copies: a description whose apply fails
  // stays in ANSI and can be applied again.
  std::vector<dbi::FLDDesc> fields(fields_.Items, fields_.Items + fields_.Count);
  std::vector<dbi::CROpType> field_ops(fields_.Ops, fields_.Ops + fields_.Count);
  for (dbi::FLDDesc& f : fields) ConvertInPlace(f.szName, sizeof f.szName, false);

  // A check whose field was deleted names no field: it goes with its field.
  std::vector<dbi::VCHKDesc> checks;
  std::vector<dbi::CROpType> check_ops;
  for (int32_t i = 0; i < val_checks_.Count; ++i) {
    if (val_checks_.Items[i].iFldNum == 0) continue;
    checks.push_back(val_checks_.Items[i]);
    check_ops.push_back(val_checks_.Ops[i]);
    ConvertInPlace(checks.back().szPict, sizeof checks.back().szPict, false);
  }
  std::vector<dbi::RINTDesc> links(ref_ints_.Items, ref_ints_.Items + ref_ints_.Count);
  std::vector<dbi::CROpType> link_ops(ref_ints_.Ops, ref_ints_.Ops + ref_ints_.Count);
  for (dbi::RINTDesc& r : links) ConvertInPlace(r.szRintName, sizeof r.szRintName, false);
  std::vector<dbi::IDXDesc> indexes(indexes_.Items, indexes_.Items + indexes_.Count);
  std::vector<dbi::CROpType> index_ops(indexes_.Ops, indexes_.Ops + indexes_.Count);
  for (dbi::IDXDesc& x : indexes) {
    ConvertInPlace(x.szName, sizeof x.szName, false);
    ConvertInPlace(x.szTagName, sizeof x.szTagName, false);
    ConvertInPlace(x.szKeyExp, sizeof x.szKeyExp, false);
    ConvertInPlace(x.szKeyCond, sizeof x.szKeyCond, false);
  }
  std::vector<dbi::SECDesc> passwords(passwords_.Items, passwords_.Items + passwords_.Count);
  std::vector<dbi::CROpType> password_ops(passwords_.Ops, passwords_.Ops + passwords_.Count);
  // One auxiliary password goes over as it was loaded; two or more are
  // declared again.
  if (passwords.size() >= 2) {
    for (size_t i = 0; i < passwords.size(); ++i) {
      ConvertInPlace(passwords[i].szPassword, sizeof passwords[i].szPassword, false);
      password_ops[i] = dbi::crMODIFY;
    }
  }

  auto count16 = [](size_t n) { return static_cast<uint16_t>(n); };
  desc.iFldCount = count16(fields.size());
  desc.pecrFldOp = field_ops.empty() ? nullptr : field_ops.data();
  desc.pfldDesc = fields.empty() ? nullptr : fields.data();
  desc.iValChkCount = count16(checks.size());
  desc.pecrValChkOp = check_ops.empty() ? nullptr : check_ops.data();
  desc.pvchkDesc = checks.empty() ? nullptr : checks.data();
  desc.iRintCount = count16(links.size());
  desc.pecrRintOp = link_ops.empty() ? nullptr : link_ops.data();
  desc.printDesc = links.empty() ? nullptr : links.data();
  desc.iIdxCount = count16(indexes.size());
  desc.pecrIdxOp = index_ops.empty() ? nullptr : index_ops.data();
  desc.pidxDesc = indexes.empty() ? nullptr : indexes.data();
  desc.bProtected = protected_ ? dbi::kTrue16 : dbi::kFalse16;
  desc.iSecRecCount = count16(passwords.size());
  desc.pecrSecOp = password_ops.empty() ? nullptr : password_ops.data();
  desc.psecDesc = passwords.empty() ? nullptr : passwords.data();
  desc.bPack = pack_table_ ? dbi::kTrue16 : dbi::kFalse16;

  table_->Close();
  Check(dbi::DbiDoRestructure(database, 1, &desc, nullptr, nullptr, nullptr, dbi::kFalse16));
  if (was_open) table_->Open();
  FreeDescription();
  LoadDescription();
}

}  // namespace vexo::units
