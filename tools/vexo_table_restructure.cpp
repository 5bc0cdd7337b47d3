// vexo-table's restructure command:
//
//   vexo-table restructure FILE [--add "Name:Type[:Size]"]... [--drop NAME]...
//                          [--insert "Name:Type[:Size]@POS"]... [--move FROM:TO]...
//                          [--modify "NAME:Type[:Size]"]... [--rename OLD:NEW]...
//                          [--add-link "NAME:MASTER:FIELD[,FIELD...][:cascade]"]...
//                          [--drop-link NAME]...
//                          [--pack] [--dry-run] [--password P | --password-file F]
//       carries the table's fields through the edits in the order given,
//       refusing what the table cannot take before anything is written, and
//       has the engine write the table and all its files anew in one step
//       (links with the other table's .VAL); --dry-run has the engine check
//       the whole rewrite and write nothing. The primary key stays on what
//       remains of it.
#include "tools/vexo_table_restructure.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/files/table_checks.h"
#include "engine/format/codepage.h"
#include "engine/format/db_file.h"
#include "engine/format/status.h"
#include "engine/format/value.h"
#include "engine/index/index.h"
#include "engine/table/restructure.h"
#include "engine/table/table.h"
#include "platform/text.h"
#include "tools/table_command.h"
#include "tools/table_room.h"
#include "tools/engine_options.h"

