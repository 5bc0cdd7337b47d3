// Key order: how records compare on their key fields. Alpha fields follow
// the table's sort order (engine/format/sort_order.h); every other type is
// stored so that its bytes sort as its values do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/files/options.h"
#include "engine/format/db_file.h"
#include "engine/format/sort_order.h"

namespace vexo::engine {

struct KeyPart {
  size_t offset = 0;
  size_t length = 0;
  bool alpha = false;
  bool descending = false;
  bool case_insensitive = false;
};

struct KeySpec {
  std::vector<KeyPart> parts;
  const SortOrder* order = nullptr;

  int Compare(const char* a, const char* b, size_t nparts = SIZE_MAX) const {
    const size_t n = std::min(nparts, parts.size());
    for (size_t i = 0; i < n; ++i) {
      const KeyPart& p = parts[i];
      int c;
      if (p.alpha) {
        c = order->Compare(std::string_view(a + p.offset, p.length), std::string_view(b + p.offset, p.length),
                           p.case_insensitive);
      } else {
        c = std::memcmp(a + p.offset, b + p.offset, p.length);
        c = c < 0 ? -1 : c > 0 ? 1 : 0;
      }
      if (c != 0) return p.descending ? -c : c;
    }
    return 0;
  }

  // Appends the record's key, whose bytes compare (memcmp) as Compare
  // compares records; no record's key is a prefix of another's.
  void AppendKey(const char* rec, std::string* out) const;

  // Whether any part is alpha text compared without regard to case.
  bool RaisesCase() const {
    for (const KeyPart& p : parts) {
      if (p.alpha && p.case_insensitive) return true;
    }
    return false;
  }
  // Raises the letter case of those parts of `rec` in place, by the sort
  // order's own mapping: Paradox stores a case-insensitive index's text so,
  // and the record keeps its place, since Compare counts no case there.
  void RaiseCase(char* rec) const {
    for (const KeyPart& p : parts) {
      if (!p.alpha || !p.case_insensitive) continue;
      for (size_t i = p.offset; i < p.offset + p.length; ++i) {
        rec[i] = static_cast<char>(order->Upper(static_cast<unsigned char>(rec[i])));
      }
    }
  }
};

// Positions 0..n-1 in the order `order_by` puts the records `rec(i)` in, those
// with equal keys in their given order. Each key is made once, so a sort
// does not walk the collation on every comparison.
std::vector<uint32_t> SortedByKey(const KeySpec& order_by, uint32_t n, const std::function<const char*(uint32_t)>& rec);

// The sort order of a table's alpha fields.
const SortOrder& OrderOf(const TableInfo& info);
// A key part for field `f` at `offset` in the record, ascending, letter case counted.
KeyPart PartFor(const FieldDef& f, size_t offset);
// The key on a table's first `nk` fields, ascending, letter case counted.
KeySpec PrimaryKeySpec(const TableInfo& info, int nk);

// The records (stored bytes) in the order of a key on the table's first
// `nk` fields; KeyViolation naming `file` on the first duplicate.
std::vector<uint32_t> KeyOrder(const Options& options, const TableInfo& info, int nk,
                               const std::vector<const char*>& records, const std::string& file);

// The key fields of a stored key as text, for messages ("17, Smith").
std::string DescribeKey(const std::vector<FieldDef>& fields, const char* p);

}  // namespace vexo::engine
