// What the parts of the index build share: the primary index's files, the
// key-order check, the making of a secondary index's records and files, and
// the carrying of secondary indexes over from their old files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/files/file_io.h"
#include "engine/files/storage.h"
#include "engine/files/table_files.h"
#include "engine/format/status.h"
#include "engine/index/build.h"
#include "engine/index/index.h"
#include "platform/env.h"

namespace vexo::engine::build_impl {

using px::IndexEntry;

// Whether records taken in file order are in strict order of their first
// `nk` fields, with the first key of each block that `starts` begins.
struct KeyOrderCheck {
  KeyOrderCheck(const Image& img, int nk, const std::vector<uint32_t>& starts, bool keep_first_keys)
      : key_order(PrimaryKeySpec(img.info(), nk)), starts(starts), rs(img.rs) {
    for (int i = 0; i < nk; ++i) key_size += img.field_bytes(i);
    if (keep_first_keys) first_keys.assign(starts.size(), std::string());
  }
  void Take(uint32_t i, const char* r) {
    while (k < starts.size() && starts[k] < i) ++k;
    for (; k < starts.size() && starts[k] == i; ++k) {
      if (!first_keys.empty()) first_keys[k].assign(r, key_size);
    }
    if (i > 0 && ordered && key_order.Compare(last.data(), r) >= 0) ordered = false;
    last.assign(r, rs);
  }
  KeySpec key_order;
  const std::vector<uint32_t>& starts;
  size_t rs;
  size_t key_size = 0;
  std::vector<std::string> first_keys;
  std::string last;
  bool ordered = true;
  size_t k = 0;
};

// A file made: handed to `ahead` when there is one, else added to `files`.
inline void HandOn(const FileSink& ahead, FileContents* files, std::string path, std::string data) {
  if (ahead) {
    ahead(std::move(path), std::move(data));
  } else {
    files->emplace_back(std::move(path), std::move(data));
  }
}

// ---- The primary index (build_primary.cpp) -----------------------------------

// The .DB of the table in `img` with its records where `layout` puts them,
// of `file_type` and keyed on `key_fields` fields.
std::string BuildTableFile(const Image& img, const Layout& layout, uint8_t file_type, int key_fields);
// The .PX of the table in `img` keyed on `nk` fields over `layout`; a
// streamed table's first key of each block comes from `first_keys`.
std::string BuildPrimaryFile(const Image& img, const Layout& layout, int nk,
                             const std::vector<std::string>* first_keys = nullptr);
// Primary keys: the order of the records, or the first duplicate.
std::vector<uint32_t> SortedForPrimary(const Options& options, const Image& img, int nk);
bool InFileOrder(const std::vector<uint32_t>& order);

// ---- Secondary indexes (build_secondary.cpp) ---------------------------------

// The .X and .Y of the secondary index `sec` (shaped `s`) of `n` records,
// which `sorted` hands to the function it is given in index order.
void WriteSecondaryFiles(const Image& img, size_t n, const Secondary& sec, const XShape& s,
                         const std::function<void(const std::function<void(const char*)>&)>& sorted,
                         std::vector<std::pair<std::string, std::string>>* files);
// The record of the secondary index `def` (shaped `s`) for table record
// `r`, which goes at position `p` of `layout`, written at `x`; the text of
// a case-insensitive index upper-cased, as Paradox stores it.
void MakeSecondaryRecord(const Image& img, const Layout& layout, const IndexDef& def, int nk, const XShape& s,
                         uint32_t p, const char* r, char* x);

// ---- Carrying old .X files over (build_carry.cpp) ----------------------------

// What the records of a secondary index hold but their block numbers (its
// fields and the primary key), summed over the records in no order, by two
// hashes: equal sums say that an index file holds the records the table
// gives it, whatever their blocks.
struct XPrint {
  uint64_t a = 0, b = 0;
  void Add(const char* p, size_t n);
  bool operator==(const XPrint& o) const { return a == o.a && b == o.b; }
};

// The prints of the indexes `shapes` of a keyed table over its records.
std::vector<XPrint> PrintsOf(const Image& img, const std::vector<IndexDef>& defs, const std::vector<XShape>& shapes,
                             int nk);

// The secondary indexes `secs` of the keyed table in `img` over `layout`:
// each carried over from its file when that holds the index of these
// records (`known_prints`: what they must hold, when already taken), built
// otherwise. With `ahead`, each index's files go to it in index order
// rather than into `files`.
void KeyedSecondaryFiles(const Options& options, const Image& img, const Layout& layout, int nk,
                         const std::vector<Secondary>& secs, const std::vector<std::string>& first_keys,
                         std::vector<std::pair<std::string, std::string>>* files,
                         const std::vector<XPrint>* known_prints = nullptr, const FileSink& ahead = {});

}  // namespace vexo::engine::build_impl