namespace {

using vexo::engine::EngineError;
using vexo::engine::FieldDef;
using vexo::engine::FieldType;

using vexo::tools::kFailed;
using vexo::tools::kOk;
using vexo::tools::kUsage;

void RestructureUsage(FILE* out) {
  std::fputs(
      "Usage: vexo-table restructure [OPTIONS] FILE\n"
      "Changes the structure of a Paradox table (.DB): the table, its memo file,\n"
      "its index files and its validity checks are written anew in one step, all\n"
      "or nothing, the records packed from the first block on. Kept fields keep\n"
      "their data, their validity checks and their indexes; an index or check on a\n"
      "dropped field goes with it.\n"
      "\n"
      "Options:\n"
      "  -a, --add NAME:TYPE[:SIZE]  add a field at the end (repeatable). TYPE is a\n"
      "                         type name (Alpha, Number, Money, Short, Long, BCD,\n"
      "                         Date, Time, Timestamp, Logical, AutoInc, Bytes, Memo,\n"
      "                         FmtMemo, Binary, OLE, Graphic) or its Paradox letter\n"
      "                         (A N $ S I # D T @ L + Y M F B O G); SIZE is the length\n"
      "                         of Alpha (1 to 255, needed) and Bytes (1 to 255, 1 by\n"
      "                         default), the decimals of BCD (0 to 32, 2 by default),\n"
      "                         the size of a blob field (10 to 250, 10 by default)\n"
      "  -d, --drop NAME        drop a field (repeatable; any letter case)\n"
      "  -i, --insert NAME:TYPE[:SIZE]@POS  insert a field so that it becomes field\n"
      "                         POS (1 to the field count + 1; repeatable)\n"
      "  -m, --move FROM:TO     move field FROM so that it becomes field TO\n"
      "                         (repeatable)\n"
      "  -M, --modify NAME:TYPE[:SIZE]  give field NAME (any letter case) that\n"
      "                         type and size, its values converted (repeatable)\n"
      "  -r, --rename OLD:NEW   give field OLD (any letter case) the name NEW\n"
      "                         (repeatable)\n"
      "      --add-link NAME:MASTER:FIELD[,FIELD...][:cascade]  add referential\n"
      "                         integrity: this table's FIELDs (names, any letter\n"
      "                         case, in the new structure) must hold a key of table\n"
      "                         MASTER (same directory) or be blank. The fields need\n"
      "                         an index on them, in that order; updates of the\n"
      "                         master's key are restricted unless :cascade is given\n"
      "      --drop-link NAME   drop the link NAME (any letter case) from both tables\n"
      "      --pack             pack only, when nothing else is asked (a restructure\n"
      "                         always packs)\n"
      "  -n, --dry-run          show the new structure; change nothing\n"
      PASSWORD_OPTIONS_HELP
      "\n"
      "Every edit is applied in the order given, positions and names counting the\n"
      "fields as the edits before left them. --add-link and --drop-link do not go\n"
      "with --insert, --move, --modify or --rename.\n"
      "\n"
      "The primary key stays on what remains of it: dropping a key field takes it\n"
      "out of the key, the other key fields keep it (dropping every key field leaves\n"
      "the table unkeyed); a key that would then repeat is refused. The key fields\n"
      "that remain must still be the table's first fields; an edit that puts\n"
      "another field before them is refused.\n"
      "\n"
      "Refused, with nothing changed: dropping every field of the table (a table\n"
      "keeps at least one of its fields); a field name that is empty, longer than\n"
      "25 characters, holds a control character (a tab, a line end) or is another\n"
      "field's name; a type the table's level cannot hold (Logical on a level 4\n"
      "table, ...); a size outside its type's range; a position outside the\n"
      "fields; a --modify that would lose values (the message names the field,\n"
      "how many records would lose theirs and the first of them). Before anything\n"
      "changes, the table's file system must have room for the table written anew\n"
      "beside the old one (5% and 4 MB to spare).\n"
      "An encrypted table needs its password; without either option it is asked\n"
      "for on the terminal (not echoed).\n"
      "Exit status: 0 when the table was restructured (or, with --dry-run, could\n"
      "be), 1 when it was not (the cause goes to standard error; nothing was\n"
      "changed), 2 on a usage error.\n",
      out);
}

// A name as the messages show it: control characters spelt out, so that a
// tab or a line end given by mistake is seen.
std::string Shown(const std::string& name) { return vexo::platform::QuotedVisibly(name); }

// A Paradox field name holds 1 to kMaxFieldNameLength characters; a control
// character in it would break every text form that lists the fields (info,
// dump's readers, the .VAL). False with `why` for a name the table cannot take.
bool FieldNameUsable(const std::string& name, std::string* why) {
  if (name.empty()) {
    *why = "a field name is empty";
    return false;
  }
  for (const char c : name) {
    if (vexo::platform::IsControlChar(c)) {
      *why = "field name " + Shown(name) + " holds a control character";
      return false;
    }
  }
  if (name.size() > vexo::engine::kMaxFieldNameLength) {
    *why = "field name " + Shown(name) + " is longer than " + std::to_string(vexo::engine::kMaxFieldNameLength) +
           " characters";
    return false;
  }
  return true;
}

struct TypeName {
  FieldType type;
  char letter;
};
constexpr TypeName kTypes[] = {
    {FieldType::Alpha, 'A'},   {FieldType::Number, 'N'},    {FieldType::Money, '$'},    {FieldType::Short, 'S'},
    {FieldType::Long, 'I'},    {FieldType::Bcd, '#'},       {FieldType::Date, 'D'},     {FieldType::Time, 'T'},
    {FieldType::Timestamp, '@'}, {FieldType::Logical, 'L'}, {FieldType::AutoInc, '+'},  {FieldType::Bytes, 'Y'},
    {FieldType::Memo, 'M'},    {FieldType::FmtMemo, 'F'},   {FieldType::Binary, 'B'},   {FieldType::Ole, 'O'},
    {FieldType::Graphic, 'G'},
};

// The fixed size of a type that takes no size.
uint16_t RecordBytesOf(FieldType type) {
  switch (type) {
    case FieldType::Short: return 2;
    case FieldType::Logical: return 1;
    case FieldType::Number:
    case FieldType::Money:
    case FieldType::Timestamp: return 8;
    default: return 4;
  }
}

// "an Alpha", "a Date": a type's name as a message names it.
std::string WithArticle(FieldType type) {
  const std::string name = vexo::engine::FieldTypeName(type);
  return (name[0] == 'A' || name[0] == 'O' ? "an " : "a ") + name;
}

// The sizes a type takes, for those that take one: its range, what the size
// counts, and the size when none is given (-1: one is needed, as an Alpha
// field's length).
struct SizeRule {
  const char* what;
  int low;
  int high;
  const char* counts;
  int fallback;
};
std::optional<SizeRule> SizeRuleOf(FieldType type) {
  switch (type) {
    case FieldType::Alpha: return SizeRule{"holds", 1, 255, "characters", -1};
    case FieldType::Bytes: return SizeRule{"holds", 1, 255, "bytes", 1};
    case FieldType::Bcd: return SizeRule{"has", 0, 32, "decimals", 2};
    case FieldType::Memo:
    case FieldType::FmtMemo:
    case FieldType::Binary:
    case FieldType::Ole:
    case FieldType::Graphic: return SizeRule{"takes", 10, 250, "bytes in the record", 10};
    default: return std::nullopt;
  }
}

// "Name:Type[:Size]" as a field; false with `why` on a bad one.
bool ParseFieldSpec(const std::string& design, FieldDef* f, std::string* why) {
  const size_t c1 = design.find(':');
  if (c1 == std::string::npos || c1 == 0) {
    *why = "\"" + design + "\": a field is NAME:TYPE[:SIZE]";
    return false;
  }
  f->name = design.substr(0, c1);
  if (!FieldNameUsable(f->name, why)) return false;
  const size_t c2 = design.find(':', c1 + 1);
  const std::string type = design.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
  bool found = false;
  for (const auto& t : kTypes) {
    if (vexo::platform::EqualsIgnoreCase(type, vexo::engine::FieldTypeName(t.type)) ||
        (type.size() == 1 && (type[0] == t.letter || type[0] - 32 == t.letter))) {
      f->type = t.type;
      found = true;
    }
  }
  if (!found) {
    *why = "\"" + design + "\": unknown field type \"" + type + "\"";
    return false;
  }
  const std::string typed = "\"" + design + "\": " + WithArticle(f->type) + " field";
  const std::optional<SizeRule> rule = SizeRuleOf(f->type);
  if (!rule) {
    if (c2 != std::string::npos) {
      *why = typed + " takes no size";
      return false;
    }
    f->size = RecordBytesOf(f->type);
    return true;
  }
  const std::string range = " " + std::string(rule->what) + " " + std::to_string(rule->low) + " to " +
                            std::to_string(rule->high) + " " + rule->counts;
  if (c2 == std::string::npos) {
    if (rule->fallback < 0) {
      *why = typed + " needs its length (it" + range + ")";  // Alpha alone
      return false;
    }
    f->size = static_cast<uint16_t>(rule->fallback);
    return true;
  }
  // Every size outside the type's range gets the same answer, the range.
  const std::string text = design.substr(c2 + 1);
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') {
    *why = typed + range + "; \"" + text + "\" is not a number";
    return false;
  }
  if (v < rule->low || v > rule->high) {
    *why = typed + range + ", not " + text;
    return false;
  }
  f->size = static_cast<uint16_t>(v);
  return true;
}

