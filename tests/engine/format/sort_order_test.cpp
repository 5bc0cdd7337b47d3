// Key comparison under the sort orders tables name.
#include "engine/format/sort_order.h"

#include <gtest/gtest.h>

#include <string>

namespace vexo::engine {
namespace {

struct Case {
  const char* order;   // the sort order's name
  uint16_t code_page;
  std::string a, b;
  bool case_insensitive;
  int want;            // sign of Compare(a, b)
};

int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

TEST(SortOrderTest, ComparesAsEachOrderSays) {
  const Case cases[] = {
      // Binary: the bytes decide; capitals before small letters.
      {"ascii", 437, "B", "a", false, -1},
      {"ascii", 437, "abc", "abd", false, -1},
      {"ascii", 437, std::string("ab\0\0", 4), "ab", false, 0},  // zero padding
      {"ascii", 437, "ab", "abc", false, -1},
      {"ascii", 437, "abc", "ABC", true, 0},
      {"ascii", 437, "_", "a", true, 1},                           // 'a' counts as 'A'
      {"ascii", 1252, "\xe9", "\xc9", true, 0},                    // é as É in Windows-1252
      {"ascii", 437, "\x82", "\x90", true, 0},                     // é as É in code page 437
      {"china", 936, "B", "a", false, -1},
      // Dictionary orders: letters alphabetically whatever their case.
      {"intl", 437, "a", "B", false, -1},
      {"ANSII850", 1252, "apple", "Banana", false, -1},
      {"DBWINUS0", 1252, "zebra", "Zebra", false, -1},             // small letter first on a tie
      {"DBWINUS0", 1252, "deJesus", "Dejesus", false, -1},
      {"DBWINUS0", 1252, "Zebra", "zebra", true, 0},
      {"DBWINWE0", 1252, "ae", "\xe4", false, -1},                 // "ae" before "ä"
      {"DBWINWE0", 1252, "\xe4", "af", false, -1},                 // ä reads "ae"
      {"DBWINWE0", 1252, "\xe4", "\xc4", true, 0},
      {"DBWINWE0", 1252, "ss", "\xdf", false, -1},                 // ß reads "ss"
      {"DBWINWE0", 1252, "\xdf", "st", false, -1},
      {"intl", 1252, "e", "\xe9", false, -1},                      // accents after the letter
      {"intl", 1252, "\xe9", "f", false, -1},
      {"intl", 1252, "\xe9t\xe9", "ETE", true, 1},                 // accents count even then
      {"intl", 437, "9", "A", false, -1},                          // digits before letters
      {"intl", 437, " ", "0", false, -1},                          // the rest before digits
      {"intl", 437, "[", "a", false, -1},
      {"intl", 437, "a", "a ", false, -1},
      {"intl", 437, "\x84", "af", false, -1},                      // ä in code page 437
      // Nordic orders: their letters after z.
      {"nordan", 865, "z", "\x91", false, -1},                     // æ
      {"nordan", 865, "\x91", "\x9b", false, -1},                  // æ before ø
      {"nordan", 865, "\x9b", "\x86", false, -1},                  // ø before å
      {"swedfin", 437, "z", "\x86", false, -1},                    // å
      {"swedfin", 437, "\x86", "\x84", false, -1},                 // å before ä
      {"swedfin", 437, "\x84", "\x94", false, -1},                 // ä before ö
  };
  for (const Case& c : cases) {
    const SortOrder& order = SortOrder::Get(c.order, 0, c.code_page);
    EXPECT_EQ(Sign(order.Compare(c.a, c.b, c.case_insensitive)), c.want)
        << c.order << " \"" << c.a << "\" vs \"" << c.b << "\"" << (c.case_insensitive ? " (ci)" : "");
    EXPECT_EQ(Sign(order.Compare(c.b, c.a, c.case_insensitive)), -c.want) << c.order << " reversed";
  }
}

TEST(SortOrderTest, LevelThreeTablesGoByTheSortByte) {
  EXPECT_TRUE(SortOrder::Get("", 0x00, 437).binary());
  EXPECT_EQ(SortOrder::Get("", 0xB7, 437).family(), SortOrder::Family::Dictionary);
  EXPECT_EQ(SortOrder::Get("", 0x82, 865).family(), SortOrder::Family::Danish);
  EXPECT_EQ(SortOrder::Get("", 0xF0, 437).family(), SortOrder::Family::Swedish);
  // An order we do not know compares the bytes.
  EXPECT_TRUE(SortOrder::Get("klingon", 0x99, 1252).binary());
}


// Sort keys compare (memcmp) as Compare does, in every order and with
// letter case counted or not: every pair of a set of values that differ in
// case, accents, spelt-out letters, padding and length.
TEST(SortOrderTest, SortKeysCompareAsTheOrderDoes) {
  struct OrderCase {
    const char* order;
    uint16_t code_page;
  };
  const OrderCase orders[] = {{"ascii", 437}, {"intl", 437}, {"intl", 1252}, {"DBWINWE0", 1252},
                              {"nordan", 865}, {"swedfin", 437}, {"", 437}};
  const std::string values[] = {"",      "a",     "A",     "a ",    "ab",        "aB",   "ae",     "\xe4",
                                "\xc4",  "af",    "ss",    "\xdf",  "st",        "e",    "\xe9",   "ETE",
                                "\xe9t\xe9", "9", "0",     " ",     "[",         "z",    "\x91",   "\x9b",
                                "\x86",  "\x84",  "\x94",  "Zebra", "zebra",     "deJesus", "Dejesus",
                                std::string("ab\0c", 4), "\x01", "\xff"};
  constexpr size_t kField = 8;  // every value stored in a field of this length
  auto stored = [&](const std::string& v) {
    std::string s = v;
    s.resize(kField, '\0');
    return s;
  };
  for (const OrderCase& o : orders) {
    const SortOrder& order = SortOrder::Get(o.order, o.order[0] ? 0 : 0xB7, o.code_page);
    for (const bool ci : {false, true}) {
      for (const auto& a : values) {
        for (const auto& b : values) {
          std::string ka, kb;
          order.AppendSortKey(stored(a), ci, &ka);
          order.AppendSortKey(stored(b), ci, &kb);
          const int by_key = Sign(ka.compare(kb));
          EXPECT_EQ(by_key, Sign(order.Compare(stored(a), stored(b), ci)))
              << o.order << "/" << o.code_page << (ci ? " case-insensitive" : "") << ": \"" << a << "\" vs \"" << b
              << "\"";
        }
      }
    }
  }
}

// A case-insensitive index stores its text upper-cased: raising a byte's
// case never moves it where case is not counted, and raising it again
// changes nothing, in every order and code page.
TEST(SortOrderTest, UpperCaseKeepsAValuesPlaceWithoutRegardToCase) {
  struct OrderCase {
    const char* order;
    uint16_t code_page;
  };
  const OrderCase orders[] = {{"ascii", 437},  {"ascii", 1252},   {"intl", 437},   {"intl", 850},
                              {"DBWINUS0", 1252}, {"ANSII850", 1252}, {"nordan", 865}, {"swedfin", 437},
                              {"DBWINWE0", 1250}, {"ascii", 1251},   {"ascii", 866},  {"", 437}};
  for (const OrderCase& o : orders) {
    const SortOrder& order = SortOrder::Get(o.order, o.order[0] ? 0 : 0xB7, o.code_page);
    for (int b = 1; b < 256; ++b) {
      const unsigned char up = order.Upper(static_cast<unsigned char>(b));
      EXPECT_EQ(order.Upper(up), up) << o.order << "/" << o.code_page << ": byte " << b;
      const std::string value = "x" + std::string(1, static_cast<char>(b)) + "y";
      const std::string raised = "x" + std::string(1, static_cast<char>(up)) + "y";
      EXPECT_EQ(order.Compare(value, raised, true), 0) << o.order << "/" << o.code_page << ": byte " << b;
    }
    EXPECT_EQ(order.Upper('q'), 'Q');
  }
}

}  // namespace
}  // namespace vexo::engine
