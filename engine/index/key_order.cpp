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

// Sorts [first, last) stably, least significant digit first, on the bytes
// of hi, then lo, then (when `by_length`) on the keys' lengths: the order
// of the comparison below, ties kept in the order they come in. A byte in
// which every entry agrees is passed over. `spare` holds as many entries.
void RadixSort(SortEntry* first, SortEntry* last, SortEntry* spare, bool by_length, const std::vector<uint64_t>& at) {
  const size_t n = static_cast<size_t>(last - first);
  // Digit d: 0..7 the bytes of lo from the lowest, 8..15 those of hi; the
  // length's bytes (16..19) come first of all when it counts.
  auto digit = [&](const SortEntry& e, int d) -> unsigned {
    if (d < 8) return static_cast<unsigned>(e.lo >> (8 * d)) & 0xFF;
    if (d < 16) return static_cast<unsigned>(e.hi >> (8 * (d - 8))) & 0xFF;
    return static_cast<unsigned>((at[e.i + 1] - at[e.i]) >> (8 * (d - 16))) & 0xFF;
  };
  const int digits = by_length ? 20 : 16;
  std::vector<std::array<uint32_t, 256>> counts(static_cast<size_t>(digits));
  for (auto& c : counts) c.fill(0);
  for (SortEntry* e = first; e != last; ++e) {
    for (int d = 0; d < digits; ++d) ++counts[static_cast<size_t>(d)][digit(*e, d)];
  }
  SortEntry* from = first;
  SortEntry* to = spare;
  auto pass = [&](int d) {
    auto& c = counts[static_cast<size_t>(d)];
    uint32_t sum = 0;
    for (auto& k : c) {
      if (k == n) return;  // one value for all: nothing moves
      const uint32_t here = k;
      k = sum;
      sum += here;
    }
    for (SortEntry* e = from; e != from + n; ++e) to[c[digit(*e, d)]++] = *e;
    std::swap(from, to);
  };
  if (by_length) {
    for (int d = 16; d < 20; ++d) pass(d);
  }
  for (int d = 0; d < 16; ++d) pass(d);
  if (from != first) std::copy(from, from + n, first);
}

// Sorts entries [first, last), which agree on the key bytes before `offset`.
// `spare` has room for as many entries.
void SortFrom(SortEntry* first, SortEntry* last, SortEntry* spare, size_t offset, const unsigned char* base,
              const std::vector<uint64_t>& at) {
  auto len = [&](const SortEntry& e) { return at[e.i + 1] - at[e.i]; };
  bool longer = false;  // some key goes on past this window
  for (SortEntry* e = first; e != last; ++e) {
    const size_t l = len(*e);
    e->hi = BigEndianAt(base + at[e->i], l, offset);
    e->lo = BigEndianAt(base + at[e->i], l, offset + 8);
    longer = longer || l > offset + 16;
  }
  // The entries come in the order of their positions (every sort here is
  // stable), so that keys this alike keep that order.
  if (last - first >= 512) {
    RadixSort(first, last, spare, !longer, at);
  } else {
    std::stable_sort(first, last, [&](const SortEntry& a, const SortEntry& b) {
      if (a.hi != b.hi) return a.hi < b.hi;
      if (a.lo != b.lo) return a.lo < b.lo;
      // Nothing beyond: keys this alike differ in length alone.
      return !longer && len(a) < len(b);
    });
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

std::vector<uint32_t> KeyOrder(const TableInfo& info, int nk, const std::vector<const char*>& records,
                               const std::string& file) {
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
      SortBufferFor(file, nullptr),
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

std::vector<uint32_t> PrimaryKeyOrder(const TableInfo& info, const std::vector<const char*>& records,
                                      const std::string& file) {
  if (info.key_field_count <= 0 || static_cast<size_t>(info.key_field_count) > info.fields.size()) {
    std::vector<uint32_t> order(records.size());
    std::iota(order.begin(), order.end(), 0u);
    return order;
  }
  return KeyOrder(info, info.key_field_count, records, file);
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
