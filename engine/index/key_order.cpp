#include "engine/index/key_order.h"

#include <algorithm>
#include <numeric>

#include "engine/format/field_codec.h"
#include "engine/format/status.h"
#include "engine/format/text_form.h"
#include "engine/index/index.h"

namespace vexo::engine {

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
  KeySpec spec;
  spec.order = &OrderOf(info);
  size_t offset = 0;
  for (int i = 0; i < nk; ++i) {
    spec.parts.push_back(PartFor(info.fields[i], offset));
    offset += RecordBytes(info.fields[i]);
  }
  return spec;
}

std::vector<uint32_t> KeyOrder(const TableInfo& info, int nk, const std::vector<const char*>& records,
                               const std::string& file) {
  const KeySpec spec = PrimaryKeySpec(info, nk);
  std::vector<uint32_t> order(records.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return spec.Compare(records[a], records[b]) < 0; });
  for (size_t i = 1; i < order.size(); ++i) {
    if (spec.Compare(records[order[i - 1]], records[order[i]]) == 0) {
      std::vector<FieldDef> kf(info.fields.begin(), info.fields.begin() + nk);
      throw EngineError(Status::KeyViolation, file,
                        "records " + std::to_string(order[i - 1] + 1) + " and " + std::to_string(order[i] + 1) +
                            " have the same key (" + DescribeKey(kf, records[order[i]]) + ")");
    }
  }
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
