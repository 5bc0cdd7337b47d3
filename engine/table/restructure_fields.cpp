// The new table a restructure makes: its fields and key resolved from the
// plan against the old table's, and its header.
#include "engine/format/db_file.h"
#include "engine/format/field_codec.h"
#include "engine/format/text_form.h"
#include "engine/index/image.h"
#include "engine/table/restructure_steps.h"
#include "platform/path.h"

namespace vexo::engine::restructuring {

void ResolveFields(Conversion* p, const RestructurePlan& plan) {
  const auto& old = p->old.info().fields;
  if (plan.fields.empty()) {
    for (size_t i = 0; i < old.size(); ++i) p->fields.push_back({old[i], static_cast<int>(i + 1)});
  } else {
    p->fields = plan.fields;
  }
  p->new_of_old.assign(old.size() + 1, 0);
  for (size_t j = 0; j < p->fields.size(); ++j) {
    const NewField& nf = p->fields[j];
    if (nf.source < 0 || nf.source > static_cast<int>(old.size())) {
      Refuse(*p, Status::InvalidParameter,
             "new field " + Quoted(nf.def.name) + " names old field " + std::to_string(nf.source) +
                 ", which the table lacks (it has " + std::to_string(old.size()) + ")");
    }
    if (nf.source == 0) continue;
    if (p->new_of_old[static_cast<size_t>(nf.source)] != 0) {
      Refuse(*p, Status::InvalidParameter, "old field " + std::to_string(nf.source) + " is named by two new fields");
    }
    p->new_of_old[static_cast<size_t>(nf.source)] = static_cast<int>(j + 1);
    const FieldDef& from = old[static_cast<size_t>(nf.source - 1)];
    if (from.type != nf.def.type && !ConversionOffered(from.type, nf.def.type)) {
      Refuse(*p, Status::InvalidParameter,
             "field " + Quoted(from.name) + " cannot change from " + FieldTypeName(from.type) + " to " +
                 FieldTypeName(nf.def.type));
    }
  }
  p->fields_in_place = p->fields.size() >= old.size();
  for (size_t i = 0; p->fields_in_place && i < old.size(); ++i) {
    p->fields_in_place = p->fields[i].source == static_cast<int>(i + 1) && p->fields[i].def == old[i];
  }
  for (size_t j = old.size(); p->fields_in_place && j < p->fields.size(); ++j) {
    p->fields_in_place = p->fields[j].source == 0;
  }
  p->fields_unchanged = p->fields_in_place && p->fields.size() == old.size();

  const int old_nk = Keyed(p->old) ? p->old.info().key_field_count : 0;
  if (plan.key_field_count < 0) {
    for (int k = 1; k <= old_nk; ++k) {
      if (p->new_of_old[static_cast<size_t>(k)] != k) {
        Refuse(*p, Status::InvalidParameter,
               "key field " + Quoted(old[static_cast<size_t>(k - 1)].name) +
                   " no longer stands where the primary key needs it (the table's first fields, in order); "
                   "drop the key or declare it anew");
      }
    }
    p->nk = old_nk;
  } else {
    p->nk = plan.key_field_count;
    if (p->nk > kMaxKeyFields || p->nk > static_cast<int>(p->fields.size())) {
      Refuse(*p, Status::InvalidParameter, "a primary key of " + std::to_string(p->nk) + " fields is out of range");
    }
  }
}

// The new header: the table as TableSpec describes it, with what the old
// header carries over (name, sort order, change counts, the stamp its .VAL
// repeats).
void BuildHeader(Conversion* p) {
  const TableInfo& old = p->old.info();
  TableSpec wanted;
  for (const NewField& f : p->fields) wanted.fields.push_back(f.def);
  wanted.key_field_count = p->nk;
  wanted.level = old.level;
  wanted.code_page = old.code_page;
  wanted.sort_order_id = old.sort_order_id;
  wanted.sort_order = !old.sort_order.empty() ? old.sort_order : SortOrderName(old.sort_order_id);
  if (wanted.sort_order.empty()) wanted.sort_order = "ascii";
  // A record that outgrows the blocks takes the next block size the level allows.
  size_t rs = 0;
  for (const auto& f : wanted.fields) rs += RecordBytes(f);
  wanted.block_size_kb = old.block_size_kb;
  while (rs > static_cast<size_t>(wanted.block_size_kb) * 1024 - kBlockHeader &&
         BlockSizeAllowed(old.level, wanted.block_size_kb * 2)) {
    wanted.block_size_kb *= 2;
  }
  const std::string name = old.table_name.empty() ? platform::HostFileNameOf(p->path) : old.table_name;
  std::string h = BuildDbHeader(wanted, name, p->key, p->path);
  const HeaderFields was = DecodeHeaderFields(p->old.header.raw);
  HeaderFields fields = DecodeHeaderFields(h);
  fields.change_count1 = was.change_count1;
  fields.change_count2 = was.change_count2;
  if (fields.extended && was.extended) fields.table_stamp = was.table_stamp;
  EncodeHeaderFields(fields, &h);
  p->header = std::move(h);
  p->info = ParseDbHeader(p->header, p->path).info;
  size_t off = 0;
  for (const auto& f : p->info.fields) {
    p->offsets.push_back(off);
    off += RecordBytes(f);
    p->has_blobs = p->has_blobs || IsBlob(f.type);
  }
}

}  // namespace vexo::engine::restructuring
