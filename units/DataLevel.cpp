#include "units/DataLevel.h"

#include <exception>
#include <functional>
#include <memory>

#include "platform/settings.h"
#include "units/Indexar.h"
#include "units/Main.h"
#include "units/RunReport.h"
#include "units/Restructure.h"
#include "vcl/forms.h"
#include "vcl/sysutils.h"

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

namespace {

std::unique_ptr<vcl::TTable> AliasTable(const std::string& table_name) {
  auto table = std::make_unique<vcl::TTable>(nullptr);
  table->SetDatabaseName(kAlias);
  table->SetTableName(table_name);
  return table;
}

// The restructure that appends one field after the table's own (and packs
// the table, the component's default).
void AddField(const std::string& table_name, const std::string& field_name, TdBasePxFieldType type,
              uint16_t length = 0) {
  auto restructure = std::make_unique<TRestructure>(nullptr);
  restructure->SetDatabaseName(kAlias);
  restructure->SetTableName(table_name);
  restructure->Field()->SetName(field_name);
  restructure->Field()->SetFieldType(type);
  if (length != 0) restructure->Field()->SetLength(length);
  restructure->AddField(false);
  restructure->DoRestructure();
}

// The record the table opens on (a new one in an empty table) gets `value`.
void SetFirstRecord(vcl::TTable& table, const std::string& field_name, bool value) {
  table.Open();
  table.Edit();
  table.FieldByName(field_name)->SetAsBoolean(value);
  table.Post();
  table.Close();
}

}  // namespace

bool TableHasField(const std::string& table_name, const std::string& field_name) {
  auto table = AliasTable(table_name);
  table->SetExclusive(false);
  table->Open();
  bool found = false;
  vcl::TFieldDefs* defs = table->FieldDefs();
  for (int i = 0; i < defs->Count() && !found; ++i) found = vcl::AnsiSameText(defs->Items(i)->Name, field_name);
  table->Close();
  return found;
}

namespace {

// One step of the upgrade, on one table: a failure is that table's own. It
// is shown, naming the table and the cause, and written in the run's
// report; the other steps go on. The first failure is kept for the end.
void UpgradeStepOn(const std::string& table_name, const std::function<void()>& step, std::exception_ptr* first) {
  try {
    step();
  } catch (const std::exception& e) {
    if (vcl::IsSilent(e)) throw;
    if (!*first) *first = std::current_exception();
    std::string path = table_name;
    try {
      path = DataDirectoryOnDisk(GetAliasPath(kAlias)) + table_name;
    } catch (const std::exception&) {
    }
    ReportTableFailed(table_name, "upgrade", e, "Its structure is as it was.", path);
    vcl::MessageDlg("The structure of " + table_name + " could not be brought up to date: " + e.what() +
                        "\r\nIt is left as it was. The other tables are upgraded, rebuilt and packed all the "
                        "same, but System.db is not stamped.",
                    vcl::TMsgDlgType::mtError);
  }
}

}  // namespace

void UpgradeDataLevel() {
  vcl::Session->AddPassword(platform::TablePassword());
  std::exception_ptr first;

  UpgradeStepOn("System.db", [] {
    auto system = AliasTable("System.db");
    if (!TableHasField("System.db", "WebDefRetail")) AddField("System.db", "WebDefRetail", pxLogical);
    SetFirstRecord(*system, "WebDefRetail", true);
    if (!TableHasField("System.db", "OneOff")) AddField("System.db", "OneOff", pxLogical);
    SetFirstRecord(*system, "OneOff", true);
  }, &first);
  UpgradeStepOn("Notes.db", [] {
    if (!TableHasField("Notes.db", "Purchase")) AddField("Notes.db", "Purchase", pxLogical);
    auto notes = AliasTable("Notes.db");
    notes->Open();
    notes->First();
    while (!notes->Eof()) {
      notes->Edit();
      notes->FieldByName("Purchase")->SetAsBoolean(false);
      notes->Next();  // saves the edited record
    }
    if (notes->State() == vcl::dsEdit || notes->State() == vcl::dsInsert) notes->Post();
    notes->Close();
  }, &first);
  UpgradeStepOn("Customer.db", [] {
    if (!TableHasField("Customer.db", "Country")) AddField("Customer.db", "Country", pxAlpha, 40);
  }, &first);
  UpgradeStepOn("Orders.db", [] {
    if (!TableHasField("Orders.db", "OrderNum")) AddField("Orders.db", "OrderNum", pxShort);
  }, &first);
  UpgradeStepOn("Allmakes.db", [] {
    auto allmakes = AliasTable("Allmakes.db");
    SetFirstRecord(*allmakes, "SwitchSupplier", false);
  }, &first);
  if (first) std::rethrow_exception(first);
}

}  // namespace vexo::units
