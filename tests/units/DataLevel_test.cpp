#include "units/DataLevel.h"

#include <gtest/gtest.h>

namespace vexo::units {
namespace {

TEST(DataModule, HoldsThreeParadoxTablesOnTheAliasAndOpensNone) {
  TdmLevel module(nullptr);
  struct Expected {
    vcl::TTable* table;
    const char* name;
    const char* table_name;
    bool exclusive;
  } expected[] = {
      {module.tblStock, "tblStock", "Stock", true},
      {module.tblOrders, "tblOrders", "Orders", false},
      {module.tblNotes, "tblNotes", "Notes", false},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.table->Name(), e.name);
    EXPECT_EQ(e.table->Owner(), &module);
    EXPECT_EQ(e.table->DatabaseName(), "Tamber4db");
    EXPECT_EQ(e.table->TableName(), e.table_name);
    EXPECT_EQ(e.table->TableType(), vcl::ttParadox);
    EXPECT_EQ(e.table->Exclusive(), e.exclusive);
    EXPECT_FALSE(e.table->Active());
  }
  EXPECT_EQ(module.ComponentCount(), 3);
}

}  // namespace
}  // namespace vexo::units
