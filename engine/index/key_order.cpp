#include "engine/index/key_order.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

#include "engine/format/field_codec.h"
#include "engine/format/status.h"
#include "engine/format/text_form.h"
#include "engine/index/index.h"
#include "engine/index/record_sort.h"

namespace vexo::engine {

void KeySpec::AppendKey(const char* rec, std::string* out) const {
  for (const KeyPart& p : parts) {
    const size_t at = out->size();
    if (p.alpha) {
      order->AppendSortKey(std::string_view(rec + p.offset, p.length), p.case_insensitive, out);
    } else {
      out->append(rec + p.offset, p.length);
    }
    // A part's key is never a prefix of another's, so turning its bytes
    // over turns its order over.
    if (p.descending) {
      for (size_t i = at; i < out->size(); ++i) (*out)[i] = static_cast<char>(~(*out)[i]);
    }
  }
}

namespace {

// 16 bytes of a key at a time, big-endian and padded with zeros, held
// beside its position: the entries are sorted on those, and entries that
// agree are sorted again on the next 16 bytes, so that comparisons are
// integer compares on the entries rather than walks to the key bytes. Such
// an order never disagrees with that of the keys (bytes, then length).
struct SortEntry {
  uint64_t hi;
  uint64_t lo;
  uint32_t i;
};

uint64_t BigEndianAt(const unsigned char* p, size_t len, size_t from) {
  if (from + 8 <= len) {
    uint64_t v;
    std::memcpy(&v, p + from, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
  }
  uint64_t v = 0;
  for (size_t k = from; k < from + 8; ++k) v = (v << 8) | (k < len ? p[k] : 0u);
  return v;
}

// The order of entries: hi, then lo, then (when `by_length`) the keys'
// lengths.
bool EntryBefore(const SortEntry& a, const SortEntry& b, bool by_length, const std::vector<uint64_t>& at) {
  if (a.hi != b.hi) return a.hi < b.hi;
  if (a.lo != b.lo) return a.lo < b.lo;
  return by_length && at[a.i + 1] - at[a.i] < at[b.i + 1] - at[b.i];
}

// Digit d of an entry in that order, most significant first: 0..7 the
// bytes of hi from the highest, 8..15 those of lo, 16..19 the length's.
unsigned DigitOf(const SortEntry& e, int d, const std::vector<uint64_t>& at) {
  if (d < 8) return static_cast<unsigned>(e.hi >> (56 - 8 * d)) & 0xFF;
  if (d < 16) return static_cast<unsigned>(e.lo >> (56 - 8 * (d - 8))) & 0xFF;
  return static_cast<unsigned>((at[e.i + 1] - at[e.i]) >> (24 - 8 * (d - 16))) & 0xFF;
}

// The radix sort: stably on digits d.. (of `digits`), which the entries
// agree on before d; most significant digit first, each into 256 buckets
// in the order they come, a digit in which all agree passed over, and a
// bucket of a few entries sorted by comparison. Keys that differ early are
// settled in two or three passes rather than sixteen. Each pass moves the
// entries between the two arrays once, never back.
constexpr size_t kFew = 64;

void RadixIn(SortEntry* data, SortEntry* scratch, size_t n, int d, int digits, const std::vector<uint64_t>& at);

// Entries alike keep the order of their positions, as every sort here is
// stable: a comparison that ends on the position gives that order without
// a stable sort's buffer.
void SortByComparison(SortEntry* a, size_t n, bool by_length, const std::vector<uint64_t>& at) {
  std::sort(a, a + n, [&](const SortEntry& x, const SortEntry& y) {
    if (EntryBefore(x, y, by_length, at)) return true;
    if (EntryBefore(y, x, by_length, at)) return false;
    return x.i < y.i;
  });
}

void SortFew(SortEntry* a, size_t n, int digits, const std::vector<uint64_t>& at) {
  SortByComparison(a, n, digits > 16, at);
}

// The first digit from d on in which the n entries at `a` do not all
// agree (`digits` when none), its bucket sizes in `count`.
int SplittingDigit(const SortEntry* a, size_t n, int d, int digits, const std::vector<uint64_t>& at,
                   std::array<uint32_t, 256>* count) {
  for (; d < digits; ++d) {
    count->fill(0);
    for (size_t k = 0; k < n; ++k) ++(*count)[DigitOf(a[k], d, at)];
    if (std::find(count->begin(), count->end(), static_cast<uint32_t>(n)) == count->end()) return d;
  }
  return digits;
}

// Puts the n entries at `a`, by digit d, into `to` in buckets, whose starts
// it gives.
std::array<uint32_t, 256> Scatter(const SortEntry* a, size_t n, SortEntry* to, int d,
                                  const std::array<uint32_t, 256>& count, const std::vector<uint64_t>& at) {
  std::array<uint32_t, 256> start{};
  uint32_t sum = 0;
  for (size_t b = 0; b < 256; ++b) {
    start[b] = sum;
    sum += count[b];
  }
  std::array<uint32_t, 256> put = start;
  for (size_t k = 0; k < n; ++k) to[put[DigitOf(a[k], d, at)]++] = a[k];
  return start;
}

// Sorts the n entries at `from` into `to`; `from` is left as scratch.
void RadixTo(SortEntry* from, SortEntry* to, size_t n, int d, int digits, const std::vector<uint64_t>& at) {
  std::array<uint32_t, 256> count;
  if (n >= kFew) d = SplittingDigit(from, n, d, digits, at, &count);
  if (n < kFew || d == digits) {
    if (n < kFew) SortFew(from, n, digits, at);
    std::copy(from, from + n, to);
    return;
  }
  const std::array<uint32_t, 256> start = Scatter(from, n, to, d, count, at);
  for (size_t b = 0; b < 256; ++b) {
    if (count[b] > 1) RadixIn(to + start[b], from + start[b], count[b], d + 1, digits, at);
  }
}

// Sorts the n entries at `data` where they are, with `scratch` beside.
void RadixIn(SortEntry* data, SortEntry* scratch, size_t n, int d, int digits, const std::vector<uint64_t>& at) {
  if (n < kFew) return SortFew(data, n, digits, at);
  std::array<uint32_t, 256> count;
  d = SplittingDigit(data, n, d, digits, at, &count);
  if (d == digits) return;
  const std::array<uint32_t, 256> start = Scatter(data, n, scratch, d, count, at);
  for (size_t b = 0; b < 256; ++b) {
    if (count[b] == 1) {
      data[start[b]] = scratch[start[b]];
    } else if (count[b] > 1) {
      RadixTo(scratch + start[b], data + start[b], count[b], d + 1, digits, at);
    }
  }
}

void RadixSort(SortEntry* first, SortEntry* last, SortEntry* spare, bool by_length, const std::vector<uint64_t>& at) {
  RadixIn(first, spare, static_cast<size_t>(last - first), 0, by_length ? 20 : 16, at);
}

// Sorts entries [first, last), which agree on the key bytes before `offset`.
// `spare` has room for as many entries.
void SortFrom(SortEntry* first, SortEntry* last, SortEntry* spare, size_t offset, const unsigned char* base,
              const std::vector<uint64_t>& at) {
  auto len = [&](const SortEntry& e) { return at[e.i + 1] - at[e.i]; };
  bool longer = false;  // some key goes on past this window
  // Past the first window the entries come in key order, their keys all
  // over the buffer: each is fetched a few entries ahead.
  constexpr ptrdiff_t kAhead = 16;
  for (SortEntry* e = first; e != last; ++e) {
    if (offset > 0 && last - e > kAhead) __builtin_prefetch(base + at[e[kAhead].i] + offset);
    const size_t l = len(*e);
    e->hi = BigEndianAt(base + at[e->i], l, offset);
    e->lo = BigEndianAt(base + at[e->i], l, offset + 8);
    longer = longer || l > offset + 16;
  }
  // The entries come in the order of their positions (every sort here is
  // stable), so that keys this alike keep that order; keys alike in this
  // window (as many repeated values make them) are left so.
  const bool alike = std::all_of(first, last, [&](const SortEntry& e) {
    return e.hi == first->hi && e.lo == first->lo && (longer || len(e) == len(*first));
  });
  if (!alike && last - first >= 512) {
    RadixSort(first, last, spare, !longer, at);
  } else if (!alike) {
    // Nothing beyond: keys this alike differ in length alone.
    SortByComparison(first, static_cast<size_t>(last - first), !longer, at);
  }
  if (!longer) return;
  for (SortEntry* run = first; run != last;) {
    SortEntry* end = run + 1;
    while (end != last && end->hi == run->hi && end->lo == run->lo) ++end;
    if (end - run > 1) SortFrom(run, end, spare, offset + 16, base, at);
    run = end;
  }
}

}  // namespace

std::vector<uint32_t> SortedByKey(const KeySpec& order_by, uint32_t n,
                                  const std::function<const char*(uint32_t)>& rec) {
  std::string keys;
  std::vector<uint64_t> at(static_cast<size_t>(n) + 1, 0);
  for (uint32_t i = 0; i < n; ++i) {
    at[i] = keys.size();
    order_by.AppendKey(rec(i), &keys);
    if (i == 0) keys.reserve(keys.size() * n + keys.size() / 4 * n + 64);
  }
  at[n] = keys.size();
  const auto* base = reinterpret_cast<const unsigned char*>(keys.data());
  std::vector<SortEntry> entries(n), spare(n);
  for (uint32_t i = 0; i < n; ++i) entries[i].i = i;
  SortFrom(entries.data(), entries.data() + n, spare.data(), 0, base, at);
  std::vector<uint32_t> order(n);
  for (uint32_t k = 0; k < n; ++k) order[k] = entries[k].i;
  return order;
}

const SortOrder& OrderOf(const TableInfo& info) {
  return SortOrder::Get(info.sort_order, info.sort_order_id, info.code_page);
}

KeyPart PartFor(const FieldDef& f, size_t offset) {
  KeyPart p;
  p.offset = offset;
  p.length = RecordBytes(f);
  p.alpha = f.type == FieldType::Alpha;
  return p;
}

KeySpec PrimaryKeySpec(const TableInfo& info, int nk) {
  KeySpec order_by;
  order_by.order = &OrderOf(info);
  size_t offset = 0;
  for (int i = 0; i < nk; ++i) {
    order_by.parts.push_back(PartFor(info.fields[i], offset));
    offset += RecordBytes(info.fields[i]);
  }
  return order_by;
}

std::vector<uint32_t> KeyOrder(const Options& options, const TableInfo& info, int nk,
                               const std::vector<const char*>& records, const std::string& file) {
  const KeySpec order_by = PrimaryKeySpec(info, nk);
  // What is sorted: each record's key fields with its position behind them,
  // so that the sort's buffer holds keys rather than whole records.
  size_t key_bytes = 0;
  for (int i = 0; i < nk; ++i) key_bytes += RecordBytes(info.fields[i]);
  const size_t rs = key_bytes + 4;
  std::vector<uint32_t> order;
  order.reserve(records.size());
  std::string previous;
  SortRecords(
      order_by, rs, static_cast<uint32_t>(records.size()),
      [&](uint32_t i, char* out) {
        std::memcpy(out, records[i], key_bytes);
        std::memcpy(out + key_bytes, &i, 4);
      },
      SortBufferFor(file, options, SortNeed(rs, records.size())),
      [&](const char* r) {
        uint32_t at;
        std::memcpy(&at, r + key_bytes, 4);
        if (!order.empty() && order_by.Compare(previous.data(), r) == 0) {
          std::vector<FieldDef> kf(info.fields.begin(), info.fields.begin() + nk);
          throw EngineError(Status::KeyViolation, file,
                            "records " + std::to_string(order.back() + 1) + " and " + std::to_string(at + 1) +
                                " have the same key (" + DescribeKey(kf, records[at]) + ")");
        }
        previous.assign(r, rs);
        order.push_back(at);
      });
  return order;
}

std::vector<uint32_t> PrimaryKeyOrder(const Options& options, const TableInfo& info,
                                      const std::vector<const char*>& records, const std::string& file) {
  if (info.key_field_count <= 0 || static_cast<size_t>(info.key_field_count) > info.fields.size()) {
    std::vector<uint32_t> order(records.size());
    std::iota(order.begin(), order.end(), 0u);
    return order;
  }
  return KeyOrder(options, info, info.key_field_count, records, file);
}

std::string DescribeKey(const std::vector<FieldDef>& fields, const char* p) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += FormatValue(fields[i], DecodeField(fields[i], p));
    p += RecordBytes(fields[i]);
  }
  return out;
}

}  // namespace vexo::engine
