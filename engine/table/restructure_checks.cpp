#include "engine/table/restructure_steps.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "engine/files/file_io.h"
#include "engine/files/storage.h"
#include "engine/files/table_checks.h"
#include "engine/files/table_files.h"
#include "engine/format/crypt.h"
#include "engine/format/db_file.h"
#include "engine/format/field_codec.h"
#include "engine/format/memo_file.h"
#include "engine/format/text_form.h"
#include "engine/index/build.h"
#include "engine/index/definition.h"
#include "engine/index/image.h"
#include "engine/index/key_order.h"
#include "platform/dates.h"
#include "platform/path.h"
#include "platform/text.h"

namespace vexo::engine::restructuring {

bool ChecksNothing(const val::FieldCheck& c) {
  return !c.required && !c.lookup && !c.minimum && !c.maximum && !c.default_value && !c.picture;
}

// A check value of field `from` in the record form of field `to`.
std::string CheckValueAs(const Conversion& p, const std::string& value, const FieldDef& from, const FieldDef& to,
                         const char* what) {
  if (SameShape(from, to)) return value;
  const Value v = DecodeField(from, value.data());
  std::string why;
  std::optional<Value> out = v.is_null() ? Value::Null() : ConvertFieldValue(v, from, to, &why);
  std::string bytes(RecordBytes(to), '\0');
  if (out) {
    try {
      EncodeField(to, *out, bytes.data(), p.path);
    } catch (const EngineError& e) {
      out.reset();
      why = e.detail();
    }
  }
  if (!out) {
    Refuse(p, Status::DataLoss,
           "the " + std::string(what) + " of field " + Quoted(to.name) + "'s validity check cannot become " +
               FieldTypeName(to.type) + ": " + why);
  }
  return bytes;
}

uint16_t MapField(const Conversion& p, uint16_t old_number, const std::string& what) {
  const int n = old_number < p.new_of_old.size() ? p.new_of_old[old_number] : 0;
  if (n == 0) {
    Refuse(p, Status::InvalidParameter,
           what + " uses field " + std::to_string(old_number) +
               ", which the new structure drops; referential integrity is not changed by a restructure");
  }
  return static_cast<uint16_t>(n);
}

bool NothingLeft(const val::ValFile& m) { return m.checks.empty() && m.detail_links.empty() && !m.master; }

// The other tables' .VALs as the link edits left them.
void PlanOtherChecks(OtherTables* others, ChecksOutcome* out) {
  for (auto& [key, o] : *others) {
    ChecksOutcome::Other done;
    done.lock = std::move(o.lock);
    done.path = o.path;
    if (o.changed) {
      if (o.file.detail_links.empty() && !o.file.master) o.file.links_section = false;
      if (NothingLeft(o.file)) {
        if (o.existed) done.action = ChecksOutcome::Action::Remove;
      } else {
        done.bytes = val::BuildValFile(o.file, o.path);
        val::ParseValFile(done.bytes, o.path);
        done.action = ChecksOutcome::Action::Write;
      }
    }
    out->others.push_back(std::move(done));
  }
}

// An index dropped that a link of the table uses, while the link stays, is refused.
void RefuseLinkIndexDropped(const Conversion& p, const RestructurePlan& plan, const val::ValFile& existing) {
  for (const auto& l : existing.detail_links) {
    bool link_dropped = false;
    for (const auto& d : plan.drop_links) {
      link_dropped = link_dropped || (!d.as_master && platform::EqualsIgnoreCase(d.name, l.name));
    }
    for (const auto& name : plan.drop_indexes) {
      if (!link_dropped && platform::EqualsIgnoreCase(name, l.index)) {
        Refuse(p, Status::InvalidParameter,
               "index " + Quoted(name) + " is the one link " + Quoted(l.name) + " uses; drop the link first");
      }
    }
  }
}

// The checks of `m` moved to their fields' new places, then edited as the plan says.
void MoveChecks(const Conversion& p, const RestructurePlan& plan, val::ValFile* m) {
  const auto& old_fields = p.old.info().fields;
  // Checks follow their fields; a dropped field's check goes with it.
  std::map<size_t, val::FieldCheck> checks;  // by new field index
  for (const auto& c : m->checks) {
    const int n = p.new_of_old[static_cast<size_t>(c.field) + 1];
    if (n == 0) continue;
    val::FieldCheck moved = c;
    moved.field = static_cast<uint8_t>(n - 1);
    const FieldDef& from = old_fields[c.field];
    const FieldDef& to = p.info.fields[static_cast<size_t>(n - 1)];
    if (moved.minimum) moved.minimum = CheckValueAs(p, *moved.minimum, from, to, "minimum");
    if (moved.maximum) moved.maximum = CheckValueAs(p, *moved.maximum, from, to, "maximum");
    if (moved.default_value) moved.default_value = CheckValueAs(p, *moved.default_value, from, to, "default");
    checks[static_cast<size_t>(n - 1)] = std::move(moved);
  }
  for (const auto& e : plan.check_edits) {
    if (e.field < 1 || e.field > static_cast<int>(p.info.fields.size())) {
      Refuse(p, Status::InvalidParameter,
             "a validity check names field " + std::to_string(e.field) + ", which the new structure lacks");
    }
    const size_t at = static_cast<size_t>(e.field - 1);
    if (e.op == CheckEdit::Op::Drop || ChecksNothing(e.check)) {
      checks.erase(at);
      continue;
    }
    val::FieldCheck c = e.check;
    c.field = static_cast<uint8_t>(at);
    // A changed check keeps the stored bytes of the one it replaces only
    // where they still fit; the writer fills in the rest.
    checks[at] = std::move(c);
  }
  m->checks.clear();
  for (auto& [at, c] : checks) m->checks.push_back(std::move(c));
}

// The fields the links of `m` name, moved to their new places.
void MoveLinkFields(const Conversion& p, val::ValFile* m) {
  for (auto& link : m->detail_links) {
    for (auto& f : link.fields) f = MapField(p, f, "link " + Quoted(link.name));
    if (link.index_field != 0) {
      link.index_field = MapField(p, link.index_field, "link " + Quoted(link.name));
      link.index = p.info.fields[link.index_field - 1u].name;
    }
  }
  if (m->master) {
    for (auto& f : m->master->key_fields) {
      f = MapField(p, f, "the key other tables' links refer to");
      if (f > p.nk) {
        Refuse(p, Status::InvalidParameter,
               "field " + std::to_string(f) + " is part of the key other tables' links refer to, and the new "
               "primary key does not hold it");
      }
    }
  }
}

// The table's part of `m`: its header's stamp, its fields and key.
void DescribeTable(const Conversion& p, val::ValFile* m) {
  const HeaderFields fields = DecodeHeaderFields(p.header);
  m->version = fields.version;
  m->change_count = fields.change_count2;
  m->table_stamp = p.info.level >= 4 ? fields.table_stamp : 0;
  m->next_field_id = static_cast<uint16_t>(p.info.fields.size() + 1);
  m->key_field_count = static_cast<uint16_t>(p.nk);
  m->fields.clear();
  for (size_t i = 0; i < p.info.fields.size(); ++i) {
    m->fields.push_back({static_cast<uint16_t>(i + 1), p.info.fields[i]});
  }
}

ChecksOutcome PlanChecks(const Conversion& p, const RestructurePlan& plan, const Image& img,
                         const std::vector<Secondary>& secondary) {
  ChecksOutcome out;
  const bool link_edits = !plan.add_links.empty() || !plan.drop_links.empty();
  std::optional<TableChecks> existing;
  std::string unreadable;
  Status unreadable_status = Status::Unsupported;
  try {
    existing = ReadTableChecks(p.path, p.options.env);
  } catch (const EngineError& e) {
    if (e.status() != Status::Unsupported && e.status() != Status::Corrupt) throw;
    unreadable = e.what();
    unreadable_status = e.status();
  }
  const bool same_key = p.nk == (Keyed(p.old) ? p.old.info().key_field_count : 0);
  if (!unreadable.empty()) {
    // What cannot be read is never written: it stays as it is while it
    // still describes the table, else the restructure stops.
    if (p.fields_in_place && same_key && plan.check_edits.empty() && !link_edits) {
      out.path = FindChecksFile(p.path, p.options.env);
      return out;
    }
    Refuse(p, unreadable_status,
           "its validity checks cannot be read (" + unreadable +
               "), so fields cannot move, change or go, nor checks, links or the key change, without losing them");
  }
  // A link needs its index; dropping the link in the same description
  // frees it.
  if (existing && !plan.drop_indexes.empty()) RefuseLinkIndexDropped(p, plan, existing->file);
  if (existing && p.fields_unchanged && same_key && plan.check_edits.empty() && !link_edits) {
    out.path = existing->path;
    out.checks = existing->file.checks.size();
    return out;
  }
  if (!existing && plan.check_edits.empty() && !link_edits) return out;

  val::ValFile m;
  const auto& old_fields = p.old.info().fields;
  if (existing) {
    m = existing->file;
    out.path = existing->path;
    if (m.fields.size() != old_fields.size()) {
      Refuse(p, Status::Unsupported,
             existing->path + " describes " + std::to_string(m.fields.size()) + " fields, the table " +
                 std::to_string(old_fields.size()) + "; it is not rewritten");
    }
  } else {
    out.path = TableFiles(p.path).PathFor("VAL");
    m.table_path = platform::HostFileNameOf(p.path);
  }
  MoveChecks(p, plan, &m);
  MoveLinkFields(p, &m);
  OtherTables others;
  for (const auto& d : plan.drop_links) DropLink(p, d, &m, &others);
  if (!p.fields_unchanged) FollowOnMasterSides(p, m, &others);
  for (const auto& a : plan.add_links) AddLink(p, a, img, secondary, &m, &others);
  // A .VAL without links has no links section (joinb.val, origin.val).
  if (link_edits && m.detail_links.empty() && !m.master) m.links_section = false;
  PlanOtherChecks(&others, &out);
  if (NothingLeft(m)) {
    if (existing) out.action = ChecksOutcome::Action::Remove;
    return out;
  }
  if (p.info.level != 4 && p.info.level != 5) {
    // The layout is known from files Paradox wrote for level 4 and 5 tables
    // only; another level's would be a guess.
    Refuse(p, Status::Unsupported,
           "validity checks of a level " + std::to_string(p.info.level) +
               " table cannot be written (the .VAL layout is known for levels 4 and 5)");
  }
  DescribeTable(p, &m);
  out.bytes = val::BuildValFile(m, out.path);
  // What is written must read back as the model it came from.
  val::ParseValFile(out.bytes, out.path);
  out.checks = m.checks.size();
  out.action = ChecksOutcome::Action::Write;
  return out;
}

}  // namespace vexo::engine::restructuring
