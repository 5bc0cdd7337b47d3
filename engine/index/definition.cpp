#include "engine/index/definition.h"

#include <algorithm>

#include "engine/files/options.h"
#include "engine/format/status.h"
#include "platform/path.h"
#include "platform/text.h"

namespace vexo::engine {

namespace {

// A `y_path` that is given is kept as it stands; an empty one is built from the table's path and
// the .Y extension that goes with `x_ext`. PlaceSecondary relies on this and passes an empty one.
Secondary SlotFor(const std::string& db_path, const std::string& x_path, const std::string& x_ext,
                  const std::string& y_path, const IndexDef& def) {
  Secondary s;
  s.def = def;
  s.x_path = x_path;
  s.x_ext = x_ext;
  s.composite = IsCompositeExt(x_ext);
  s.y_ext = YExtFor(x_ext);
  s.y_path = y_path.empty() ? TableFiles(db_path).PathFor(s.y_ext) : y_path;
  return s;
}

// Refuses an index that names one field twice: its key would hold the same
// value twice and no Paradox program could have made it.
void CheckEachFieldOnce(const Image& img, const IndexDef& def) {
  for (size_t i = 0; i < def.fields.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (def.fields[j] != def.fields[i]) continue;
      throw EngineError(Status::InvalidParameter, img.path,
                        "field " + platform::QuotedVisibly(FieldName(img.info(), def.fields[i])) +
                            " is named twice in the index's fields; an index takes each field once");
    }
  }
}

// The characters a file name on Windows cannot hold. An index's name is not
// part of its files' names (.XGn are numbered), but programs that show or
// pass it on take it for one, so none of them is taken in a new name.
constexpr std::string_view kNotInAName = "\\/:*?\"<>|";

// The name a new .XGn index records in its header.
void CheckStoredName(const Image& img, const IndexDef& def) {
  const TableInfo& info = img.info();
  const std::string shown = platform::QuotedVisibly(def.name);
  for (size_t f = 1; f <= info.fields.size(); ++f) {
    if (!platform::EqualsIgnoreCase(def.name, info.fields[f - 1].name)) continue;
    // As Paradox has it, a field's name stands for an index on that field
    // alone: a case-insensitive or descending one named so is kept in a
    // .XGn; on other fields, the name would say what the index is not.
    if (def.fields.size() == 1 && def.fields[0] == static_cast<int>(f)) return;
    throw EngineError(Status::InvalidParameter, img.path,
                      "index name " + shown + " is the name of field " + std::to_string(f) +
                          ", and the index is not on that field alone; only such an index may bear a field's name");
  }
  for (const char c : def.name) {
    if (platform::IsControlChar(c)) {
      throw EngineError(Status::InvalidParameter, img.path,
                        "index name " + shown + " holds a control character (a tab, a line end or another byte below "
                                                "0x20); an index's name cannot");
    }
    if (kNotInAName.find(c) != std::string_view::npos) {
      throw EngineError(Status::InvalidParameter, img.path,
                        "index name " + shown + " holds \"" + std::string(1, c) +
                            "\"; an index's name cannot hold \\ / : * ? \" < > or |");
    }
  }
}

}  // namespace

std::string FieldName(const TableInfo& info, int f) {
  return f >= 1 && f <= static_cast<int>(info.fields.size()) ? info.fields[f - 1].name : std::string();
}

bool Keyed(const Image& img) {
  return img.info().file_type == px::kKeyedTable && img.info().key_field_count > 0;
}

// Four fields is the least that fits: one index field and the three trailing ones. The size test
// must come first, as `n - 3` would wrap around on a shorter table.
bool UnkeyedShape(const TableInfo& x) {
  const size_t n = x.fields.size();
  return n >= 4 && x.fields[n - 3].name == kTupNo && x.fields[n - 2].name == kBlkNum &&
         x.fields[n - 1].name == kTupOffset;
}

// An empty name counts as the field's own, and letter case in the name is ignored. On field 2
// named "City", the names "" and "CITY" both qualify, while "ByCity" needs a composite file.
bool UsesSingleFieldFile(const TableInfo& info, const IndexDef& def) {
  return def.fields.size() == 1 && !def.case_insensitive && !def.descending &&
         (def.name.empty() || platform::EqualsIgnoreCase(def.name, FieldName(info, def.fields[0])));
}

