#include "engine/index/build.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

#include "engine/files/file_io.h"
#include "engine/files/storage.h"
#include "engine/files/table_files.h"
#include "engine/format/status.h"
#include "engine/format/text_form.h"
#include "engine/index/index.h"
#include "engine/index/record_sort.h"
#include "platform/system.h"

namespace vexo::engine {

namespace {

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

// ---- Table-form files -------------------------------------------------------

std::string BuildTableFile(const Image& img, const Layout& layout, uint8_t file_type, int key_fields) {
  const size_t rs = img.rs;
  const size_t bs = img.header.block_size;
  const size_t nb = layout.chain.size();
  const std::string& head = img.header.raw;
  DbBlockCounts counts;
  counts.records = static_cast<uint32_t>(layout.order.size());
  counts.blocks_in_use = counts.file_blocks = counts.last_block = static_cast<uint16_t>(nb);
  counts.first_block = nb ? 1 : 0;
  std::string header = head;
  HeaderFields fields = DecodeHeaderFields(header);
  fields.file_type = file_type;
  fields.key_fields = static_cast<uint16_t>(key_fields);
  EncodeHeaderFields(fields, &header);
  SetDbBlockCounts(&header, counts);
  // One buffer, filled in place: the header, then each block's records in
  // their new order, sealed where they lie.
  std::string out = std::move(header);
  out.reserve(out.size() + nb * bs);
  BlockWriter blocks(&out, bs, rs, img.header.key);
  size_t at = 0;
  for (size_t k = 0; k < nb; ++k) {
    char* p = blocks.Next() + kBlockHeader;
    for (uint16_t i = 0; i < layout.counts[k]; ++i, ++at, p += rs) std::memcpy(p, img.rec(layout.order[at]), rs);
    blocks.SealInOrder(k, nb, layout.counts[k]);
  }
  return out;
}

std::string BuildPrimaryFile(const Image& img, const Layout& layout, int nk,
                             const std::vector<std::string>* first_keys = nullptr) {
  px::IndexFileSpec design;
  design.file_type = px::kPrimaryIndex;
  design.version = img.info().file_version;
  design.sort_id = img.info().sort_order_id;
  size_t key_size = 0;
  for (int i = 0; i < nk; ++i) {
    design.key_fields.push_back(img.info().fields[i]);
    key_size += img.field_bytes(i);
  }
  design.table_name = TableFiles(img.path).RecordedName("PX");
  design.block_size = px::IndexBlockSize(px::IndexEntrySize(key_size));
  design.key = img.header.key;
  std::vector<IndexEntry> leaves;
  for (size_t k = 0; k < layout.chain.size(); ++k) {
    if (layout.counts[k] == 0) continue;
    IndexEntry e;
    // A streamed table's keys were taken as it was read (StreamedKeyOrder).
    if (img.held()) e.key.assign(img.rec(layout.order[layout.first[k]]), key_size);
    else e.key = (*first_keys)[k];
    e.block = layout.chain[k];
    e.count = layout.counts[k];
    leaves.push_back(std::move(e));
  }
  const std::string path = TableFiles(img.path).PathFor("PX");
  return px::BuildIndexFile(design, leaves, path);
}

// ---- Secondary indexes -------------------------------------------------------

// ---- Putting it together -----------------------------------------------------

// Primary keys: the order of the records, or the first duplicate.
std::vector<uint32_t> SortedForPrimary(const Image& img, int nk) {
  std::vector<const char*> records(img.count());
  for (uint32_t i = 0; i < img.count(); ++i) records[i] = img.rec(i);
  return KeyOrder(img.info(), nk, records, img.path);
}

bool InFileOrder(const std::vector<uint32_t>& order) {
  for (uint32_t i = 0; i < order.size(); ++i) {
    if (order[i] != i) return false;
  }
  return true;
}

// The files of a table re-keyed on `nk` fields with every record in key
// order, its primary index and its secondary indexes.
void PlanKeyed(platform::Env* env, const Image& img, int nk, const std::string& px_path,
               const std::vector<Secondary>& secs, std::vector<std::pair<std::string, std::string>>* files) {
  if (!img.held()) {
    // A table too large to hold is read as it lies; only records that must
    // move are worth holding whole.
    std::vector<std::string> first_keys;
    const Layout layout = CurrentLayout(img);
    if (Keyed(img) && img.info().key_field_count == nk && RecordsInKeyOrder(img, nk, layout.first, &first_keys)) {
      files->emplace_back(px_path, BuildPrimaryFile(img, layout, nk, &first_keys));
      BuildSecondaryFilesTogether(img, layout, nk, secs, files);
      return;
    }
    PlanKeyed(env, LoadTable(env, img.path), nk, px_path, secs, files);
    return;
  }
  std::vector<uint32_t> order = SortedForPrimary(img, nk);
  if (Keyed(img) && img.info().key_field_count == nk && InFileOrder(order)) {
    // Already keyed so, every record in key order: the .DB stands as it
    // is and only its indexes are written, sparing a copy of the table.
    const Layout layout = CurrentLayout(img);
    files->emplace_back(px_path, BuildPrimaryFile(img, layout, nk));
    BuildSecondaryFilesTogether(img, layout, nk, secs, files);
    return;
  }
  const Layout layout = PackedLayout(std::move(order), (img.header.block_size - kBlockHeader) / img.rs, img.path);
  files->emplace_back(img.path, BuildTableFile(img, layout, px::kKeyedTable, nk));
  // The new file is the layout's; index it as written.
  files->emplace_back(px_path, BuildPrimaryFile(img, layout, nk));
  BuildSecondaryFilesTogether(img, layout, nk, secs, files);
}

// The files that adding `def` to the table in `img` writes.
FileContents PlanAddIndex(platform::Env* env, const Image& img, const IndexDef& def) {
  const std::string& db_path = img.path;
  const IndexFileSet set = FindIndexFiles(db_path, env);
  std::vector<std::pair<std::string, std::string>> files;
  if (def.primary) {
    CheckPrimary(img, def);
    // Every secondary index points at records by where they lie, so each
    // is rebuilt for the new order.
    const std::vector<Secondary> secs = ReadSecondaries(env, img, set);
    const std::string px_path = set.primary.empty() ? TableFiles(db_path).PathFor("PX") : set.primary;
    PlanKeyed(env, img, static_cast<int>(def.fields.size()), px_path, secs, &files);
  } else {
    CheckFields(img, def);
    CheckSecondaryLevel(img);
    std::vector<Secondary> secs = ReadSecondaries(env, img, set);
    CheckNewSecondary(img, def, secs);
    const Secondary slot = PlaceSecondary(img, def, secs);
    const int nk = Keyed(img) ? img.info().key_field_count : 0;
    if (nk > 0 && set.primary.empty()) {
      // A keyed table that lost its .PX keeps its key: the records go back
      // in key order with a new .PX, and every index points at them anew.
      secs.push_back(slot);
      PlanKeyed(env, img, nk, TableFiles(db_path).PathFor("PX"), secs, &files);
    } else {
      BuildSecondaryFiles(img, CurrentLayout(img), nk, slot, &files);
    }
  }
  return files;
}

// The files of every index of the table in `img`, made anew.
FileContents PlanRebuild(platform::Env* env, const Image& img) {
  const IndexFileSet set = FindIndexFiles(img.path, env);
  const std::vector<Secondary> secs = ReadSecondaries(env, img, set);
  std::vector<std::pair<std::string, std::string>> files;
  if (Keyed(img)) {
    // The key is the header's; a .PX that is gone is made again.
    const std::string px_path = set.primary.empty() ? TableFiles(img.path).PathFor("PX") : set.primary;
    PlanKeyed(env, img, img.info().key_field_count, px_path, secs, &files);
  } else {
    const Layout layout = CurrentLayout(img);
    BuildSecondaryFilesTogether(img, layout, 0, secs, &files);
  }
  return files;
}

// The files of a table whose indexes are `defs` alone, in order, made as
// if it had none: what lies beside it now is not read.
FileContents PlanIndexesAnew(platform::Env* env, const Image& img, const std::vector<IndexDef>& defs) {
  size_t d = 0;
  int nk = Keyed(img) ? img.info().key_field_count : 0;
  if (!defs.empty() && defs[0].primary) {
    CheckPrimary(img, defs[0]);
    nk = static_cast<int>(defs[0].fields.size());
    d = 1;
  }
  std::vector<Secondary> secs;
  for (; d < defs.size(); ++d) {
    const IndexDef& def = defs[d];
    if (def.primary) {
      throw EngineError(Status::InvalidParameter, img.path, "a primary key can only be the first of the indexes");
    }
    CheckFields(img, def);
    CheckSecondaryLevel(img);
    CheckNewSecondary(img, def, secs);
    secs.push_back(PlaceSecondary(img, def, secs));
  }
  std::vector<std::pair<std::string, std::string>> files;
  if (nk > 0) {
    PlanKeyed(env, img, nk, TableFiles(img.path).PathFor("PX"), secs, &files);
  } else {
    BuildSecondaryFilesTogether(img, CurrentLayout(img), 0, secs, &files);
  }
  return files;
}

}  // namespace

namespace {

// The .X and .Y of the secondary index `sec` (shaped `s`) of `n` records,
// which `sorted` hands to the function it is given in index order.
void WriteSecondaryFiles(const Image& img, size_t n, const Secondary& sec, const XShape& s,
                         const std::function<void(const std::function<void(const char*)>&)>& sorted,
                         std::vector<std::pair<std::string, std::string>>* files) {
  const TableInfo& info = img.info();
  const IndexDef& def = sec.def;
  const size_t bs = static_cast<size_t>(info.block_size_kb) * 1024;
  const size_t capacity = (bs - kBlockHeader) / s.rs;
  if (capacity == 0) {
    throw EngineError(Status::InvalidParameter, sec.x_path, "index records do not fit in the table's blocks");
  }
  const std::vector<uint16_t> counts = FullBlockCounts(n, capacity, sec.x_path);

  px::SecondaryHeaderSpec hs;
  hs.file_type = sec.composite ? (def.maintained ? px::kCompositeXMaintained : px::kCompositeX)
                               : (def.maintained ? px::kSecondaryXMaintained : px::kSecondaryX);
  hs.version = info.file_version;
  hs.sort_id = info.sort_order_id;
  hs.code_page = info.code_page;
  hs.block_size_kb = info.block_size_kb;
  hs.fields = s.fields;
  hs.field_numbers = s.numbers;
  hs.index_field = static_cast<uint8_t>(def.fields.front());
  hs.flags = static_cast<uint8_t>((def.case_insensitive ? px::kFlagCaseInsensitive : 0) |
                                  (def.descending ? px::kFlagDescending : 0));
  hs.table_name = TableFiles(img.path).RecordedName(sec.x_ext);
  hs.sort_order = info.sort_order;
  hs.index_name = def.name;
  hs.record_count = static_cast<uint32_t>(n);
  hs.blocks = static_cast<uint16_t>(counts.size());
  hs.key = img.header.key;
  std::string x = px::BuildSecondaryHeader(hs, sec.x_path);
  x.reserve(x.size() + counts.size() * bs);
  BlockWriter blocks(&x, bs, s.rs, hs.key);

  // The sorted records go straight into the .X's blocks, each block sealed
  // once full; the first key of each block is kept for the .Y.
  std::vector<IndexEntry> leaves;
  leaves.reserve(counts.size());
  std::string previous;
  size_t k = 0, in_block = 0;
  char* b = nullptr;
  sorted([&](const char* r) {
    if (def.unique && !previous.empty() && s.key_order.Compare(previous.data(), r, s.index_parts) == 0) {
      std::vector<FieldDef> kf(s.fields.begin(), s.fields.begin() + static_cast<long>(s.index_parts));
      throw EngineError(Status::KeyViolation, img.path,
                        "index \"" + def.name + "\" is unique but two records have the key " + DescribeKey(kf, r));
    }
    if (def.unique) previous.assign(r, s.rs);
    if (in_block == 0) {
      b = blocks.Next();
      IndexEntry e;
      e.key.assign(r, s.key_size);
      e.block = static_cast<uint16_t>(k + 1);
      e.count = counts[k];
      leaves.push_back(std::move(e));
    }
    std::memcpy(b + kBlockHeader + in_block * s.rs, r, s.rs);
    if (++in_block == counts[k]) {
      blocks.SealInOrder(k, counts.size(), counts[k]);
      ++k;
      in_block = 0;
    }
  });

  px::IndexFileSpec ys;
  ys.file_type = sec.composite ? px::kCompositeY : px::kSecondaryY;
  ys.version = info.file_version;
  ys.sort_id = info.sort_order_id;
  ys.key_fields.assign(s.fields.begin(), s.fields.end() - 1);
  ys.table_name = TableFiles(img.path).RecordedName(sec.y_ext);
  ys.block_size = px::IndexBlockSize(px::IndexEntrySize(s.key_size));
  ys.key = img.header.key;
  std::string y = px::BuildIndexFile(ys, leaves, sec.y_path);
  files->emplace_back(sec.x_path, std::move(x));
  files->emplace_back(sec.y_path, std::move(y));
}

// A 64-bit hash of `n` bytes at `p`; `seed` picks one of a family.
uint64_t HashBytes(const char* p, size_t n, uint64_t seed) {
  uint64_t h = seed ^ (n * 0x9E3779B97F4A7C15ull);
  auto mix = [](uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = mix(h ^ w) + 0x9E3779B97F4A7C15ull;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, p + i, n - i);
  return mix(h ^ tail ^ (uint64_t{n - i} << 56));
}

// What the records of a secondary index hold but their block numbers (its
// fields and the primary key), summed over the records in no order, by two
// hashes: equal sums say that an index file holds the records the table
// gives it, whatever their blocks.
struct XPrint {
  uint64_t a = 0, b = 0;
  void Add(const char* p, size_t n) {
    // The second sum is of the first hash mixed again: records that differ
    // already differ there, and the bytes are walked once.
    const uint64_t h = HashBytes(p, n, 0x243F6A8885A308D3ull);
    a += h;
    uint64_t z = h + 0x13198A2E03707344ull;
    z = (z ^ (z >> 32)) * 0xD6E8FEB86659FD93ull;
    b += z ^ (z >> 29);
  }
  bool operator==(const XPrint& o) const { return a == o.a && b == o.b; }
};

// The prints of the indexes `shapes` of a keyed table over its records.
std::vector<XPrint> PrintsOf(const Image& img, const std::vector<IndexDef>& defs, const std::vector<XShape>& shapes,
                             int nk) {
  std::vector<XPrint> prints(defs.size());
  std::string x;
  const size_t pk = img.offsets[nk - 1] + img.field_bytes(nk - 1);
  ForEachRecord(img, [&](uint32_t, const char* r) {
    for (size_t i = 0; i < defs.size(); ++i) {
      x.resize(shapes[i].key_size);
      size_t at = 0;
      for (int f : defs[i].fields) {
        const size_t len = img.field_bytes(f - 1);
        std::memcpy(x.data() + at, r + img.offsets[f - 1], len);
        at += len;
      }
      std::memcpy(x.data() + at, r, pk);
      shapes[i].key_order.RaiseCase(x.data());
      prints[i].Add(x.data(), shapes[i].key_size);
    }
  });
  return prints;
}

// The first 8 bytes of `key`, zero-padded, as a big-endian number: keys
// whose heads differ compare as their heads do.
uint64_t HeadOf(const std::string& key) {
  unsigned char b[8] = {};
  std::memcpy(b, key.data(), std::min<size_t>(8, key.size()));
  uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

// The secondary index `sec` of the keyed table in `img` carried over from
// its .X when the file holds what the table gives it (`want`, PrintsOf):
// the records keep their order, since the primary key stays theirs, and
// each takes the block of `layout` whose first key (`first_keys`) is the
// last not above its own. False, with nothing added, when the file is not
// the index of these records (or cannot be read): the index is then built.
bool CarrySecondaryFiles(platform::Env* env, const Image& img, const Layout& layout, int nk, const Secondary& sec,
                         const XShape& s, const XPrint& want, const std::vector<std::string>& first_keys,
                         std::vector<std::pair<std::string, std::string>>* files) {
  const size_t n = layout.order.size();
  Image x;
  try {
    px::SecondaryHeader sh;
    x = LoadSecondary(env, sec.x_path, &sh);
  } catch (const EngineError&) {
    return false;
  } catch (const platform::IoError&) {
    return false;
  }
  if (!x.held() || x.rs != s.rs || x.count() != n || x.info().fields.size() != s.fields.size()) return false;
  for (size_t i = 0; i < s.fields.size(); ++i) {
    if (x.info().fields[i].type != s.fields[i].type || x.info().fields[i].size != s.fields[i].size) return false;
  }
  // A case-insensitive index's text is taken in either letter case (our
  // earlier files kept the record's own) and carried upper-cased.
  const bool raise = s.key_order.RaisesCase();
  std::string raised(raise ? s.rs : 0, '\0');
  XPrint got;
  for (uint32_t i = 0; i < x.count(); ++i) {
    if (i > 0 && s.key_order.Compare(x.rec(i - 1), x.rec(i)) >= 0) return false;
    const char* r = x.rec(i);
    if (raise) {
      std::memcpy(raised.data(), r, s.rs);
      s.key_order.RaiseCase(raised.data());
      r = raised.data();
    }
    got.Add(r, s.key_size);
  }
  if (!(got == want)) return false;
  // The blocks that hold records, by their first keys, in the form whose
  // bytes compare as the keys do, so that a search does not walk the collation.
  const KeySpec key_order = PrimaryKeySpec(img.info(), nk);
  std::vector<uint16_t> holding;
  std::vector<std::string> block_keys;
  // The first 8 bytes of each, as a number: most searches are settled on
  // those, in a table small enough to stay in the cache.
  std::vector<uint64_t> block_heads;
  for (size_t k = 0; k < layout.chain.size(); ++k) {
    if (layout.counts[k] == 0) continue;
    holding.push_back(layout.chain[k]);
    key_order.AppendKey(first_keys[k].data(), &block_keys.emplace_back());
    block_heads.push_back(HeadOf(block_keys.back()));
  }
  // The block an index record names is where its record lay in the table
  // read, and so near where it goes: the new blocks that hold that block's
  // records are tried first, each checked against the block keys.
  std::vector<uint32_t> index_of_block(size_t{1} << 16, UINT32_MAX);
  for (size_t j = 0; j < holding.size(); ++j) index_of_block[holding[j]] = static_cast<uint32_t>(j);
  std::vector<std::pair<uint32_t, uint32_t>> near(size_t{1} << 16, {UINT32_MAX, 0});
  {
    uint32_t at = 0;
    for (size_t k = 0; k < img.blocks.chain.size() && k < img.blocks.counts.size(); ++k) {
      const uint32_t count = img.blocks.counts[k];
      if (count > 0 && at + count <= n) {
        const uint32_t a = index_of_block[layout.block[at]], b = index_of_block[layout.block[at + count - 1]];
        if (a != UINT32_MAX && b != UINT32_MAX && a <= b) near[img.blocks.chain[k]] = {a, b};
      }
      at += count;
    }
  }
  auto below = [&](uint64_t head, const std::string& key, size_t j) {  // key < block j's first key
    return head != block_heads[j] ? head < block_heads[j] : key < block_keys[j];
  };
  const size_t pk_at = s.offsets[s.index_parts];
  std::string rec(s.rs, '\0'), probe;
  WriteSecondaryFiles(img, n, sec, s, [&](const std::function<void(const char*)>& take) {
    for (uint32_t i = 0; i < x.count(); ++i) {
      std::memcpy(rec.data(), x.rec(i), s.rs);
      if (raise) s.key_order.RaiseCase(rec.data());
      probe.clear();
      key_order.AppendKey(rec.data() + pk_at, &probe);
      const uint64_t head = HeadOf(probe);
      // The last block whose first key is not above this one's.
      size_t found = SIZE_MAX;
      const auto [a, b] = near[px::GetShort(rec.data() + s.key_size)];
      for (uint32_t j = a; a != UINT32_MAX && j <= b; ++j) {
        if (!below(head, probe, j) && (j + 1 == block_keys.size() || below(head, probe, j + 1))) {
          found = j;
          break;
        }
      }
      if (found == SIZE_MAX) {
        size_t lo = 0, hi = block_keys.size();
        while (lo < hi) {
          const size_t mid = lo + (hi - lo) / 2;
          if (below(head, probe, mid)) hi = mid;
          else lo = mid + 1;
        }
        if (lo == 0) throw EngineError(Status::Internal, img.path, "a key before the first block");
        found = lo - 1;
      }
      px::PutShort(rec.data() + s.key_size, holding[found]);
      take(rec.data());
    }
  }, files);
  return true;
}

// The secondary indexes `secs` of the keyed table in `img` over `layout`:
// each carried over from its file when that holds the index of these
// records, built otherwise.
void OnThreads(size_t threads, const std::function<void(size_t)>& work);

void KeyedSecondaryFiles(platform::Env* env, const Image& img, const Layout& layout, int nk,
                         const std::vector<Secondary>& secs, const std::vector<std::string>& first_keys,
                         std::vector<std::pair<std::string, std::string>>* files,
                         const std::vector<XPrint>* known_prints = nullptr) {
  if (secs.empty()) return;
  std::vector<IndexDef> defs;
  std::vector<XShape> shapes;
  for (const auto& sec : secs) {
    defs.push_back(sec.def);
    shapes.push_back(ShapeFor(img, sec.def, nk));
  }
  std::vector<bool> present(secs.size());
  bool any = false;
  for (size_t i = 0; i < secs.size(); ++i) {
    present[i] = env->Exists(secs[i].x_path);
    any = any || present[i];
  }
  const std::vector<XPrint> prints =
      known_prints ? *known_prints : any ? PrintsOf(img, defs, shapes, nk) : std::vector<XPrint>(secs.size());
  // The carries, each from its own file, run side by side; what could not be
  // carried is then built in turn, and the first fault in index order is
  // thrown, as when they go one by one.
  struct Carried {
    bool done = false;
    FileContents files;
    std::exception_ptr fault;
  };
  std::vector<Carried> carried(secs.size());
  std::atomic<size_t> next{0};
  OnThreads(std::max<size_t>(1, std::min<size_t>(platform::ProcessorCount(), secs.size())), [&](size_t) {
    for (size_t i; (i = next++) < secs.size();) {
      if (!present[i]) continue;
      try {
        carried[i].done =
            CarrySecondaryFiles(env, img, layout, nk, secs[i], shapes[i], prints[i], first_keys, &carried[i].files);
      } catch (...) {
        carried[i].fault = std::current_exception();
      }
    }
  });
  for (size_t i = 0; i < secs.size(); ++i) {
    if (carried[i].fault) std::rethrow_exception(carried[i].fault);
    if (carried[i].done) {
      for (auto& f : carried[i].files) files->push_back(std::move(f));
      carried[i].files.clear();
      continue;
    }
    BuildSecondaryFiles(img, layout, nk, secs[i], files);
  }
}

// Runs `work(t)` for t in [0, threads): t = 0 on this thread, the others
// on threads of their own (on this one too when none can be had). The
// first fault, by t, is thrown once all are done.
void OnThreads(size_t threads, const std::function<void(size_t)>& work) {
  if (threads <= 1) {
    work(0);
    return;
  }
  std::vector<std::exception_ptr> faults(threads);
  auto run = [&](size_t t) {
    try {
      work(t);
    } catch (...) {
      faults[t] = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  size_t started = 1;
  for (; started < threads; ++started) {
    try {
      helpers.emplace_back(run, started);
    } catch (const std::system_error&) {
      break;
    }
  }
  run(0);
  for (size_t t = started; t < threads; ++t) run(t);
  for (auto& h : helpers) h.join();
  for (auto& f : faults) {
    if (f) std::rethrow_exception(f);
  }
}

// The record of the secondary index `def` (shaped `s`) for table record
// `r`, which goes at position `p` of `layout`, written at `x`; the text of
// a case-insensitive index upper-cased, as Paradox stores it.
void MakeSecondaryRecord(const Image& img, const Layout& layout, const IndexDef& def, int nk, const XShape& s,
                         uint32_t p, const char* r, char* x) {
  std::memset(x, 0, s.rs);
  size_t at = 0;
  for (int f : def.fields) {
    const size_t len = img.field_bytes(f - 1);
    std::memcpy(x + at, r + img.offsets[f - 1], len);
    at += len;
  }
  s.key_order.RaiseCase(x);
  if (nk > 0) {
    const size_t len = img.offsets[nk - 1] + img.field_bytes(nk - 1);
    std::memcpy(x + at, r, len);
    at += len;
    px::PutShort(x + at, layout.block[p]);
  } else {
    px::PutLong(x + at, static_cast<uint32_t>(p + 1));
    px::PutShort(x + at + 4, layout.block[p]);
    px::PutShort(x + at + 6, static_cast<uint16_t>(layout.slot[p] * img.rs));
  }
}

}  // namespace

void BuildSecondaryFiles(const Image& img, const Layout& layout, int nk, const Secondary& sec,
                         std::vector<std::pair<std::string, std::string>>* files) {
  const XShape s = ShapeFor(img, sec.def, nk);
  WriteSecondaryFiles(img, layout.order.size(), sec, s, [&](const std::function<void(const char*)>& take) {
    SortSecondaryRecords(img, layout, sec.def, nk, s, take);
  }, files);
}

std::vector<SecondaryOutcome> BuildSecondaryFilesApart(const Image& img, const Layout& layout, int nk,
                                                       const std::vector<Secondary>& secs,
                                                       const SecondaryBuildHooks& hooks) {
  std::vector<SecondaryOutcome> out(secs.size());
  if (secs.size() < 2 && !hooks.each && !hooks.read && !hooks.built) {
    for (size_t i = 0; i < secs.size(); ++i) {
      try {
        BuildSecondaryFiles(img, layout, nk, secs[i], &out[i].files);
      } catch (...) {
        out[i].error = std::current_exception();
      }
    }
    return out;
  }
  const size_t n = layout.order.size();
  std::vector<XShape> shapes;
  std::vector<std::optional<RecordSorter>> sorters(secs.size());
  SortBuffer share = SortBufferFor(img.path, nullptr);
  share.bytes = std::max<size_t>(1, share.bytes / std::max<size_t>(1, secs.size()));
  const size_t threads = std::max<size_t>(1, std::min<size_t>(platform::ProcessorCount(), secs.size()));
  // One sorter per thread sorts at a time, here and when they finish.
  for (size_t i = 0; i < secs.size(); ++i) {
    shapes.push_back(ShapeFor(img, secs[i].def, nk));
    sorters[i].emplace(shapes.back().key_order, shapes.back().rs, static_cast<uint32_t>(n), share, secs.size(),
                       threads);
  }
  {
    // A fault in reading the table is every index's: it is thrown as it
    // is. The records are read in batches by this thread, the next batch
    // while the last one goes to the sorters, shared out among the threads.
    std::unique_ptr<RecordStream> stream = img.held() ? nullptr : img.open_records();
    const size_t batch = std::max<size_t>(1, (size_t{1} << 21) / img.rs);
    std::string held[2];
    std::vector<const char*> records[2];
    for (int b = 0; b < 2; ++b) {
      held[b].assign(stream ? batch * img.rs : 0, '\0');
      records[b].resize(std::min(batch, n));
    }
    auto read = [&](int b, size_t from, size_t count) {
      for (size_t k = 0; k < count; ++k) {
        const size_t p = from + k;
        if (stream && layout.order[p] != p) {
          throw EngineError(Status::InvalidParameter, img.path, "records read from the file are indexed only in its order");
        }
        const char* r = stream ? stream->Next() : img.rec(layout.order[p]);
        if (!r) throw EngineError(Status::Corrupt, img.path, "the table changed while it was read");
        if (stream) {
          std::memcpy(held[b].data() + k * img.rs, r, img.rs);
          r = held[b].data() + k * img.rs;
        }
        records[b][k] = r;
        if (hooks.each) hooks.each(static_cast<uint32_t>(p), r);
      }
    };
    auto sort = [&](int b, size_t from, size_t count, size_t t, size_t of) {
      for (size_t i = t; i < secs.size(); i += of) {
        for (size_t k = 0; k < count; ++k) {
          MakeSecondaryRecord(img, layout, secs[i].def, nk, shapes[i], static_cast<uint32_t>(from + k), records[b][k],
                              sorters[i]->Next());
        }
      }
    };
    if (n > 0) read(0, 0, std::min(batch, n));
    for (size_t from = 0, b = 0; from < n; from += batch, b ^= 1) {
      const size_t count = std::min(batch, n - from);
      const size_t next = from + count;
      std::thread sorting;
      std::exception_ptr sort_fault;
      if (next < n) {
        try {
          sorting = std::thread([&, b, from, count] {
            try {
              OnThreads(threads, [&](size_t t) { sort(static_cast<int>(b), from, count, t, threads); });
            } catch (...) {
              sort_fault = std::current_exception();
            }
          });
        } catch (const std::system_error&) {
          // No thread to spare: this batch is sorted before the next is read.
        }
      }
      if (sorting.joinable()) {
        std::exception_ptr fault;
        try {
          read(static_cast<int>(b ^ 1), next, std::min(batch, n - next));
        } catch (...) {
          fault = std::current_exception();
        }
        sorting.join();
        // As on one thread: this batch's fault before the next one's.
        if (sort_fault) std::rethrow_exception(sort_fault);
        if (fault) std::rethrow_exception(fault);
      } else {
        OnThreads(threads, [&](size_t t) { sort(static_cast<int>(b), from, count, t, threads); });
        if (next < n) read(static_cast<int>(b ^ 1), next, std::min(batch, n - next));
      }
    }
    // Records that check the key order are all of the file's, as a pass
    // over the whole table would see them.
    if (hooks.each && stream && stream->Next()) {
      throw EngineError(Status::Corrupt, img.path, "the table changed while it was read");
    }
  }
  // The indexes are sorted and laid out side by side, one per processor;
  // each keeps its own result, so the order they finish in shows nowhere.
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<char> ready(secs.size(), 0);
  auto work = [&] {
    for (size_t i; (i = next++) < secs.size();) {
      if (!stop) {
        try {
          WriteSecondaryFiles(img, n, secs[i], shapes[i], [&](const std::function<void(const char*)>& take) {
            sorters[i]->Finish(take);
          }, &out[i].files);
        } catch (...) {
          out[i].error = std::current_exception();
        }
      }
      sorters[i].reset();
      std::lock_guard<std::mutex> hold(mutex);
      ready[i] = 1;
      changed.notify_all();
    }
  };
  if (!hooks.read && !hooks.built) {
    OnThreads(threads, [&](size_t) { work(); });
    return out;
  }
  // This thread hands each index on in order as soon as it and those
  // before it are made, while the others are still being made.
  std::vector<std::thread> makers;
  for (size_t t = 0; t < threads; ++t) {
    try {
      makers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  if (makers.empty()) work();
  std::exception_ptr thrown;
  try {
    bool go = !hooks.read || hooks.read();
    for (size_t i = 0; go && i < secs.size(); ++i) {
      {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [&] { return ready[i] != 0; });
      }
      go = !hooks.built || hooks.built(i, out[i]);
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  stop = true;
  for (auto& m : makers) m.join();
  if (thrown) std::rethrow_exception(thrown);
  return out;
}

void BuildSecondaryFilesTogether(const Image& img, const Layout& layout, int nk, const std::vector<Secondary>& secs,
                                 std::vector<std::pair<std::string, std::string>>* files) {
  std::vector<SecondaryOutcome> built = BuildSecondaryFilesApart(img, layout, nk, secs);
  for (auto& b : built) {
    if (b.error) std::rethrow_exception(b.error);
    for (auto& f : b.files) files->push_back(std::move(f));
  }
}

SecondaryPlan AddSecondariesInTurn(platform::Env* env, const Image& img, const std::vector<IndexDef>& defs,
                                   const std::function<void(FileContents)>& commit) {
  SecondaryPlan plan;
  if (defs.empty()) return plan;
  const IndexFileSet set = FindIndexFiles(img.path, env);
  std::vector<Secondary> secs = ReadSecondaries(env, img, set);
  const int nk = Keyed(img) ? img.info().key_field_count : 0;
  // A primary key is planned with the indexes after it only where adding it
  // writes the .PX alone: a streamed table keyed so already, no secondary
  // index to rebuild, and (as the read shows) every record in key order.
  const bool primary_first = defs[0].primary;
  if (primary_first) {
    if (defs.size() < 2 || img.held() || nk == 0 || static_cast<size_t>(nk) != defs[0].fields.size() ||
        !set.secondary.empty() || !secs.empty()) {
      return plan;
    }
    try {
      CheckPrimary(img, defs[0]);
    } catch (const EngineError&) {
      return plan;
    }
  } else if (nk > 0 && set.primary.empty()) {
    // A keyed table without its .PX is put back in key order by the first
    // index added: that one goes alone.
    return plan;
  }
  std::vector<Secondary> slots;
  std::exception_ptr refused;
  for (size_t d = primary_first ? 1 : 0; d < defs.size(); ++d) {
    const IndexDef& def = defs[d];
    if (def.primary) break;
    try {
      CheckNewSecondary(img, def, secs);
      CheckSecondaryLevel(img);
      // Each takes its place beside those added before it, as it would
      // once they were written.
      slots.push_back(PlaceSecondary(img, def, secs));
      secs.push_back(slots.back());
    } catch (...) {
      refused = std::current_exception();
      break;
    }
  }
  if (slots.empty() && !primary_first) {
    plan.error = refused;
    return plan;
  }
  const Layout layout = CurrentLayout(img);
  std::optional<KeyOrderCheck> check;
  if (primary_first) check.emplace(img, nk, layout.first, true);
  bool unordered = false;
  SecondaryBuildHooks hooks;
  if (check) {
    hooks.each = [&](uint32_t i, const char* r) { check->Take(i, r); };
    hooks.read = [&] {
      // Records out of key order are put in order by the primary key alone,
      // and the indexes after it are made for the new order.
      if (!check->ordered) {
        unordered = true;
        return false;
      }
      const std::string px_path = set.primary.empty() ? TableFiles(img.path).PathFor("PX") : set.primary;
      commit({{px_path, BuildPrimaryFile(img, layout, nk, &check->first_keys)}});
      ++plan.added;
      return true;
    };
  }
  hooks.built = [&](size_t, SecondaryOutcome& b) {
    if (b.error) {
      plan.error = b.error;
      return false;
    }
    commit(std::move(b.files));
    ++plan.added;
    return true;
  };
  BuildSecondaryFilesApart(img, layout, nk, slots, hooks);
  if (unordered) return SecondaryPlan{};
  if (!plan.error && plan.added == slots.size() + (primary_first ? 1 : 0)) plan.error = refused;
  return plan;
}

XShape ShapeFor(const Image& img, const IndexDef& def, int nk) {
  XShape s;
  const TableInfo& info = img.info();
  s.key_order.order = &OrderOf(info);
  for (size_t k = 0; k < def.fields.size(); ++k) {
    const int f = def.fields[k];
    s.fields.push_back(info.fields[f - 1]);
    s.numbers.push_back(static_cast<uint16_t>(f | (def.FieldDescending(k) ? px::kFieldDescending : 0)));
  }
  s.index_parts = def.fields.size();
  if (nk > 0) {
    for (int i = 0; i < nk; ++i) s.fields.push_back(info.fields[i]);
  } else {
    FieldDef tup;
    tup.name = kTupNo;
    tup.type = FieldType::Long;
    tup.size = 4;
    s.fields.push_back(tup);
  }
  FieldDef blk;
  blk.name = kBlkNum;
  blk.type = FieldType::Short;
  blk.size = 2;
  s.fields.push_back(blk);
  if (nk == 0) {
    FieldDef off = blk;
    off.name = kTupOffset;
    s.fields.push_back(off);
  }
  for (size_t i = s.index_parts; i < s.fields.size(); ++i) s.numbers.push_back(static_cast<uint16_t>(i + 1));
  for (const auto& f : s.fields) {
    s.offsets.push_back(s.rs);
    s.rs += RecordBytes(f);
  }
  for (size_t i = 0; i + 1 < s.fields.size(); ++i) {
    KeyPart p = PartFor(s.fields[i], s.offsets[i]);
    if (i < s.index_parts) {
      p.descending = def.FieldDescending(i);
      p.case_insensitive = def.case_insensitive && p.alpha;
    }
    s.key_order.parts.push_back(p);
  }
  s.key_size = s.offsets.back();
  return s;
}

std::string SecondaryRecords(const Image& img, const Layout& layout, const IndexDef& def, int nk, const XShape& s) {
  std::string sorted;
  sorted.reserve(layout.order.size() * s.rs);
  SortSecondaryRecords(img, layout, def, nk, s, [&](const char* x) { sorted.append(x, s.rs); });
  return sorted;
}

void SortSecondaryRecords(const Image& img, const Layout& layout, const IndexDef& def, int nk, const XShape& s,
                          const std::function<void(const char*)>& take) {
  const size_t n = layout.order.size();
  // A streamed table is read in its file's order, which is the layout's:
  // only the current layout streams.
  std::unique_ptr<RecordStream> stream = img.held() ? nullptr : img.open_records();
  auto make = [&](uint32_t p, char* x) {
    if (stream && layout.order[p] != p) {
      throw EngineError(Status::InvalidParameter, img.path, "records read from the file are indexed only in its order");
    }
    const char* r = stream ? stream->Next() : img.rec(layout.order[p]);
    if (!r) throw EngineError(Status::Corrupt, img.path, "the table changed while it was read");
    MakeSecondaryRecord(img, layout, def, nk, s, p, r, x);
  };
  SortRecords(s.key_order, s.rs, static_cast<uint32_t>(n), make, SortBufferFor(img.path, nullptr), take);
}

std::string PrimaryIndexFile(const Image& img) {
  const Layout layout = CurrentLayout(img);
  const int nk = img.info().key_field_count;
  if (img.held()) return BuildPrimaryFile(img, layout, nk);
  // A streamed table's first key of each block, taken in one pass.
  std::vector<std::string> first_keys;
  RecordsInKeyOrder(img, nk, layout.first, &first_keys);
  return BuildPrimaryFile(img, layout, nk, &first_keys);
}

FileContents FilesForAddIndex(platform::Env* env, const std::string& db_path, const IndexDef& def) {
  return PlanAddIndex(env, StreamTable(env, db_path), def);
}

FileContents FilesForRebuild(platform::Env* env, const std::string& db_path) {
  return PlanRebuild(env, StreamTable(env, db_path));
}

FileContents FilesForAddIndex(platform::Env* env, const Image& img, const IndexDef& def) {
  return PlanAddIndex(env, img, def);
}

FileContents FilesForRebuild(platform::Env* env, const Image& img) { return PlanRebuild(env, img); }

FileContents FilesForIndexesAnew(platform::Env* env, const Image& img, const std::vector<IndexDef>& defs) {
  return PlanIndexesAnew(env, img, defs);
}

void AddIndexToFile(const std::string& db_path, const IndexDef& def, platform::Env* env) {
  WithIoErrors([&] {
    if (!env) env = platform::Env::Default();
    CommitFiles(env, db_path, FilesForAddIndex(env, db_path, def));
  });
}

void RebuildIndexFiles(const std::string& db_path, platform::Env* env) {
  WithIoErrors([&] {
    if (!env) env = platform::Env::Default();
    CommitFiles(env, db_path, FilesForRebuild(env, db_path));
  });
}

bool RecordsInKeyOrder(const Image& img, int nk, const std::vector<uint32_t>& starts,
                       std::vector<std::string>* first_keys) {
  return WithIoErrors([&] {
    KeyOrderCheck check(img, nk, starts, first_keys != nullptr);
    ForEachRecord(img, [&](uint32_t i, const char* r) { check.Take(i, r); });
    if (first_keys) *first_keys = std::move(check.first_keys);
    return check.ordered;
  });
}

std::vector<std::pair<std::string, std::string>> IndexFilesForImage(const std::string& db_path,
                                                                    const std::string& db_image, platform::Env* env) {
  if (!env) env = platform::Env::Default();
  const IndexFileSet set = FindIndexFiles(db_path, env);
  std::vector<std::pair<std::string, std::string>> files;
  if (set.secondary.empty()) {
    // An unkeyed table without secondary indexes has nothing to build.
    const DbHeader header = ParseDbHeader(db_image, db_path);
    if (header.info.file_type != 0 || header.info.key_field_count <= 0) return files;
  }
  return IndexFilesForImage(TableImageView(db_path, db_image), env);
}

std::vector<std::pair<std::string, std::string>> IndexFilesForImage(const Image& img, platform::Env* env) {
  return IndexFilesForLayout(img, CurrentLayout(img), env);
}

std::vector<std::pair<std::string, std::string>> IndexFilesForLayout(const Image& img, const Layout& layout,
                                                                     platform::Env* env) {
  return WithIoErrors([&] {
    if (!env) env = platform::Env::Default();
    const std::string& db_path = img.path;
    const IndexFileSet set = FindIndexFiles(db_path, env);
    std::vector<std::pair<std::string, std::string>> files;
    if (!Keyed(img) && set.secondary.empty()) return files;
    // Secondary indexes of level 3 tables are of a form we do not write;
    // they are left as they are.
    std::vector<Secondary> secs;
    if (img.info().level >= 4) secs = ReadSecondaries(env, img, set);
    if (Keyed(img)) {
      const int nk = img.info().key_field_count;
      const std::string px_path = set.primary.empty() ? TableFiles(db_path).PathFor("PX") : set.primary;
      if (!img.held()) {
        std::vector<std::string> first_keys;
        if (!RecordsInKeyOrder(img, nk, layout.first, &first_keys)) {
          throw EngineError(Status::InvalidParameter, db_path,
                            "the records to be written are not in strict key order");
        }
        files.emplace_back(px_path, BuildPrimaryFile(img, layout, nk, &first_keys));
        KeyedSecondaryFiles(env, img, layout, nk, secs, first_keys, &files);
        return files;
      }
      const KeySpec key_order = PrimaryKeySpec(img.info(), nk);
      for (uint32_t i = 1; i < img.count(); ++i) {
        const int c = key_order.Compare(img.rec(layout.order[i - 1]), img.rec(layout.order[i]));
        if (c == 0) {
          std::vector<FieldDef> kf(img.info().fields.begin(), img.info().fields.begin() + nk);
          throw EngineError(Status::KeyViolation, db_path,
                            "records " + std::to_string(i) + " and " + std::to_string(i + 1) + " have the same key (" +
                                DescribeKey(kf, img.rec(layout.order[i])) + ")");
        }
        if (c > 0) {
          throw EngineError(Status::InvalidParameter, db_path,
                            "record " + std::to_string(i + 1) + " is out of key order in the file to be written");
        }
      }
      // A .PX that is gone is made again: the key is the header's.
      files.emplace_back(px_path, BuildPrimaryFile(img, layout, nk));
      std::vector<std::string> first_keys(layout.chain.size());
      size_t pk = 0;
      for (int i = 0; i < nk; ++i) pk += img.field_bytes(i);
      for (size_t k = 0; k < layout.chain.size(); ++k) {
        if (layout.counts[k] > 0) first_keys[k].assign(img.rec(layout.order[layout.first[k]]), pk);
      }
      KeyedSecondaryFiles(env, img, layout, nk, secs, first_keys, &files);
      return files;
    }
    BuildSecondaryFilesTogether(img, layout, 0, secs, &files);
    return files;
  });
}

struct LayoutIndexScan::State {
  platform::Env* env;
  const Image* img;
  const Layout* layout;
  IndexFileSet set;
  std::vector<Secondary> secs;
  int nk = 0;
  std::optional<KeyOrderCheck> check;  // keyed tables only
  uint32_t seen = 0;
  // The prints of the secondary indexes, when any has a file to carry.
  std::vector<IndexDef> defs;
  std::vector<XShape> shapes;
  std::vector<XPrint> prints;
  size_t pk = 0;
  std::string x;
};

LayoutIndexScan::LayoutIndexScan(platform::Env* env, const Image& img, const Layout& layout)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.env = env ? env : platform::Env::Default();
  s.img = &img;
  s.layout = &layout;
  WithIoErrors([&] {
    s.set = FindIndexFiles(img.path, s.env);
    if (!Keyed(img) || img.held()) return;
    s.nk = img.info().key_field_count;
    s.check.emplace(img, s.nk, layout.first, true);
    if (img.info().level >= 4) s.secs = ReadSecondaries(s.env, img, s.set);
    bool any = false;
    for (const auto& sec : s.secs) any = any || s.env->Exists(sec.x_path);
    if (!any) return;
    for (const auto& sec : s.secs) {
      s.defs.push_back(sec.def);
      s.shapes.push_back(ShapeFor(img, sec.def, s.nk));
    }
    s.prints.resize(s.secs.size());
    s.pk = img.offsets[s.nk - 1] + img.field_bytes(s.nk - 1);
  });
}

LayoutIndexScan::~LayoutIndexScan() = default;

void LayoutIndexScan::Take(uint32_t r, const char* rec) {
  State& s = *state_;
  ++s.seen;
  if (!s.check || !s.check->ordered) return;
  s.check->Take(r, rec);
  // As PrintsOf makes them.
  for (size_t i = 0; i < s.prints.size(); ++i) {
    s.x.resize(s.shapes[i].key_size);
    size_t at = 0;
    for (int f : s.defs[i].fields) {
      const size_t len = s.img->field_bytes(f - 1);
      std::memcpy(s.x.data() + at, rec + s.img->offsets[f - 1], len);
      at += len;
    }
    std::memcpy(s.x.data() + at, rec, s.pk);
    s.shapes[i].key_order.RaiseCase(s.x.data());
    s.prints[i].Add(s.x.data(), s.shapes[i].key_size);
  }
}

bool LayoutIndexScan::ordered() const { return !state_->check || state_->check->ordered; }

uint32_t LayoutIndexScan::seen() const { return state_->seen; }

std::vector<std::pair<std::string, std::string>> LayoutIndexScan::Files() {
  State& s = *state_;
  if (s.nk == 0) return IndexFilesForLayout(*s.img, *s.layout, s.env);
  return WithIoErrors([&] {
    if (!s.check->ordered || s.seen != s.layout->order.size()) {
      throw EngineError(Status::InvalidParameter, s.img->path, "the records to be written are not in strict key order");
    }
    std::vector<std::pair<std::string, std::string>> files;
    const std::string px_path = s.set.primary.empty() ? TableFiles(s.img->path).PathFor("PX") : s.set.primary;
    files.emplace_back(px_path, BuildPrimaryFile(*s.img, *s.layout, s.nk, &s.check->first_keys));
    KeyedSecondaryFiles(s.env, *s.img, *s.layout, s.nk, s.secs, s.check->first_keys, &files,
                        s.prints.empty() ? nullptr : &s.prints);
    return files;
  });
}

}  // namespace vexo::engine