void PrintStructure(const std::string& path, const vexo::engine::RestructureResult& r, bool dry) {
  const auto& info = r.info;
  std::printf("%s: %s\n", path.c_str(), dry ? "would be restructured (nothing written)" : "restructured");
  std::printf("table level: %d\n", info.level);
  std::printf("records: %u\n", r.records);
  std::printf("key fields: %d\n", info.key_field_count);
  std::printf("fields: %zu\n", info.fields.size());
  for (size_t i = 0; i < info.fields.size(); ++i) {
    const auto& f = info.fields[i];
    const char* key = static_cast<int>(i) < info.key_field_count ? " *" : "";
    const std::string name = vexo::engine::NativeToAnsi(f.name, vexo::engine::TextCodePage(info));
    std::printf("  %zu\t%s\t%s\t%s%u%s\n", i + 1, name.c_str(), vexo::engine::FieldTypeName(f.type),
                f.type == FieldType::Bcd ? "scale " : "", f.size, key);
  }
  std::printf("secondary indexes: %zu\n", r.secondary.size());
  for (const auto& d : r.secondary) {
    std::string fields;
    for (int n : d.fields) fields += (fields.empty() ? "" : ", ") + std::to_string(n);
    std::printf("  %s\tfields %s\n", d.name.c_str(), fields.c_str());
  }
  std::printf("validity checks: %zu%s\n", r.checks, r.checks_kept_as_they_were ? " (file kept as it was)" : "");
}

// A link of the command line: NAME:MASTER:FIELD[,FIELD...][:cascade|:restrict].
struct LinkArg {
  std::string name;
  std::string master;
  std::vector<std::string> fields;
  bool cascade = false;
};

