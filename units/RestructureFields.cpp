// The field list: finding a field, and adding, inserting, moving, deleting
// and changing fields (their validity checks renumbered with them).

#include "units/Restructure.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "units/RestructureInternal.h"
#include "units/RestructureLists.h"
#include "vcl/sysutils.h"

namespace vexo::units {

using namespace vexo::vcl;
using namespace vexo::units::internal;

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

}  // namespace vexo::units
