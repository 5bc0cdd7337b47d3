// Referential integrity: adding a link to a master table's primary key,
// dropping one, finding one by name.

#include "units/Restructure.h"

#include <cstring>
#include <string>
#include <vector>

#include "units/RestructureInternal.h"
#include "units/RestructureLists.h"
#include "vcl/sysutils.h"

namespace vexo::units {

using namespace vexo::vcl;
using namespace vexo::units::internal;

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

}  // namespace vexo::units
