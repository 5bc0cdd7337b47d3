// How the alpha keys of a table compare: the sort order its language driver
// names ("ascii", "intl", "ANSII850", "DBWINUS0", ...).
//
// Two families occur. Binary orders ("ascii" and the multi-byte drivers)
// compare the stored bytes. Dictionary orders ("intl" and the ANSI drivers)
// compare letters alphabetically whatever their case, with ä, ö, ü, ß, æ
// and œ spelt out (ae, oe, ue, ss, ae, oe) and other accents counted after
// the letters; when two values still tie, the lower-case one comes first.
// The Nordic orders put æ/ø/å (Danish, Norwegian) or å/ä/ö (Swedish,
// Finnish) after z. Non-letters sort before digits and digits before
// letters.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::engine {

class SortOrder {
 public:
  enum class Family { Binary, Dictionary, Danish, Swedish };

  // The order for a table whose header names `name` (empty on level 3
  // tables, which only carry `id`, the header's sort-order byte) with text
  // in `code_page`. Unknown names compare as binary.
  static const SortOrder& Get(std::string_view name, uint8_t id, uint16_t code_page);

  Family family() const { return family_; }
  bool binary() const { return family_ == Family::Binary; }

  // Compares two alpha field values as stored (zero-padded, any length):
  // negative, zero or positive. With `case_insensitive` values that differ
  // only in letter case are equal.
  int Compare(std::string_view a, std::string_view b, bool case_insensitive) const;

  // Appends to `out` a key for the value whose bytes compare (memcmp) as
  // Compare compares the value: a sort builds each key once instead of
  // walking the collation on every comparison. Keys of values stored in one
  // field length are never a prefix of one another.
  void AppendSortKey(std::string_view value, bool case_insensitive, std::string* out) const;

  // The byte with its letter case raised, in this order's code page.
  unsigned char Upper(unsigned char c) const { return upper_[c]; }

 private:
  SortOrder(Family family, uint16_t code_page);
  struct Element {
    uint16_t primary;
    uint8_t secondary;
    uint8_t tertiary;
  };
  // One byte's collation elements: one, or two for a letter spelt out.
  struct Weights {
    Element e[2];
    uint8_t count;
  };
  int CompareBinary(std::string_view a, std::string_view b, bool case_insensitive) const;
  int CompareDictionary(std::string_view a, std::string_view b, bool case_insensitive) const;

  Family family_;
  uint16_t code_page_;
  std::array<unsigned char, 256> upper_{};
  std::array<Weights, 256> weights_{};
};

}  // namespace vexo::engine
