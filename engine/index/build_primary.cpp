// The primary index: a keyed table's .DB written in key order, its .PX,
// and the check that records already lie in key order.
#include <cstring>

#include "engine/index/build_internal.h"

namespace vexo::engine {

namespace build_impl {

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
                             const std::vector<std::string>* first_keys) {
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

// Primary keys: the order of the records, or the first duplicate.
std::vector<uint32_t> SortedForPrimary(const Options& options, const Image& img, int nk) {
  std::vector<const char*> records(img.count());
  for (uint32_t i = 0; i < img.count(); ++i) records[i] = img.rec(i);
  return KeyOrder(options, img.info(), nk, records, img.path);
}

bool InFileOrder(const std::vector<uint32_t>& order) {
  for (uint32_t i = 0; i < order.size(); ++i) {
    if (order[i] != i) return false;
  }
  return true;
}

}  // namespace build_impl

using namespace build_impl;

std::string PrimaryIndexFile(const Image& img) {
  const Layout layout = CurrentLayout(img);
  const int nk = img.info().key_field_count;
  if (img.held()) return BuildPrimaryFile(img, layout, nk);
  // A streamed table's first key of each block, taken in one pass.
  std::vector<std::string> first_keys;
  RecordsInKeyOrder(img, nk, layout.first, &first_keys);
  return BuildPrimaryFile(img, layout, nk, &first_keys);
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

}  // namespace vexo::engine
