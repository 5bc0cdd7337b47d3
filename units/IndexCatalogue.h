// The index catalogue of unit Indexar: every table whose indexes the rebuild
// pass recreates, with its indexes in the order they are created.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vexo::units {

// Bits of an index's option set, in declaration order of the options:
// ixPrimary, ixUnique, ixDescending, ixCaseInsensitive, ixExpression,
// ixNonMaintained.
enum : uint8_t {
  kIxPrimary = 1 << 0,
  kIxUnique = 1 << 1,
  kIxDescending = 1 << 2,
  kIxCaseInsensitive = 1 << 3,
  kIxExpression = 1 << 4,
  kIxNonMaintained = 1 << 5,
};

// The four option sets the catalogue uses.
inline constexpr uint8_t kIxNone = 0;
inline constexpr uint8_t kIxPrimaryUnique = kIxPrimary | kIxUnique;
inline constexpr uint8_t kIxCaseInsensitiveSet = kIxCaseInsensitive;
inline constexpr uint8_t kIxDescendingCaseInsensitive = kIxDescending | kIxCaseInsensitive;

struct TIndexSpec {
  const char* Name;    // may be empty (Diary.DB's primary key)
  const char* Fields;  // field names separated by ";"
  uint8_t Options;     // set of the bits above
};

struct TTableSpec {
  const char* FileName;     // as the application names it, letter case included
  bool OnlyIfPresent;       // processed only when the file exists
  const char* FailMessage;  // Windows-1252 text shown when the table fails
  const TIndexSpec* Indexes;
  size_t IndexCount;

  std::span<const TIndexSpec> IndexList() const { return {Indexes, IndexCount}; }
};

std::span<const TTableSpec> IndexCatalogue();

// How many tables the catalogue holds, for lists that must have one entry
// for each.
inline constexpr size_t kCatalogueTables = 51;

// The key field names of an index: the text between ";" separators with
// leading and trailing blanks removed (inner blanks and "#" belong to the name).
std::vector<std::string> SplitKeyFields(const std::string& fields);

}  // namespace vexo::units