bool ParseLink(const std::string& arg, LinkArg* out, std::string* why) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t colon = arg.find(':', from);
    parts.push_back(arg.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  if (parts.size() == 4) {
    if (vexo::platform::EqualsIgnoreCase(parts[3], "cascade")) {
      out->cascade = true;
    } else if (!vexo::platform::EqualsIgnoreCase(parts[3], "restrict")) {
      *why = "\"" + arg + "\": the update rule is cascade or restrict, not \"" + parts[3] + "\"";
      return false;
    }
  }
  if (parts.size() < 3 || parts.size() > 4 || parts[0].empty() || parts[1].empty() || parts[2].empty()) {
    *why = "\"" + arg + "\": a link is NAME:MASTER:FIELD[,FIELD...][:cascade]";
    return false;
  }
  out->name = parts[0];
  out->master = parts[1];
  from = 0;
  for (;;) {
    const size_t comma = parts[2].find(',', from);
    const std::string field = parts[2].substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    if (field.empty()) {
      *why = "\"" + arg + "\": a field name is empty";
      return false;
    }
    out->fields.push_back(field);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return true;
}

// One edit of the command line, in the order given.
struct Edit {
  enum Kind { Add, Drop, Insert, Move, Modify, Rename } kind;
  FieldDef field;    // Add, Insert, Modify; Rename: the new name
  std::string name;  // Drop, Modify, Rename
  int pos = 0;       // Insert, Move: the position; Move: from
  int to = 0;        // Move
};

bool ParsePosition(const std::string& text, int* pos) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < 0 || v > 65535) return false;
  *pos = static_cast<int>(v);
  return true;
}

[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
  throw EngineError(vexo::engine::Status::InvalidParameter, path, why + "; nothing was changed");
}

// The refusal of a drop that would take the table's last field: a table
// without fields cannot be written, and its records would go with it.
[[noreturn]] void RefuseDroppingEveryField(const std::string& path) {
  Refuse(path, "every field of the table would be dropped (a table keeps at least one of its fields)");
}

// The primary key after the edits: the old key fields that remain, which
// must still be the first fields of the table. `source` holds, for each new
// field, the old field it comes from (0 for a new one); `old_key` is the old
// key's field count. Returns the new key's field count.
int KeyThatRemains(const std::string& path, const std::vector<int>& source, const std::vector<std::string>& names,
                   int old_key) {
  auto in_key = [&](int s) { return s >= 1 && s <= old_key; };
  int kept = 0;
  for (const int s : source) kept += in_key(s) ? 1 : 0;
  for (int i = 0; i < kept; ++i) {
    if (in_key(source[static_cast<size_t>(i)])) continue;
    std::string fields;
    for (size_t j = 0; j < source.size(); ++j) {
      if (in_key(source[j])) fields += (fields.empty() ? "" : ", ") + Shown(names[j]);
    }
    Refuse(path, "field " + Shown(names[static_cast<size_t>(i)]) +
                     " would stand among the primary key's fields, which must remain the table's first fields (" +
                     fields + ")");
  }
  return kept;
}

// What a repeated key means when key fields were dropped: the key that
// remains of the old one is what repeats.
std::string RepeatedKeyNote(const std::vector<std::string>& kept) {
  std::string fields;
  for (const std::string& name : kept) fields += (fields.empty() ? "" : ", ") + Shown(name);
  return "the primary key stays on what remains of it (" + fields +
         "), and that would repeat; nothing was changed";
}

// The new records' size over the old, for the room the rewrite needs.
double Growth(const std::vector<FieldDef>& fields, uint32_t old_record_size) {
  size_t bytes = 0;
  for (const FieldDef& f : fields) bytes += vexo::engine::RecordBytes(f);
  return old_record_size == 0 ? 1.0 : static_cast<double>(bytes) / old_record_size;
}

// The table's fields as the edits leave them, each with the old field it
// takes its data from.
struct ShapedField {
  FieldDef def;      // the name as the table spells it
  std::string name;  // the name as the messages show it (ANSI text)
  int source = 0;    // the old field (from 1); 0: a new one
};

