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


// Field numbers as text ("2, 4").
std::string FieldList(const std::vector<uint16_t>& fields) {
  std::string out;
  for (uint16_t f : fields) out += (out.empty() ? "" : ", ") + std::to_string(f);
  return out;
}

// The .DB named `name` in the table's directory, letter case not counted;
// empty when there is none. A name with a directory is refused: a link's
// two tables are in one directory, and their .VALs name each other by file
// name alone.
std::string FindSibling(const Conversion& p, const std::string& name, const std::string& what) {
  if (name.empty()) Refuse(p, Status::InvalidParameter, what + " is not named");
  if (name.find_first_of("/\\:") != std::string::npos) {
    Refuse(p, Status::InvalidParameter,
           what + " " + Quoted(name) + " is named with a directory; it must be in the table's own and named by "
           "its file name");
  }
  std::string file = name;
  const std::string ext = platform::ExtractFileExt(file);
  if (ext.empty()) {
    file += ".DB";
  } else if (!platform::EqualsIgnoreCase(ext, ".db")) {
    Refuse(p, Status::InvalidParameter, what + " " + Quoted(name) + " is not a Paradox table (.DB)");
  }
  const std::string dir = platform::HostDirOf(p.path);
  std::vector<std::string> names;
  for (auto& e : p.options.env->ListDirectory(dir)) names.push_back(std::move(e.name));
  // The one spelt as asked first, as the other companions are found.
  const std::string found = platform::FindNameIgnoringCase(names, file);
  if (found.empty()) return "";
  return platform::JoinHostPath(dir, found);
}

// The name a table goes by in links: as its .VAL records its path, where
// that is the same file (Paradox spells it as the table was opened: the
// samples' links name "fk1.DB" and "multiple.DB" for fk1.db and
// multiple.db), else as its file is named.
std::string LinkNameOf(const std::string& recorded_path, const std::string& db) {
  const std::string file = platform::HostFileNameOf(db);
  const size_t cut = recorded_path.find_last_of("\\/:");
  const std::string recorded = cut == std::string::npos ? recorded_path : recorded_path.substr(cut + 1);
  return platform::EqualsIgnoreCase(recorded, file) ? recorded : file;
}

bool SameTableName(const std::string& a, const std::string& b) {
  return platform::EqualsIgnoreCase(a, b);
}

// The other table's .VAL, read once: a new model (from its .DB header) when
// it has none. What cannot be read is refused, never rewritten.
OtherChecks& OtherFor(const Conversion& p, OtherTables* others, const std::string& db) {
  const std::string key = platform::AsciiUpper(db);
  auto it = others->find(key);
  if (it != others->end()) return it->second;
  OtherChecks o;
  o.db = db;
  if (p.lock_others) {
    // Its own interrupted writes are finished first; then nobody may open it
    // while its .VAL is read and replaced.
    FinishInterruptedWrites(p.options.env, db);
    o.lock = LockTableFile(p.options.env, db, platform::FileLock::Mode::Exclusive);
  }
  o.image = LoadTable(p.options.env, db);
  const Image& other = o.image;
  const TableInfo& info = other.info();
  std::optional<TableChecks> existing = ReadTableChecks(db, p.options.env);
  if (existing) {
    o.path = existing->path;
    o.file = std::move(existing->file);
    o.existed = true;
    if (o.file.fields.size() != info.fields.size()) {
      Refuse(p, Status::Unsupported,
             o.path + " describes " + std::to_string(o.file.fields.size()) + " fields, its table " +
                 std::to_string(info.fields.size()) + "; it is not rewritten");
    }
  } else {
    o.path = TableFiles(db).PathFor("VAL");
    o.file.table_path = platform::HostFileNameOf(db);
    const HeaderFields fields = DecodeHeaderFields(other.header.raw);
    o.file.version = fields.version;
    o.file.change_count = fields.change_count2;
    o.file.table_stamp = info.level >= 4 ? fields.table_stamp : 0;
    o.file.next_field_id = static_cast<uint16_t>(info.fields.size() + 1);
    o.file.key_field_count = static_cast<uint16_t>(Keyed(other) ? info.key_field_count : 0);
    for (size_t i = 0; i < info.fields.size(); ++i) {
      o.file.fields.push_back({static_cast<uint16_t>(i + 1), info.fields[i]});
    }
  }
  return others->emplace(key, std::move(o)).first->second;
}

// The canonical bytes of the values at `fields` (1-based) of the record
// of `img` at `rec`, each in the form of the matching field of `as`;
// nullopt when all are blank.
std::optional<std::string> LinkKey(const Image& img, const char* rec, const std::vector<uint16_t>& fields,
                                   const std::vector<FieldDef>& as, const std::string& file) {
  std::string out;
  bool any = false;
  for (size_t k = 0; k < fields.size(); ++k) {
    const size_t i = fields[k] - 1u;
    const Value v = DecodeField(img.info().fields[i], rec + img.offsets[i]);
    any = any || !v.is_null();
    std::string bytes(RecordBytes(as[k]), '\0');
    EncodeField(as[k], v, bytes.data(), file);
    out += bytes;
  }
  if (!any) return std::nullopt;
  return out;
}