// Only the leading fields of the .X are the index's own, so their number `k` is found by taking
// the trailing ones off. With five fields in the .X, an unkeyed shape gives k = 5 - 3 = 2, and a
// table with a two-field key gives k = 5 - 1 - 2 = 2.
IndexDef DefFromSecondary(const Image& table, const Image& x, const px::SecondaryHeader& sh) {
  const TableInfo& xi = x.info();
  const size_t nf = xi.fields.size();
  int nk = table.info().file_type == px::kKeyedTable ? table.info().key_field_count : 0;
  size_t k;
  if (UnkeyedShape(xi)) {
    k = nf - 3;
  } else {
    // Requiring `nk + 2` fields leaves at least one index field and keeps the unsigned subtraction
    // below from wrapping.
    if (nk <= 0 || nf < static_cast<size_t>(nk) + 2) {
      throw EngineError(Status::Corrupt, x.path, "the index's fields do not fit the table's primary key");
    }
    k = nf - 1 - static_cast<size_t>(nk);
  }
  // One field number per .X field is required, so the loop below can read the first `k` of them
  // without running past the end.
  if (k < 1 || k > static_cast<size_t>(kMaxKeyFields) || sh.field_numbers.size() != nf) {
    throw EngineError(Status::Corrupt, x.path, "the index's fields do not fit its table");
  }
  IndexDef def;
  std::vector<bool> per_field;
  for (size_t i = 0; i < k; ++i) {
    // The direction mark shares the number with the field, so it is masked off before the range
    // test and read separately for `per_field`.
    const int f = sh.field_numbers[i] & ~px::kFieldDescending;
    if (f < 1 || f > static_cast<int>(table.info().fields.size())) {
      throw EngineError(Status::Corrupt, x.path, "index field " + std::to_string(i + 1) + " names field " +
                                                     std::to_string(f) + ", which the table lacks");
    }
    def.fields.push_back(f);
    per_field.push_back((sh.field_numbers[i] & px::kFieldDescending) != 0);
  }
  const size_t down = static_cast<size_t>(std::count(per_field.begin(), per_field.end(), true));
  // Fields marked each their own way (level 7) keep their marks; an index
  // flagged descending with no field marked is descending throughout.
  if (down > 0 && down < k) {
    // With marks {true, false}, down is 1 of 2 and both marks are kept. With {true, true}, down
    // equals k, so `descending` alone says it and `descending_fields` stays empty.
    def.descending = true;
    def.descending_fields = per_field;
  } else {
    def.descending = down == k || (sh.flags & px::kFlagDescending) != 0;
  }
  def.case_insensitive = (sh.flags & px::kFlagCaseInsensitive) != 0;
  def.maintained = sh.file_type == px::kSecondaryXMaintained || sh.file_type == px::kCompositeXMaintained;
  const bool composite = sh.file_type == px::kCompositeX || sh.file_type == px::kCompositeXMaintained;
  // A single-field index takes its name from the table's field. `front()` is valid because `k` is
  // at least 1.
  def.name = composite ? sh.index_name : FieldName(table.info(), def.fields.front());
  return def;
}

// Only headers are loaded, as a definition needs no records. The result keeps the order of
// `set.secondary`, and one unreadable header ends the whole call with its exception.
std::vector<Secondary> ReadSecondaries(platform::Env* env, const Image& img, const IndexFileSet& set) {
  std::vector<Secondary> out;
  for (const auto& s : set.secondary) {
    px::SecondaryHeader sh;
    const Image x = LoadSecondaryHeader(env, s.x, &sh);
    out.push_back(SlotFor(img.path, s.x, s.x_ext, s.y, DefFromSecondary(img, x, sh)));
  }
  return out;
}

void CheckFields(const Image& img, const IndexDef& def) {
  const TableInfo& info = img.info();
  if (def.fields.empty()) throw EngineError(Status::InvalidParameter, img.path, "an index needs at least one field");
  if (def.fields.size() > static_cast<size_t>(kMaxKeyFields)) {
    throw EngineError(Status::InvalidParameter, img.path, "an index has at most 16 fields");
  }
  // The flags call for level 7 whenever they are given, even if they all agree.
  if (!def.descending_fields.empty()) {
    if (def.descending_fields.size() != def.fields.size()) {
      throw EngineError(Status::InvalidParameter, img.path,
                        "an index has one ascending or descending flag per key field");
    }
    if (info.level < 7) {
      throw EngineError(Status::InvalidParameter, img.path,
                        "key fields ordered each their own way need a level 7 table (this one is level " +
                            std::to_string(info.level) + ")");
    }
  }
  for (int f : def.fields) {
    if (f < 1 || f > static_cast<int>(info.fields.size())) {
      throw EngineError(Status::FieldNotFound, img.path,
                        "the table has no field " + std::to_string(f) + " (it has " +
                            std::to_string(info.fields.size()) + ")");
    }
    if (IsBlob(info.fields[f - 1].type)) {
      throw EngineError(Status::InvalidParameter, img.path,
                        "field \"" + info.fields[f - 1].name + "\" is a " + FieldTypeName(info.fields[f - 1].type) +
                            " field, which cannot be indexed");
    }
  }
}