// Carries the fields through the edits, in the order given, refusing an edit
// the table cannot take before anything is written: a name not there or
// taken, a position out of range, a type the table's level cannot hold, the
// last field dropped.
class Shaper {
 public:
  Shaper(const std::string& path, const vexo::engine::TableInfo& info)
      : path_(path), level_(info.level), cp_(vexo::engine::TextCodePage(info)) {
    for (size_t i = 0; i < info.fields.size(); ++i) {
      fields_.push_back({info.fields[i], vexo::engine::NativeToAnsi(info.fields[i].name, cp_), static_cast<int>(i + 1)});
    }
  }

  void Apply(const Edit& e) {
    switch (e.kind) {
      case Edit::Add:
        FreeName(e.field.name, 0);
        CheckLevel(e.field);
        fields_.push_back(New(e.field));
        break;
      case Edit::Drop: {
        const int pos = PositionOf(e.name);
        if (fields_.size() == 1) RefuseDroppingEveryField(path_);
        fields_.erase(fields_.begin() + (pos - 1));
        break;
      }
      case Edit::Insert:
        FreeName(e.field.name, 0);
        CheckLevel(e.field);
        if (e.pos < 1 || e.pos > count() + 1) {
          Refuse(path_, "field " + Shown(e.field.name) + " cannot be inserted at position " + std::to_string(e.pos) +
                            ": a field goes in at positions 1 to " + std::to_string(count() + 1));
        }
        fields_.insert(fields_.begin() + (e.pos - 1), New(e.field));
        break;
      case Edit::Move: {
        if (e.pos < 1 || e.pos > count()) {
          Refuse(path_, "there is no field " + std::to_string(e.pos) + " to move: the fields are numbered 1 to " +
                            std::to_string(count()));
        }
        if (e.to < 1 || e.to > count()) {
          Refuse(path_, "field " + std::to_string(e.pos) + " (" + ForTerminal(fields_[static_cast<size_t>(e.pos - 1)]) +
                            ") cannot move to position " + std::to_string(e.to) + ": the fields are numbered 1 to " +
                            std::to_string(count()));
        }
        const ShapedField f = fields_[static_cast<size_t>(e.pos - 1)];
        fields_.erase(fields_.begin() + (e.pos - 1));
        fields_.insert(fields_.begin() + (e.to - 1), f);
        break;
      }
      case Edit::Modify: {
        ShapedField& f = fields_[static_cast<size_t>(PositionOf(e.name) - 1)];
        CheckLevel(e.field);
        // The field keeps its name as the table spells it.
        const std::string native = f.def.name;
        f.def = e.field;
        f.def.name = native;
        break;
      }
      case Edit::Rename: {
        const int pos = PositionOf(e.name);
        FreeName(e.field.name, pos);
        ShapedField& f = fields_[static_cast<size_t>(pos - 1)];
        f.name = e.field.name;
        f.def.name = vexo::engine::AnsiToNative(e.field.name, cp_);
        break;
      }
    }
  }

  // The field named `name` (either spelling, letter case not counted): its
  // position from 1, or 0.
  int Find(const std::string& name) const {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (vexo::platform::EqualsIgnoreCase(fields_[i].name, name) || vexo::platform::EqualsIgnoreCase(fields_[i].def.name, name)) return static_cast<int>(i + 1);
    }
    return 0;
  }

  const std::vector<ShapedField>& fields() const { return fields_; }

  // A field's name as the table will spell it, in the terminal's text.
  std::string ForTerminal(const ShapedField& f) const { return vexo::tools::ToTerminal(Shown(f.def.name), cp_); }

 private:
  ShapedField New(const FieldDef& f) const {
    ShapedField out{f, f.name, 0};
    out.def.name = vexo::engine::AnsiToNative(f.name, cp_);
    return out;
  }
  int PositionOf(const std::string& name) const {
    const int pos = Find(name);
    if (pos == 0) throw EngineError(vexo::engine::Status::FieldNotFound, path_, "the table has no field \"" + name + "\"");
    return pos;
  }
  // A new name must not be another field's (letter case not counted).
  void FreeName(const std::string& name, int own) const {
    const int taken = Find(name);
    if (taken != 0 && taken != own) {
      Refuse(path_, "the table already has a field named " + Shown(name) + " (field " + std::to_string(taken) + ")");
    }
  }
  void CheckLevel(const FieldDef& f) const {
    if (vexo::engine::LowestLevelFor(f.type) <= level_) return;
    throw EngineError(vexo::engine::Status::InvalidParameter, path_,
                      "a " + std::string(vexo::engine::FieldTypeName(f.type)) + " field (\"" + f.name +
                          "\") cannot be held by a level " + std::to_string(level_) + " table");
  }
  int count() const { return static_cast<int>(fields_.size()); }

  std::string path_;
  int level_;
  uint16_t cp_;
  std::vector<ShapedField> fields_;
};