// Whether a detail field can hold the master's key field: the same type and
// size, or a long integer for an autoincrement key.
bool LinkFieldsMatch(const FieldDef& detail, const FieldDef& master) {
  if (master.type == FieldType::AutoInc && detail.type == FieldType::Long) return true;
  return detail.type == master.type && detail.size == master.size;
}

// Every record of `img` whose link fields are not all blank must find its
// master record.
void CheckDetailRecords(const Conversion& p, const Image& img, const Image& master, const val::DetailLink& link) {
  std::vector<FieldDef> as;
  for (uint16_t f : link.fields) as.push_back(img.info().fields[f - 1u]);
  std::set<std::string> keys;
  ForEachRecord(master, [&](uint32_t, const char* rec) {
    if (auto k = LinkKey(master, rec, link.master_fields, as, master.path)) keys.insert(std::move(*k));
  });
  ForEachRecord(img, [&](uint32_t r, const char* rec) {
    std::optional<std::string> k = LinkKey(img, rec, link.fields, as, p.path);
    if (!k || keys.count(*k)) return;
    std::string values;
    for (uint16_t f : link.fields) {
      const FieldDef& def = img.info().fields[f - 1u];
      values += (values.empty() ? "" : ", ") + FormatValue(def, DecodeField(def, rec + img.offsets[f - 1u]));
    }
    Refuse(p, Status::KeyViolation,
           "link " + Quoted(link.name) + " cannot be added: record " + std::to_string(r + 1) + " holds " +
               Quoted(values) + ", which master table " + platform::HostFileNameOf(master.path) +
               " does not have (every record needs its master record, or blank link fields)");
  });
}

// This table's index on `fields` among the new secondary indexes: as a link
// records it, a single-field index by its field, any other by its name.
std::pair<std::string, uint16_t> LinkIndex(const Image& img, const std::vector<Secondary>& secondary,
                                           const std::vector<uint16_t>& fields) {
  for (const Secondary& s : secondary) {
    if (s.def.fields.size() != fields.size()) continue;
    if (!std::equal(fields.begin(), fields.end(), s.def.fields.begin())) continue;
    if (UsesSingleFieldFile(img.info(), s.def)) {
      return {img.info().fields[fields[0] - 1u].name, fields[0]};
    }
    return {s.def.name, 0};
  }
  return {"", 0};
}

// The master's fields a link added refers to: its whole primary key, its
// first `nk` fields.
std::vector<uint16_t> LinkMasterFields(const Conversion& p, const LinkAdd& add, const std::string& what,
                                       const std::string& master_name, size_t nk) {
  std::vector<uint16_t> master_fields = add.master_fields;
  if (master_fields.empty()) {
    for (size_t i = 1; i <= nk; ++i) master_fields.push_back(static_cast<uint16_t>(i));
  }
  for (size_t k = 0; k < master_fields.size(); ++k) {
    if (master_fields.size() != nk || master_fields[k] != k + 1) {
      Refuse(p, Status::InvalidParameter,
             what + " refers to fields " + FieldList(master_fields) + " of " + master_name +
                 "; a link refers to the master's whole primary key, its first " + std::to_string(nk) + " fields");
    }
  }
  return master_fields;
}

// This table's fields of a link added: one for each key field of the
// master, each once, each stored as that key field is.
void CheckLinkFields(const Conversion& p, const LinkAdd& add, const std::string& what, const TableInfo& mi,
                     const std::string& master_name, size_t nk) {
  if (add.fields.size() != nk) {
    Refuse(p, Status::InvalidParameter,
           what + " has " + std::to_string(add.fields.size()) + " fields, but the primary key of " + master_name +
               " has " + std::to_string(nk));
  }
  std::set<uint16_t> seen;
  for (size_t k = 0; k < nk; ++k) {
    const uint16_t f = add.fields[k];
    if (f < 1 || f > p.info.fields.size()) {
      Refuse(p, Status::InvalidParameter,
             what + " names field " + std::to_string(f) + " of " + std::to_string(p.info.fields.size()));
    }
    if (!seen.insert(f).second) Refuse(p, Status::InvalidParameter, what + " names field " + std::to_string(f) + " twice");
    const FieldDef& d = p.info.fields[f - 1u];
    const FieldDef& k_def = mi.fields[k];
    if (!LinkFieldsMatch(d, k_def)) {
      Refuse(p, Status::InvalidParameter,
             what + ": field " + Quoted(d.name) + " (" + FieldTypeName(d.type) + " " + std::to_string(d.size) +
                 ") does not match key field " + Quoted(k_def.name) + " of " + master_name + " (" +
                 FieldTypeName(k_def.type) + " " + std::to_string(k_def.size) + ")");
    }
  }
}

