#include "units/IndexCatalogue.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace vexo::units {
namespace {

TEST(IndexCatalogue, HoldsFiftyOneTablesAndOneHundredThirtyFourIndexes) {
  auto catalogue = IndexCatalogue();
  ASSERT_EQ(catalogue.size(), 51u);
  size_t indexes = 0;
  for (const auto& table : catalogue) {
    ASSERT_GE(table.IndexCount, 1u) << table.FileName;
    EXPECT_EQ(table.Indexes[0].Options, kIxPrimaryUnique) << table.FileName;
    indexes += table.IndexCount;
  }
  EXPECT_EQ(indexes, 134u);
  EXPECT_STREQ(catalogue.front().FileName, "Accounts.DB");
  EXPECT_STREQ(catalogue.back().FileName, "Vehicles.DB");
}

TEST(IndexCatalogue, KeepsTheApplicationsOrderWhereItIsNotAlphabetical) {
  std::map<std::string, size_t> position;
  auto catalogue = IndexCatalogue();
  for (size_t i = 0; i < catalogue.size(); ++i) position[catalogue[i].FileName] = i;
  EXPECT_EQ(position["OldAppointment.DB"], position["Appointment.DB"] + 1);
  EXPECT_EQ(position["Deadstck.DB"], position["Diary.DB"] + 1);
  EXPECT_EQ(position["Locator.DB"], position["location.DB"] + 1);
}

TEST(IndexCatalogue, OptionSetsHaveTheFourByteValues) {
  std::map<int, int> counts;
  for (const auto& table : IndexCatalogue())
    for (const auto& index : table.IndexList()) ++counts[index.Options];
  EXPECT_EQ(counts, (std::map<int, int>{{0, 31}, {3, 51}, {8, 41}, {12, 11}}));
}

TEST(IndexCatalogue, FailureMessagesNameTheTableAsWritten) {
  for (const auto& table : IndexCatalogue()) {
    std::string name = table.FileName;
    if (name == "Diary.DB") {
      EXPECT_TRUE(table.OnlyIfPresent);
      EXPECT_STREQ(table.FailMessage, "Table Diary.DB is busy!");
      EXPECT_STREQ(table.Indexes[0].Name, "");
    } else {
      EXPECT_FALSE(table.OnlyIfPresent) << name;
      EXPECT_EQ(table.FailMessage, "Tabela " + name + " is Busy!");
      EXPECT_STREQ(table.Indexes[0].Name, "PrimaryKey") << name;
    }
  }
}

TEST(IndexCatalogue, TwentyTwoTablesGetTheirPrimaryKeyAlone) {
  std::set<std::string> alone;
  for (const auto& table : IndexCatalogue())
    if (table.IndexCount == 1) alone.insert(table.FileName);
  EXPECT_EQ(alone, (std::set<std::string>{
                       "Allmakes.DB", "brand.DB", "Diary.DB", "Discount.DB", "Export.DB",
                       "Graphics.DB", "ListRef.DB", "location.DB", "Locator.DB", "Notes.DB",
                       "Payment.DB", "performance.DB", "Previous.DB", "Reason.DB", "SaleType.DB",
                       "Sequence.DB", "Stkchk1.db", "Stkchk2.db", "StockType.DB", "System.DB",
                       "Terms.DB", "Vehicles.DB"}));
}

TEST(IndexCatalogue, KeyFieldListsKeepInnerBlanksAndHashes) {
  struct Case {
    const char* fields;
    std::vector<std::string> names;
  } cases[] = {
      {"Supplier #;Part #;Date Ordered", {"Supplier #", "Part #", "Date Ordered"}},
      {"Invoice #;Line #", {"Invoice #", "Line #"}},
      {" Date ; Time ", {"Date", "Time"}},
      {"WarnLevel", {"WarnLevel"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitKeyFields(c.fields), c.names) << c.fields;

  bool found = false;
  for (const auto& table : IndexCatalogue())
    for (const auto& index : table.IndexList())
      if (std::string(index.Name) == "Supplier#Part#Date") {
        EXPECT_EQ(SplitKeyFields(index.Fields),
                  (std::vector<std::string>{"Supplier #", "Part #", "Date Ordered"}));
        found = true;
      }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vexo::units