// "Alpha 30", "BCD with 2 decimals", "Date": a field's type as a message names it.
std::string TypeShown(const FieldDef& f) {
  const std::string name = vexo::engine::FieldTypeName(f.type);
  if (f.type == FieldType::Alpha || f.type == FieldType::Bytes) return name + " " + std::to_string(f.size);
  if (f.type == FieldType::Bcd) return name + " with " + std::to_string(f.size) + " decimals";
  return name;
}

// The values the changed fields would lose, counted over every record (the
// engine stops at the first): which field, in how many records, and what
// the first of them holds, in a short sample, on one line. Empty when no
// changed field loses a value (the loss lies elsewhere).
std::string LossesOf(const vexo::engine::Table& table, const std::vector<ShapedField>& fields) {
  const vexo::engine::TableInfo& info = table.info();
  const uint16_t cp = vexo::engine::TextCodePage(info);
  struct Loss {
    const ShapedField* field;
    uint32_t records = 0;
    uint32_t first = 0;
    std::string why;
  };
  std::vector<Loss> losses;
  for (const ShapedField& f : fields) {
    if (f.source != 0 && !(info.fields[static_cast<size_t>(f.source - 1)] == f.def)) losses.push_back({&f, 0, 0, ""});
  }
  if (losses.empty()) return "";
  const uint32_t n = table.RecordCount();
  for (uint32_t r = 0; r < n; ++r) {
    const vexo::engine::Record rec = table.ReadRecord(r);
    for (Loss& l : losses) {
      const FieldDef& from = info.fields[static_cast<size_t>(l.field->source - 1)];
      std::string why;
      if (vexo::engine::ConvertFieldValue(rec[static_cast<size_t>(l.field->source - 1)], from, l.field->def, &why)) {
        continue;
      }
      if (l.records++ == 0) {
        l.first = r;
        l.why = why;
      }
    }
  }
  std::string out;
  for (const Loss& l : losses) {
    if (l.records == 0) continue;
    const std::string name = vexo::tools::ToTerminal(Shown(l.field->def.name), cp);
    if (!out.empty()) {
      out += "; field " + name + " too, in " + std::to_string(l.records) + (l.records == 1 ? " record" : " records");
      continue;
    }
    const FieldDef& from = info.fields[static_cast<size_t>(l.field->source - 1)];
    out = "field " + name + " (" + TypeShown(from) + ") cannot become " + TypeShown(l.field->def) +
          " without loss in " + std::to_string(l.records) + " of " + std::to_string(n) + " records; the first, record " +
          std::to_string(l.first + 1) + ": " + vexo::tools::ToTerminal(l.why, cp);
  }
  return out.empty() ? out : out + "; nothing was changed";
}

// The links of the command line for the plan: fields named in the new structure.
std::vector<vexo::engine::LinkAdd> LinksAdded(const std::string& path, const std::vector<LinkArg>& links,
                                              const Shaper& shape, uint16_t cp) {
  std::vector<vexo::engine::LinkAdd> out;
  for (const auto& l : links) {
    vexo::engine::LinkAdd add;
    add.name = vexo::engine::AnsiToNative(l.name, cp);
    add.master = l.master;
    add.update_rule = l.cascade ? vexo::engine::val::kUpdateCascade : vexo::engine::val::kUpdateRestrict;
    for (const auto& name : l.fields) {
      const int found = shape.Find(name);
      if (found == 0) {
        throw EngineError(vexo::engine::Status::FieldNotFound, path,
                          "link \"" + l.name + "\": the table has no field \"" + name + "\"");
      }
      add.fields.push_back(static_cast<uint16_t>(found));
    }
    out.push_back(add);
  }
  return out;
}

