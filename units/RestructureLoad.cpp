// Loading the description from the engine and applying it back: the
// primary key, the one restructure call, the load that follows it.

#include "units/Restructure.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "units/RestructureInternal.h"
#include "units/RestructureLists.h"

namespace vexo::units {

using namespace vexo::vcl;
using namespace vexo::units::internal;

namespace internal {

void OpenOrFail(TDataSet* dataset, const char* message) {
  try {
    dataset->Open();
  } catch (const std::exception&) {
    DatabaseError(message);
  }
}

}  // namespace internal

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
