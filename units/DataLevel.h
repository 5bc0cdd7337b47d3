// Unit DataLevel: the data module of the utility and the data level upgrade.
#pragma once

#include "vcl/classes.h"
#include "vcl/db.h"

namespace vexo::units {

// Three tables of the application on the alias Tamber4db. Nothing opens
// them: the module is created with the window and freed at the end.
class TdmLevel : public vcl::TComponent {
 public:
  explicit TdmLevel(vcl::TComponent* owner);
  std::string ClassName() const override { return "TdmLevel"; }

  vcl::TTable* tblStock;   // "Stock", exclusive
  vcl::TTable* tblOrders;  // "Orders"
  vcl::TTable* tblNotes;   // "Notes"
};

// The one data module, set by the program entry when it creates it.
extern TdmLevel* dmLevel;

// Brings the structures of the application's older tables up to date
// before their indexes are rebuilt: adds the fields older tables lack
// (System.db WebDefRetail and OneOff, set true in the first record;
// Notes.db Purchase, set false in every record; Customer.db Country, alpha
// 40; Orders.db OrderNum, short), each addition a restructure that also
// packs the table, and sets Allmakes.db SwitchSupplier false in the first
// record on every run. A step that fails is its table's own: it is shown
// in a box naming the table and the cause, and written in the run's
// report, and the other steps go on; the first failure is raised again at
// the end. Fields added before a failure stay added.
void UpgradeDataLevel();

// Whether the table (a file name of the alias Tamber4db) has a field of that
// name, letter case not counted, as the engine finds fields. Raises the
// engine's error when the table cannot be opened.
bool TableHasField(const std::string& table_name, const std::string& field_name);

}  // namespace vexo::units