// A link the table is the detail of, else one it is the master of.
std::vector<vexo::engine::LinkDrop> LinksDropped(const std::string& path, const std::vector<std::string>& links,
                                                 uint16_t cp) {
  std::vector<vexo::engine::LinkDrop> out;
  if (links.empty()) return out;
  const auto checks = vexo::engine::ReadTableChecks(path, vexo::tools::RealEnv());
  for (const auto& name : links) {
    vexo::engine::LinkDrop drop;
    drop.name = vexo::engine::AnsiToNative(name, cp);
    drop.as_master = true;
    if (checks) {
      for (const auto& l : checks->file.detail_links) drop.as_master = drop.as_master && !vexo::platform::EqualsIgnoreCase(l.name, drop.name);
    }
    out.push_back(drop);
  }
  return out;
}

class RestructureCommand : public vexo::tools::TableCommand {
 public:
  void Usage(FILE* out) const override { RestructureUsage(out); }
  const char* ShortOptions() const override { return "a:d:i:m:M:r:n"; }
  std::vector<option> LongOptions() const override {
    return {{"add", required_argument, nullptr, 'a'},      {"drop", required_argument, nullptr, 'd'},
            {"insert", required_argument, nullptr, 'i'},   {"move", required_argument, nullptr, 'm'},
            {"modify", required_argument, nullptr, 'M'},   {"rename", required_argument, nullptr, 'r'},
            {"add-link", required_argument, nullptr, kAddLink}, {"drop-link", required_argument, nullptr, kDropLink},
            {"pack", no_argument, nullptr, kPack},         {"dry-run", no_argument, nullptr, 'n'}};
  }
  int TakeOption(int option, const char* value) override;
  int CheckOptions() override;
  int Run(vexo::tools::CommandLine& line) override;

 private:
  enum { kPack = 256, kAddLink, kDropLink };
  int Restructure(vexo::tools::CommandLine& line, vexo::engine::Table& table);

  std::vector<Edit> edits_;
  std::vector<LinkArg> add_links_;
  std::vector<std::string> drop_links_;
  bool positional_ = false;  // an edit that names a position or changes a field in place
  bool pack_ = false;
  bool dry_ = false;
};

// A usage error: the cause on standard error.
int BadArgument(const std::string& why) {
  std::fprintf(stderr, "vexo-table: %s\n", why.c_str());
  return kUsage;
}

int RestructureCommand::TakeOption(int option, const char* value) {
  const std::string arg = value != nullptr ? value : "";
  std::string why;
  Edit e{Edit::Add, {}, "", 0, 0};
  switch (option) {
    case 'a':
      if (!ParseFieldSpec(arg, &e.field, &why)) return BadArgument(why);
      break;
    case 'd':
      e.kind = Edit::Drop;
      e.name = arg;
      break;
    case 'i': {
      e.kind = Edit::Insert;
      const size_t at = arg.rfind('@');
      if (at == std::string::npos || !ParsePosition(arg.substr(at + 1), &e.pos)) {
        return BadArgument("\"" + arg + "\": an inserted field is NAME:TYPE[:SIZE]@POS");
      }
      if (!ParseFieldSpec(arg.substr(0, at), &e.field, &why)) return BadArgument(why);
      break;
    }
    case 'm': {
      e.kind = Edit::Move;
      const size_t colon = arg.find(':');
      if (colon == std::string::npos || !ParsePosition(arg.substr(0, colon), &e.pos) ||
          !ParsePosition(arg.substr(colon + 1), &e.to)) {
        return BadArgument("\"" + arg + "\": a move is FROM:TO, two field positions");
      }
      break;
    }
    case 'M':
      e.kind = Edit::Modify;
      if (!ParseFieldSpec(arg, &e.field, &why)) return BadArgument(why);
      e.name = e.field.name;
      break;
    case 'r': {
      e.kind = Edit::Rename;
      const size_t colon = arg.find(':');
      if (colon == std::string::npos || colon == 0) {
        return BadArgument("\"" + arg + "\": a rename is OLD:NEW, two field names");
      }
      e.name = arg.substr(0, colon);
      e.field.name = arg.substr(colon + 1);
      if (!FieldNameUsable(e.field.name, &why)) return BadArgument(why);
      break;
    }
    case kAddLink: {
      LinkArg link;
      if (!ParseLink(arg, &link, &why)) return BadArgument(why);
      add_links_.push_back(link);
      return kOk;
    }
    case kDropLink: drop_links_.push_back(arg); return kOk;
    case kPack: pack_ = true; return kOk;
    case 'n': dry_ = true; return kOk;
    default: return kUsage;
  }
  positional_ = positional_ || (e.kind != Edit::Add && e.kind != Edit::Drop);
  edits_.push_back(e);
  return kOk;
}