// The master's side of link `link` added, in its .VAL `o`.
void AddMasterSide(const Conversion& p, const val::ValFile& m, const val::DetailLink& link, const std::string& master_name,
                   OtherChecks* o) {
  val::ValFile& mf = o->file;
  if (!mf.master) {
    mf.master.emplace();
    mf.master->key_fields = link.master_fields;
  } else if (mf.master->key_fields != link.master_fields) {
    Refuse(p, Status::Unsupported,
           o->path + " says other tables refer to fields " + FieldList(mf.master->key_fields) +
               " of " + master_name + ", not its primary key " + FieldList(link.master_fields));
  }
  const std::string detail_name = LinkNameOf(m.table_path, p.path);
  for (const auto& l : mf.master->links) {
    if (platform::EqualsIgnoreCase(l.name, link.name) && SameTableName(l.detail_table, detail_name)) {
      Refuse(p, Status::InvalidParameter,
             o->path + " already has a link named " + Quoted(l.name) + " from this table; drop it first");
    }
  }
  val::MasterLink back;
  back.name = link.name;
  back.detail_table = detail_name;
  back.detail_index = link.index;
  back.detail_index_field = link.index_field;
  back.update_rule = link.update_rule;
  back.detail_fields = link.fields;
  // The master's side lists its links as they came.
  mf.master->links.push_back(std::move(back));
  o->changed = true;
}

void AddLink(const Conversion& p, const LinkAdd& add, const Image& img, const std::vector<Secondary>& secondary,
             val::ValFile* m, OtherTables* others) {
  const std::string what = "link " + Quoted(add.name);
  if (add.name.empty()) Refuse(p, Status::InvalidParameter, "a link added has no name");
  if (add.name.size() >= val::valh::kLinkNameRoom) {
    Refuse(p, Status::InvalidParameter,
           what + ": a link's name has at most " + std::to_string(val::valh::kLinkNameRoom - 1) + " characters");
  }
  for (const auto& l : m->detail_links) {
    if (platform::EqualsIgnoreCase(l.name, add.name)) {
      Refuse(p, Status::InvalidParameter, "the table already has a link named " + Quoted(l.name));
    }
  }
  const std::string master_db = FindSibling(p, add.master, what + "'s master table");
  if (master_db.empty()) {
    Refuse(p, Status::NotFound, what + ": master table " + Quoted(add.master) + " is not in the table's directory");
  }
  if (SameTableName(platform::HostFileNameOf(master_db), platform::HostFileNameOf(p.path))) {
    Refuse(p, Status::InvalidParameter, what + ": a table cannot be its own master");
  }
  OtherChecks& o = OtherFor(p, others, master_db);
  const Image& master = o.image;
  const TableInfo& mi = master.info();
  const std::string master_name = LinkNameOf(o.file.table_path, master_db);
  const size_t nk = Keyed(master) ? mi.key_field_count : 0;
  if (nk == 0) {
    Refuse(p, Status::InvalidParameter, what + ": master table " + master_name + " has no primary key");
  }
  const std::vector<uint16_t> master_fields = LinkMasterFields(p, add, what, master_name, nk);
  CheckLinkFields(p, add, what, mi, master_name, nk);
  const auto [index, index_field] = LinkIndex(img, secondary, add.fields);
  if (index.empty()) {
    Refuse(p, Status::InvalidParameter,
           what + ": the table has no secondary index on fields " + FieldList(add.fields) +
               " (in that order); add one first or in the same restructure");
  }
  if (p.info.level != 4 && p.info.level != 5) {
    Refuse(p, Status::Unsupported,
           what + ": the table is of level " + std::to_string(p.info.level) +
               "; the .VAL layout is known for levels 4 and 5");
  }
  if (add.update_rule != val::kUpdateRestrict && add.update_rule != val::kUpdateCascade) {
    Refuse(p, Status::InvalidParameter, what + ": update rule " + std::to_string(add.update_rule) + " is not known");
  }
  if (mi.level != 4 && mi.level != 5) {
    Refuse(p, Status::Unsupported,
           what + ": master table " + master_name + " is of level " + std::to_string(mi.level) +
               "; the .VAL layout is known for levels 4 and 5");
  }

  val::DetailLink link;
  link.name = add.name;
  link.index = index;
  link.index_field = index_field;
  link.master_table = master_name;
  link.update_rule = add.update_rule;
  link.fields = add.fields;
  link.master_fields = master_fields;
  CheckDetailRecords(p, img, master, link);
  AddMasterSide(p, *m, link, master_name, &o);

  // The detail side keeps its links in order of their names (multiple.val,
  // C.VAL).
  auto at = std::find_if(m->detail_links.begin(), m->detail_links.end(), [&](const val::DetailLink& l) {
    return platform::AsciiUpper(l.name) > platform::AsciiUpper(link.name);
  });
  m->detail_links.insert(at, std::move(link));
}

