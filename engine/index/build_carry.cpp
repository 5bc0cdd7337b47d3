// Carrying a keyed table's secondary indexes over from their old .X files
// when these hold what the table gives them, the records' blocks renamed:
// a cheaper pass than sorting the index again.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "engine/index/build_internal.h"
#include "platform/system.h"
#include "platform/threads.h"

namespace vexo::engine::build_impl {

namespace {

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

}  // namespace

void XPrint::Add(const char* p, size_t n) {
  // The second sum is of the first hash mixed again: records that differ
  // already differ there, and the bytes are walked once.
  const uint64_t h = HashBytes(p, n, 0x243F6A8885A308D3ull);
  a += h;
  uint64_t z = h + 0x13198A2E03707344ull;
  z = (z ^ (z >> 32)) * 0xD6E8FEB86659FD93ull;
  b += z ^ (z >> 29);
}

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

namespace {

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
bool CarrySecondaryFiles(const Options& options, const Image& img, const Layout& layout, int nk, const Secondary& sec,
                         const XShape& s, const XPrint& want, const std::vector<std::string>& first_keys,
                         std::vector<std::pair<std::string, std::string>>* files) {
  const size_t n = layout.order.size();
  Image x;
  try {
    px::SecondaryHeader sh;
    x = LoadSecondary(options.env, sec.x_path, &sh);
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

}  // namespace

// The secondary indexes `secs` of the keyed table in `img` over `layout`:
// each carried over from its file when that holds the index of these
// records, built otherwise.
void KeyedSecondaryFiles(const Options& options, const Image& img, const Layout& layout, int nk,
                         const std::vector<Secondary>& secs, const std::vector<std::string>& first_keys,
                         std::vector<std::pair<std::string, std::string>>* files,
                         const std::vector<XPrint>* known_prints, const FileSink& ahead) {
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
    present[i] = options.env->Exists(secs[i].x_path);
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
  // A carry holds its old file twice (its bytes and its records) and the new
  // files it makes: it waits for the memory while other carries hold it, and
  // one that cannot have it even alone leaves its index to be built, within
  // the sort's share of the budget.
  MemoryBudget& budget = BudgetOf(options);
  // The file's records (its blocks hold a few more bytes than those) stand
  // for its size: the budget asks the file system nothing.
  std::vector<size_t> cost(secs.size(), 0);
  for (size_t i = 0; i < secs.size(); ++i) cost[i] = layout.order.size() * shapes[i].rs / 2 * 7 + (size_t{1} << 20);
  std::mutex mutex;
  std::condition_variable done_one;
  size_t carrying = 0;
  std::atomic<size_t> next{0};
  platform::RunOnThreads(std::max<size_t>(1, std::min<size_t>(platform::ProcessorCount(), secs.size())), [&](size_t) {
    for (size_t i; (i = next++) < secs.size();) {
      if (!present[i]) continue;
      MemoryBudget::Lease lease;
      {
        std::unique_lock<std::mutex> hold(mutex);
        while (!(lease = budget.TryReserve(cost[i])) && carrying > 0) done_one.wait(hold);
        if (!lease) continue;
        ++carrying;
      }
      try {
        carried[i].done =
            CarrySecondaryFiles(options, img, layout, nk, secs[i], shapes[i], prints[i], first_keys, &carried[i].files);
      } catch (...) {
        carried[i].fault = std::current_exception();
      }
      std::lock_guard<std::mutex> hold(mutex);
      lease.Release();
      --carrying;
      done_one.notify_all();
    }
  });
  for (size_t i = 0; i < secs.size(); ++i) {
    if (carried[i].fault) std::rethrow_exception(carried[i].fault);
    if (carried[i].done) {
      for (auto& f : carried[i].files) HandOn(ahead, files, std::move(f.first), std::move(f.second));
      carried[i].files = FileContents();
      continue;
    }
    if (!ahead) {
      BuildSecondaryFiles(options, img, layout, nk, secs[i], files);
      continue;
    }
    FileContents built;
    BuildSecondaryFiles(options, img, layout, nk, secs[i], &built);
    for (auto& f : built) ahead(std::move(f.first), std::move(f.second));
  }
}

}  // namespace vexo::engine::build_impl
