#include "units/DataLevel.h"

#include "units/Indexar.h"

namespace vexo::units {

TdmLevel* dmLevel = nullptr;

namespace {

vcl::TTable* MakeTable(vcl::TComponent* owner, const char* name, const char* table_name, bool exclusive) {
  auto* table = new vcl::TTable(owner);
  table->SetName(name);
  table->SetDatabaseName(kAlias);
  table->SetTableName(table_name);
  table->SetTableType(vcl::ttParadox);
  table->SetExclusive(exclusive);
  return table;
}

}  // namespace

TdmLevel::TdmLevel(vcl::TComponent* owner) : vcl::TComponent(owner) {
  SetName("dmLevel");
  tblStock = MakeTable(this, "tblStock", "Stock", true);
  tblOrders = MakeTable(this, "tblOrders", "Orders", false);
  tblNotes = MakeTable(this, "tblNotes", "Notes", false);
}

void UpgradeDataLevel() {
  // No table of this data needs a new field yet.
}

}  // namespace vexo::units