// Removes from the other table's .VAL the side of link `name` that names
// this table; a missing other table or .VAL leaves nothing to do.
void DropOtherSide(const Conversion& p, const std::string& other_table, const std::string& name, bool this_is_master,
                   OtherTables* others) {
  const std::string db = FindSibling(p, other_table, "the other table of link " + Quoted(name));
  if (db.empty()) return;
  OtherChecks& o = OtherFor(p, others, db);
  const std::string me = platform::HostFileNameOf(p.path);
  if (this_is_master) {
    auto& links = o.file.detail_links;
    const size_t before = links.size();
    links.erase(std::remove_if(links.begin(), links.end(), [&](const val::DetailLink& l) {
                  return platform::EqualsIgnoreCase(l.name, name) && SameTableName(l.master_table, me);
                }), links.end());
    o.changed = o.changed || links.size() != before;
  } else if (o.file.master) {
    auto& links = o.file.master->links;
    const size_t before = links.size();
    links.erase(std::remove_if(links.begin(), links.end(), [&](const val::MasterLink& l) {
                  return platform::EqualsIgnoreCase(l.name, name) && SameTableName(l.detail_table, me);
                }), links.end());
    o.changed = o.changed || links.size() != before;
    if (links.empty()) o.file.master.reset();
  }
}

void DropLink(const Conversion& p, const LinkDrop& drop, val::ValFile* m, OtherTables* others) {
  auto other_matches = [&](const std::string& table) {
    if (drop.other.empty()) return true;
    const std::string want = platform::ExtractFileExt(drop.other).empty() ? drop.other + ".DB" : drop.other;
    return SameTableName(table, want);
  };
  if (!drop.as_master) {
    auto& links = m->detail_links;
    auto it = std::find_if(links.begin(), links.end(), [&](const val::DetailLink& l) {
      return platform::EqualsIgnoreCase(l.name, drop.name) && other_matches(l.master_table);
    });
    if (it == links.end()) Refuse(p, Status::NotFound, "the table has no link named " + Quoted(drop.name) + " to a master");
    const std::string master = it->master_table, name = it->name;
    links.erase(it);
    DropOtherSide(p, master, name, /*this_is_master=*/false, others);
    return;
  }
  std::vector<size_t> found;
  if (m->master) {
    for (size_t i = 0; i < m->master->links.size(); ++i) {
      const auto& l = m->master->links[i];
      if (platform::EqualsIgnoreCase(l.name, drop.name) && other_matches(l.detail_table)) found.push_back(i);
    }
  }
  if (found.empty()) Refuse(p, Status::NotFound, "the table is the master of no link named " + Quoted(drop.name));
  if (found.size() > 1) {
    Refuse(p, Status::InvalidParameter,
           "the table is the master of " + std::to_string(found.size()) + " links named " + Quoted(drop.name) +
               "; name the detail table of the one to drop");
  }
  const val::MasterLink l = m->master->links[found[0]];
  m->master->links.erase(m->master->links.begin() + static_cast<std::ptrdiff_t>(found[0]));
  if (m->master->links.empty()) m->master.reset();
  DropOtherSide(p, l.detail_table, l.name, /*this_is_master=*/true, others);
}

// The master side of each link this table keeps names this table's fields
// and index: when they move, the masters' .VALs follow. A master that is
// gone, or whose .VAL cannot be read, is left as it is.
void FollowOnMasterSides(const Conversion& p, const val::ValFile& m, OtherTables* others) {
  const std::string me = platform::HostFileNameOf(p.path);
  for (const auto& l : m.detail_links) {
    const std::string db = FindSibling(p, l.master_table, "the master table of link " + Quoted(l.name));
    if (db.empty()) continue;
    OtherChecks* o = nullptr;
    try {
      o = &OtherFor(p, others, db);
    } catch (const EngineError& e) {
      if (e.status() != Status::Corrupt && e.status() != Status::Unsupported) throw;
      continue;
    }
    if (!o->file.master) continue;
    for (auto& back : o->file.master->links) {
      if (!platform::EqualsIgnoreCase(back.name, l.name) || !SameTableName(back.detail_table, me)) continue;
      if (back.detail_fields == l.fields && back.detail_index == l.index && back.detail_index_field == l.index_field) {
        continue;
      }
      back.detail_fields = l.fields;
      back.detail_index = l.index;
      back.detail_index_field = l.index_field;
      o->changed = true;
    }
  }
}

}  // namespace vexo::engine::restructuring