int RestructureCommand::CheckOptions() {
  const bool link_edits = !add_links_.empty() || !drop_links_.empty();
  if (edits_.empty() && !link_edits && !pack_ && !dry_) {
    RestructureUsage(stderr);
    return kUsage;
  }
  // A link names its fields in the new structure; with fields moving about
  // as the edits go, which field a name meant is too easily mistaken.
  if (positional_ && link_edits) {
    return BadArgument("--add-link and --drop-link go with --add and --drop, not with --insert, --move, --modify or "
                       "--rename");
  }
  return kOk;
}

int RestructureCommand::Run(vexo::tools::CommandLine& line) {
  line.open.lock_mode =
      dry_ ? vexo::platform::FileLock::Mode::Shared : vexo::platform::FileLock::Mode::Exclusive;
  auto table = line.Open();
  if (!dry_ && edits_.empty() && add_links_.empty() && drop_links_.empty()) {
    if (vexo::tools::CheckRoomForRewrite(line.path) != kOk) return kFailed;
    table->Pack();
    table->Close();
    line.changed = "packed";
    std::printf("%s: packed\n", line.path.c_str());
    return kOk;
  }
  return Restructure(line, *table);
}

int RestructureCommand::Restructure(vexo::tools::CommandLine& line, vexo::engine::Table& table) {
  const std::string& path = line.path;
  const vexo::engine::TableInfo info = table.info();
  const uint16_t cp = vexo::engine::TextCodePage(info);
  Shaper shape(path, info);
  for (const Edit& e : edits_) shape.Apply(e);

  vexo::engine::RestructurePlan plan;
  std::vector<int> source;
  std::vector<std::string> names;
  std::vector<FieldDef> fields;
  for (const ShapedField& f : shape.fields()) {
    plan.fields.push_back({f.def, f.source});
    source.push_back(f.source);
    names.push_back(f.name);
    fields.push_back(f.def);
  }
  // Fields added in place of every old one would leave no record's data.
  bool kept_one = false;
  for (const int s : source) kept_one = kept_one || s != 0;
  if (!kept_one) RefuseDroppingEveryField(path);
  const int old_key = info.file_type == 0 ? info.key_field_count : 0;
  plan.key_field_count = KeyThatRemains(path, source, names, old_key);
  plan.add_links = LinksAdded(path, add_links_, shape, cp);
  plan.drop_links = LinksDropped(path, drop_links_, cp);
  if (!dry_ && vexo::tools::CheckRoomForRewrite(path, Growth(fields, info.record_size)) != kOk) return kFailed;

  vexo::engine::RestructureResult result;
  try {
    result = dry_ ? vexo::engine::PlanRestructure(table, plan, vexo::tools::RealOptions())
                  : vexo::engine::RestructureTable(table, plan, vexo::tools::RealOptions());
  } catch (const EngineError& e) {
    if (e.status() == vexo::engine::Status::DataLoss) {
      const std::string losses = LossesOf(table, shape.fields());
      if (!losses.empty()) throw EngineError(e.status(), e.file(), losses);
      throw;
    }
    // A key that repeats once key fields are dropped: say which key it is.
    const int key = plan.key_field_count;
    if (e.status() != vexo::engine::Status::KeyViolation || key == 0 || key == old_key) throw;
    throw EngineError(e.status(), e.file(),
                      e.detail() + "; " + RepeatedKeyNote({names.begin(), names.begin() + key}));
  }
  if (!dry_) {
    table.Close();
    line.changed = "restructured";
  }
  PrintStructure(path, result, dry_);
  for (const auto& l : add_links_) std::printf("link %s: %s\n", l.name.c_str(), dry_ ? "would be added" : "added");
  for (const auto& l : drop_links_) std::printf("link %s: %s\n", l.c_str(), dry_ ? "would be dropped" : "dropped");
  return kOk;
}

}  // namespace

std::unique_ptr<vexo::tools::TableCommand> vexo::tools::MakeRestructureCommand() {
  return std::make_unique<RestructureCommand>();
}