void CheckPrimary(const Image& img, const IndexDef& def) {
  CheckFields(img, def);
  CheckEachFieldOnce(img, def);
  for (size_t i = 0; i < def.fields.size(); ++i) {
    if (def.fields[i] != static_cast<int>(i + 1)) {
      throw EngineError(Status::InvalidParameter, img.path,
                        "a primary key is made of the table's first fields, in order; field \"" +
                            FieldName(img.info(), def.fields[i]) + "\" is not field " + std::to_string(i + 1));
    }
  }
  if (def.descending || def.case_insensitive) {
    throw EngineError(Status::InvalidParameter, img.path,
                      "a primary key is ascending and counts letter case");
  }
}

void CheckSecondaryLevel(const Image& img) {
  if (img.info().level < 4) {
    throw EngineError(Status::Unsupported, img.path, "secondary indexes need a table of level 4 or above");
  }
}

void CheckNewSecondary(const Image& img, const IndexDef& def, const std::vector<Secondary>& existing) {
  CheckFields(img, def);
  CheckEachFieldOnce(img, def);
  const bool single = UsesSingleFieldFile(img.info(), def);
  if (!single && !def.name.empty()) CheckStoredName(img, def);
  // One name, one index: a .Xnn index is known by its field's name.
  const std::string name = single ? FieldName(img.info(), def.fields[0]) : def.name;
  for (const auto& e : existing) {
    if (e.composite != single || !platform::EqualsIgnoreCase(e.def.name, name)) continue;
    throw EngineError(Status::InvalidParameter, img.path,
                      "the table already has an index named " + platform::QuotedVisibly(name));
  }
}

Secondary PlaceSecondary(const Image& img, const IndexDef& def, const std::vector<Secondary>& existing) {
  const TableInfo& info = img.info();
  IndexDef d = def;
  if (UsesSingleFieldFile(info, def)) {
    // The definition handed back bears the field's name as the table spells it, even if the caller
    // gave none or used other letter case.
    d.name = FieldName(info, def.fields[0]);
    const std::string ext = SingleFieldIndexExt(def.fields[0]);
    for (const auto& e : existing) {
      // The extension stands for the field number, so an equal one means that this field's file
      // pair is taken.
      if (e.x_ext == ext) {
        throw EngineError(Status::InvalidParameter, img.path,
                          "the table already has an index on field \"" + d.name + "\"");
      }
    }
    return SlotFor(img.path, TableFiles(img.path).PathFor(ext), ext, "", d);
  }
  if (def.name.empty()) {
    throw EngineError(Status::InvalidParameter, img.path,
                      "an index on several fields, descending or without regard to letter case needs a name");
  }
  if (def.name.size() > 31) {
    throw EngineError(Status::InvalidParameter, img.path, "index name \"" + def.name + "\" is longer than 31 characters");
  }
  // Only composite names are compared, so a composite index may bear the same name as a
  // single-field one.
  for (const auto& e : existing) {
    if (e.composite && platform::EqualsIgnoreCase(e.def.name, def.name)) {
      throw EngineError(Status::InvalidParameter, img.path, "the table already has an index named \"" + def.name + "\"");
    }
  }
  // The lowest free number is taken, so gaps are filled: with 0 and 2 in use, the new index gets
  // 1.
  for (int n = 0; n < kMaxCompositeIndexes; ++n) {
    const std::string ext = CompositeIndexExt(n);
    bool used = false;
    for (const auto& e : existing) used = used || e.x_ext == ext;
    if (!used) return SlotFor(img.path, TableFiles(img.path).PathFor(ext), ext, "", d);
  }
  throw EngineError(Status::InvalidParameter, img.path, "the table already has " + std::to_string(kMaxCompositeIndexes) +
                        " indexes kept in .XGn files, as many as a table can have");
}

std::vector<IndexDef> ReadIndexDefs(const std::string& db_path, platform::Env* env) {
  return WithIoErrors([&] {
    env = RequireEnv(env, db_path);
    const Image img = StreamTable(env, db_path);
    const IndexFileSet set = FindIndexFiles(db_path, env);
    std::vector<IndexDef> out;
    if (Keyed(img)) {
      IndexDef p;
      p.primary = true;
      p.unique = true;
      for (int i = 1; i <= img.info().key_field_count; ++i) p.fields.push_back(i);
      out.push_back(p);
    }
    for (const auto& s : ReadSecondaries(env, img, set)) out.push_back(s.def);
    return out;
  });
}

}  // namespace vexo::engine
