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
// before their indexes are rebuilt. Raises whatever stops it.
void UpgradeDataLevel();

}  // namespace vexo::units
