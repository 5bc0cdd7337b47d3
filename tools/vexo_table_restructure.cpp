// vexo-table's restructure command:
//
//   vexo-table restructure FILE [--add "Name:Type[:Size]"]... [--drop NAME]...
//                          [--insert "Name:Type[:Size]@POS"]... [--move FROM:TO]...
//                          [--modify "NAME:Type[:Size]"]... [--rename OLD:NEW]...
//                          [--add-link "NAME:MASTER:FIELD[,FIELD...][:cascade]"]...
//                          [--drop-link NAME]...
//                          [--pack] [--dry-run] [--password P | --password-file F]
//       adds fields at the end and drops fields, writing the table and all its
//       files anew in one step; --dry-run shows the new structure only.
//       Links are added and dropped in the same step, the other table's .VAL
//       with them.
//       Inserting, moving, changing and renaming fields go through the
//       restructure component (units/Restructure.h), which then takes every
//       edit, in the order given; its dry run works on a copy of the table's
//       files. Both ways keep the primary key on what remains of it.
#include "tools/vexo_table_restructure.h"

#include <getopt.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/files/table_checks.h"
#include "engine/files/table_files.h"
#include "engine/format/codepage.h"
#include "engine/format/status.h"
#include "engine/format/value.h"
#include "engine/index/index.h"
#include "engine/table/restructure.h"
#include "engine/table/table.h"
#include "tools/table_password.h"
#include "tools/table_room.h"
#include "units/Restructure.h"
#include "vcl/db.h"
#include "vcl/sysutils.h"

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
      "                         of Alpha (needed) and Bytes, the decimals of BCD, the\n"
      "                         size of a blob field (10 to 250, 10 by default)\n"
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
      "With --insert, --move, --modify or --rename every edit is applied in the\n"
      "order given, positions counting the fields as the edits before left them.\n"
      "\n"
      "The primary key stays on what remains of it: dropping a key field takes it\n"
      "out of the key, the other key fields keep it (dropping every key field leaves\n"
      "the table unkeyed). The key fields that remain must still be the table's\n"
      "first fields; an edit that puts another field before them is refused.\n"
      "\n"
      "Refused, with nothing changed: dropping every field of the table (a table\n"
      "keeps at least one of its fields); a field name that is empty, longer than\n"
      "25 characters, holds a control character (a tab, a line end) or is another\n"
      "field's name; a type the table's level cannot hold (Logical on a level 4\n"
      "table, ...). Before anything changes, the table's file system must have\n"
      "room for the table written anew beside the old one (5% and 4 MB to spare).\n"
      "An encrypted table needs its password; without either option it is asked\n"
      "for on the terminal (not echoed).\n"
      "Exit status: 0 when the table was restructured (or, with --dry-run, could\n"
      "be), 1 when it was not (the cause goes to standard error; nothing was\n"
      "changed), 2 on a usage error.\n",
      out);
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// A name as the messages show it: control characters spelt out, so that a
// tab or a line end given by mistake is seen.
std::string Shown(const std::string& name) {
  std::string out = "\"";
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

// A Paradox field name holds 1 to 25 characters; a control character in it
// would break every text form that lists the fields (info, dump's readers,
// the .VAL). False with `why` for a name the table cannot take.
constexpr size_t kMaxFieldName = 25;
bool FieldNameUsable(const std::string& name, std::string* why) {
  if (name.empty()) {
    *why = "a field name is empty";
    return false;
  }
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      *why = "field name " + Shown(name) + " holds a control character";
      return false;
    }
  }
  if (name.size() > kMaxFieldName) {
    *why = "field name " + Shown(name) + " is longer than " + std::to_string(kMaxFieldName) + " characters";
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

// "Name:Type[:Size]" as a field; false with `why` on a bad spec.
bool ParseFieldSpec(const std::string& spec, FieldDef* f, std::string* why) {
  const size_t c1 = spec.find(':');
  if (c1 == std::string::npos || c1 == 0) {
    *why = "\"" + spec + "\": a field is NAME:TYPE[:SIZE]";
    return false;
  }
  f->name = spec.substr(0, c1);
  if (!FieldNameUsable(f->name, why)) return false;
  const size_t c2 = spec.find(':', c1 + 1);
  const std::string type = spec.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
  bool found = false;
  for (const auto& t : kTypes) {
    if (EqualNoCase(type, vexo::engine::FieldTypeName(t.type)) ||
        (type.size() == 1 && (type[0] == t.letter || type[0] - 32 == t.letter))) {
      f->type = t.type;
      found = true;
    }
  }
  if (!found) {
    *why = "\"" + spec + "\": unknown field type \"" + type + "\"";
    return false;
  }
  int size = -1;
  if (c2 != std::string::npos) {
    const std::string text = spec.substr(c2 + 1);
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < 0 || v > 255) {
      *why = "\"" + spec + "\": the size is a number from 0 to 255";
      return false;
    }
    size = static_cast<int>(v);
  }
  switch (f->type) {
    case FieldType::Alpha:
      if (size < 1) {
        *why = "\"" + spec + "\": an Alpha field needs its length (1 to 255)";
        return false;
      }
      f->size = static_cast<uint16_t>(size);
      return true;
    case FieldType::Bytes:
      f->size = static_cast<uint16_t>(size < 0 ? 1 : size);
      return true;
    case FieldType::Bcd:
      f->size = static_cast<uint16_t>(size < 0 ? 2 : size);
      return true;
    case FieldType::Memo:
    case FieldType::FmtMemo:
    case FieldType::Binary:
    case FieldType::Ole:
    case FieldType::Graphic:
      f->size = static_cast<uint16_t>(size < 0 ? 10 : size);
      return true;
    default:
      if (size >= 0) {
        *why = "\"" + spec + "\": a " + vexo::engine::FieldTypeName(f->type) + " field takes no size";
        return false;
      }
      f->size = RecordBytesOf(f->type);
      return true;
  }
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
    if (EqualNoCase(parts[3], "cascade")) {
      out->cascade = true;
    } else if (!EqualNoCase(parts[3], "restrict")) {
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

vexo::units::TdBasePxFieldType PxTypeOf(FieldType type) {
  using namespace vexo::units;
  switch (type) {
    case FieldType::Alpha: return pxAlpha;
    case FieldType::Number: return pxNumber;
    case FieldType::Money: return pxMoney;
    case FieldType::Short: return pxShort;
    case FieldType::Long: return pxLongInteger;
    case FieldType::Bcd: return pxBCD;
    case FieldType::Date: return pxDate;
    case FieldType::Time: return pxTime;
    case FieldType::Timestamp: return pxTimestamp;
    case FieldType::Memo: return pxMemo;
    case FieldType::FmtMemo: return pxFormattedMemo;
    case FieldType::Graphic: return pxGraphic;
    case FieldType::Ole: return pxOLE;
    case FieldType::Logical: return pxLogical;
    case FieldType::AutoInc: return pxAutoincrement;
    case FieldType::Binary: return pxBinary;
    case FieldType::Bytes: return pxBytes;
  }
  return pxUnknown;
}

// The component's field as the command line gives it: the length of alpha
// and bytes fields, the places of BCD, the stored part of blobs.
void SetField(vexo::units::TRestructure& rs, const FieldDef& f, const std::string& name) {
  rs.Field()->SetName(name);
  rs.Field()->SetFieldType(PxTypeOf(f.type));
  const bool sized = f.type == FieldType::Alpha || f.type == FieldType::Bytes || f.type == FieldType::Bcd ||
                     vexo::engine::IsBlob(f.type);
  rs.Field()->SetLength(sized ? f.size : 0);
  rs.Field()->SetPrecision(0);
}

// A private copy of a table's files for a dry run, removed when it ends.
class ScratchCopy {
 public:
  explicit ScratchCopy(const std::string& path) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "vexo-table-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw EngineError(vexo::engine::Status::Io, path, "no room for a copy to try the restructure on");
    }
    dir_ = pattern;
    std::vector<std::string> files = vexo::engine::FindCompanionFiles(path);
    files.push_back(path);
    const std::string memo = vexo::engine::FindMemoFile(path);
    if (fs::exists(memo)) files.push_back(memo);
    for (const std::string& f : files) {
      fs::copy_file(f, fs::path(dir_) / fs::path(f).filename());
      fs::permissions(fs::path(dir_) / fs::path(f).filename(), fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  ~ScratchCopy() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScratchCopy(const ScratchCopy&) = delete;
  ScratchCopy& operator=(const ScratchCopy&) = delete;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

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

// Applies the edits through the restructure component, on the table itself
// or, for a dry run, on a copy of it; prints the structure that results.
// The component's description is followed field by field here as well
// (where each field came from, its shape), so that what it cannot say,
// such as which fields the old key is on, is known before anything is written.
int RestructureWithComponent(const std::string& path, const std::vector<Edit>& edits, bool dry,
                             vexo::engine::OpenOptions options) {
  namespace fs = std::filesystem;
  std::string password;
  options.lock_mode = vexo::platform::FileLock::Mode::Shared;
  vexo::engine::TableInfo info;
  {
    auto table = vexo::tools::OpenAskingForPassword(path, options, &password);
    info = table->info();
  }
  const uint16_t cp = vexo::engine::TextCodePage(info);
  const int old_key = info.file_type == 0 ? info.key_field_count : 0;
  std::vector<FieldDef> shape;
  std::vector<int> source;
  for (size_t i = 0; i < info.fields.size(); ++i) {
    shape.push_back(info.fields[i]);
    shape.back().name = vexo::engine::NativeToAnsi(info.fields[i].name, cp);
    source.push_back(static_cast<int>(i + 1));
  }
  auto names = [&] {
    std::vector<std::string> out;
    for (const FieldDef& f : shape) out.push_back(f.name);
    return out;
  };

  std::unique_ptr<ScratchCopy> copy;
  if (dry) copy = std::make_unique<ScratchCopy>(path);
  const fs::path work = dry ? fs::path(copy->dir()) / fs::path(path).filename() : fs::absolute(path);

  if (!password.empty()) vexo::vcl::Session->AddPassword(password);
  {
    vexo::units::TRestructure rs(nullptr);
    bool refused = false;
    rs.OnFieldInappropriate = [&](vexo::vcl::TObject*, vexo::units::TFieldDesc*) { refused = true; };
    rs.SetDatabaseName(work.parent_path().string());
    rs.SetTableName(work.filename().string());
    auto position_of = [&](const std::string& name) {
      const int32_t pos = rs.FieldIndex(name);
      if (pos == 0) throw EngineError(vexo::engine::Status::FieldNotFound, path, "the table has no field \"" + name + "\"");
      return pos;
    };
    // A new name must not be another field's (letter case not counted).
    auto free_name = [&](const std::string& name, int32_t own) {
      const int32_t taken = rs.FieldIndex(name);
      if (taken != 0 && taken != own) {
        Refuse(path, "the table already has a field named " + Shown(name) + " (field " + std::to_string(taken) + ")");
      }
    };
    for (const Edit& e : edits) {
      switch (e.kind) {
        case Edit::Add:
          free_name(e.field.name, 0);
          SetField(rs, e.field, e.field.name);
          rs.AddField(false);
          if (!refused) {
            shape.push_back(e.field);
            source.push_back(0);
          }
          break;
        case Edit::Drop: {
          const int32_t pos = position_of(e.name);
          // The component forgets the table once its last field goes.
          if (shape.size() == 1) RefuseDroppingEveryField(path);
          rs.DeleteField(pos);
          shape.erase(shape.begin() + (pos - 1));
          source.erase(source.begin() + (pos - 1));
          break;
        }
        case Edit::Insert:
          free_name(e.field.name, 0);
          SetField(rs, e.field, e.field.name);
          rs.InsertField(e.pos, false);
          if (!refused) {
            shape.insert(shape.begin() + (e.pos - 1), e.field);
            source.insert(source.begin() + (e.pos - 1), 0);
          }
          break;
        case Edit::Move:
          rs.MoveField(e.pos, e.to);
          if (e.pos != e.to) {
            const FieldDef f = shape[static_cast<size_t>(e.pos - 1)];
            const int s = source[static_cast<size_t>(e.pos - 1)];
            shape.erase(shape.begin() + (e.pos - 1));
            source.erase(source.begin() + (e.pos - 1));
            shape.insert(shape.begin() + (e.to - 1), f);
            source.insert(source.begin() + (e.to - 1), s);
          }
          break;
        case Edit::Modify: {
          const int32_t pos = position_of(e.name);
          // The field keeps its name as the table spells it.
          const vexo::dbi::FLDDesc& f = rs.Fields().Items[pos - 1];
          const std::string name(f.szName, strnlen(f.szName, sizeof f.szName));
          SetField(rs, e.field, name);
          rs.ModifyField(pos, false);
          if (!refused) {
            shape[static_cast<size_t>(pos - 1)] = e.field;
            shape[static_cast<size_t>(pos - 1)].name = name;
          }
          break;
        }
        case Edit::Rename: {
          const int32_t pos = position_of(e.name);
          free_name(e.field.name, pos);
          // The field keeps its type and size; only its name changes.
          SetField(rs, shape[static_cast<size_t>(pos - 1)], e.field.name);
          rs.ModifyField(pos, false);
          if (!refused) shape[static_cast<size_t>(pos - 1)].name = e.field.name;
          break;
        }
      }
      if (refused) {
        throw EngineError(vexo::engine::Status::InvalidParameter, path,
                          "a " + std::string(vexo::engine::FieldTypeName(e.field.type)) + " field (\"" + e.field.name +
                              "\") cannot be held by a level " + std::to_string(rs.TableLevel()) + " table");
      }
    }
    bool kept_one = false;
    for (const int s : source) kept_one = kept_one || s != 0;
    if (!kept_one) RefuseDroppingEveryField(path);
    const int key = KeyThatRemains(path, source, names(), old_key);
    rs.SetPrimaryIndexFieldCount(static_cast<uint16_t>(key));
    if (!dry && vexo::tools::CheckRoomForRewrite(work.string(), Growth(shape, info.record_size)) != kOk) {
      return kFailed;
    }
    try {
      rs.DoRestructure();
    } catch (const vexo::vcl::EDBEngineError& e) {
      if (e.Status() != vexo::engine::Status::KeyViolation || key == 0 || key == old_key) throw;
      const std::vector<std::string> all = names();
      // The engine names the file it worked on, which may be the dry run's copy.
      std::string why = e.Message();
      if (why.rfind(work.string() + ": ", 0) == 0) why.erase(0, work.string().size() + 2);
      throw EngineError(e.Status(), path, why + "; " + RepeatedKeyNote({all.begin(), all.begin() + key}));
    }
  }
  vexo::vcl::Session->Close();

  vexo::engine::OpenOptions read = options;
  read.password = password;
  read.lock = false;
  auto table = vexo::engine::Table::Open(work.string(), read);
  vexo::engine::RestructureResult result;
  result.info = table->info();
  result.records = table->RecordCount();
  for (auto& def : vexo::engine::ReadIndexDefs(work.string())) {
    if (!def.primary) result.secondary.push_back(def);
  }
  if (auto checks = vexo::engine::ReadTableChecks(work.string())) result.checks = checks->file.checks.size();
  table.reset();
  PrintStructure(path, result, dry);
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "vexo-table: the report could not be written\n");
    return kFailed;
  }
  return kOk;
}

}  // namespace

int RunRestructure(int argc, char** argv) {
  enum { kPack = 256, kPasswordFile, kAddLink, kDropLink };
  static const option kOptions[] = {
      {"add", required_argument, nullptr, 'a'},
      {"drop", required_argument, nullptr, 'd'},
      {"insert", required_argument, nullptr, 'i'},
      {"move", required_argument, nullptr, 'm'},
      {"modify", required_argument, nullptr, 'M'},
      {"rename", required_argument, nullptr, 'r'},
      {"add-link", required_argument, nullptr, kAddLink},
      {"drop-link", required_argument, nullptr, kDropLink},
      {"pack", no_argument, nullptr, kPack},
      {"dry-run", no_argument, nullptr, 'n'},
      {"password", required_argument, nullptr, 'p'},
      {"password-file", required_argument, nullptr, kPasswordFile},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  std::vector<FieldDef> adds;
  std::vector<std::string> drops;
  std::vector<Edit> edits;
  std::vector<LinkArg> add_links;
  std::vector<std::string> drop_links;
  bool component = false;
  bool pack = false;
  bool dry = false;
  vexo::engine::OpenOptions options;
  options.lock_mode = vexo::platform::FileLock::Mode::Exclusive;
  vexo::tools::PasswordArgs password;
  optind = 0;
  int c;
  while ((c = getopt_long(argc, argv, "a:d:i:m:M:r:np:h", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'a': {
        FieldDef f;
        std::string why;
        if (!ParseFieldSpec(optarg, &f, &why)) {
          std::fprintf(stderr, "vexo-table: %s\n", why.c_str());
          return kUsage;
        }
        adds.push_back(f);
        edits.push_back({Edit::Add, f, "", 0, 0});
        break;
      }
      case 'd':
        drops.emplace_back(optarg);
        edits.push_back({Edit::Drop, {}, optarg, 0, 0});
        break;
      case 'i': {
        const std::string arg = optarg;
        const size_t at = arg.rfind('@');
        Edit e{Edit::Insert, {}, "", 0, 0};
        std::string why;
        if (at == std::string::npos || !ParsePosition(arg.substr(at + 1), &e.pos)) {
          std::fprintf(stderr, "vexo-table: \"%s\": an inserted field is NAME:TYPE[:SIZE]@POS\n", arg.c_str());
          return kUsage;
        }
        if (!ParseFieldSpec(arg.substr(0, at), &e.field, &why)) {
          std::fprintf(stderr, "vexo-table: %s\n", why.c_str());
          return kUsage;
        }
        edits.push_back(e);
        component = true;
        break;
      }
      case 'm': {
        const std::string arg = optarg;
        const size_t colon = arg.find(':');
        Edit e{Edit::Move, {}, "", 0, 0};
        if (colon == std::string::npos || !ParsePosition(arg.substr(0, colon), &e.pos) ||
            !ParsePosition(arg.substr(colon + 1), &e.to)) {
          std::fprintf(stderr, "vexo-table: \"%s\": a move is FROM:TO, two field positions\n", arg.c_str());
          return kUsage;
        }
        edits.push_back(e);
        component = true;
        break;
      }
      case 'M': {
        Edit e{Edit::Modify, {}, "", 0, 0};
        std::string why;
        if (!ParseFieldSpec(optarg, &e.field, &why)) {
          std::fprintf(stderr, "vexo-table: %s\n", why.c_str());
          return kUsage;
        }
        e.name = e.field.name;
        edits.push_back(e);
        component = true;
        break;
      }
      case 'r': {
        const std::string arg = optarg;
        const size_t colon = arg.find(':');
        Edit e{Edit::Rename, {}, "", 0, 0};
        std::string why;
        if (colon == std::string::npos || colon == 0) {
          std::fprintf(stderr, "vexo-table: \"%s\": a rename is OLD:NEW, two field names\n", arg.c_str());
          return kUsage;
        }
        e.name = arg.substr(0, colon);
        e.field.name = arg.substr(colon + 1);
        if (!FieldNameUsable(e.field.name, &why)) {
          std::fprintf(stderr, "vexo-table: %s\n", why.c_str());
          return kUsage;
        }
        edits.push_back(e);
        component = true;
        break;
      }
      case kAddLink: {
        LinkArg link;
        std::string why;
        if (!ParseLink(optarg, &link, &why)) {
          std::fprintf(stderr, "vexo-table: %s\n", why.c_str());
          return kUsage;
        }
        add_links.push_back(link);
        break;
      }
      case kDropLink: drop_links.emplace_back(optarg); break;
      case kPack: pack = true; break;
      case 'n': dry = true; break;
      case 'p': options.password = optarg; password.have_password = true; break;
      case kPasswordFile: password.file = optarg; break;
      case 'h': RestructureUsage(stdout); return kOk;
      default: RestructureUsage(stderr); return kUsage;
    }
  }
  const bool link_edits = !add_links.empty() || !drop_links.empty();
  if (optind + 1 != argc || (edits.empty() && !link_edits && !pack && !dry)) {
    RestructureUsage(stderr);
    return kUsage;
  }
  if (component && link_edits) {
    std::fprintf(stderr, "vexo-table: --add-link and --drop-link go with --add and --drop, not with --insert, "
                         "--move, --modify or --rename\n");
    return kUsage;
  }
  const std::string path = argv[optind];
  if (const int rc = vexo::tools::TakePassword(password, &options); rc != kOk) return rc;
  if (component) {
    try {
      return RestructureWithComponent(path, edits, dry, options);
    } catch (const EngineError& e) {
      std::fprintf(stderr, "vexo-table: %s\n", e.what());
    } catch (const vexo::tools::PasswordFileError& e) {
      std::fprintf(stderr, "vexo-table: %s\n", e.what());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vexo-table: %s: %s\n", path.c_str(), e.what());
    }
    return kFailed;
  }
  if (dry) options.lock_mode = vexo::platform::FileLock::Mode::Shared;
  std::string key_note;  // set when key fields are dropped and others remain
  try {
    auto table = vexo::tools::OpenAskingForPassword(path, options);
    const auto& info = table->info();
    const uint16_t cp = vexo::engine::TextCodePage(info);
    vexo::engine::RestructurePlan plan;
    std::vector<bool> dropped(info.fields.size(), false);
    for (const auto& name : drops) {
      bool found = false;
      for (size_t i = 0; i < info.fields.size(); ++i) {
        if (EqualNoCase(info.fields[i].name, name) || EqualNoCase(vexo::engine::NativeToAnsi(info.fields[i].name, cp), name)) {
          dropped[i] = found = true;
        }
      }
      if (!found) throw EngineError(vexo::engine::Status::FieldNotFound, path, "the table has no field \"" + name + "\"");
    }
    // The key stays on its fields that remain, which stay the first ones:
    // drops keep the order of the fields and adds go to the end.
    const int old_key = info.file_type == 0 ? info.key_field_count : 0;
    int kept_key = 0;
    for (size_t i = 0; i < info.fields.size(); ++i) {
      if (dropped[i]) continue;
      plan.fields.push_back({info.fields[i], static_cast<int>(i + 1)});
      if (static_cast<int>(i) < old_key) ++kept_key;
    }
    // An empty field list would mean "the fields as they are" to the engine.
    if (plan.fields.empty()) RefuseDroppingEveryField(path);
    plan.key_field_count = kept_key;
    if (kept_key > 0 && kept_key < old_key) {
      std::vector<std::string> kept;
      for (int i = 0; i < kept_key; ++i) kept.push_back(vexo::engine::NativeToAnsi(plan.fields[static_cast<size_t>(i)].def.name, cp));
      key_note = RepeatedKeyNote(kept);
    }
    for (auto f : adds) {
      f.name = vexo::engine::AnsiToNative(f.name, cp);
      for (size_t i = 0; i < plan.fields.size(); ++i) {
        if (EqualNoCase(plan.fields[i].def.name, f.name)) {
          Refuse(path, "the table already has a field named " +
                           Shown(vexo::engine::NativeToAnsi(f.name, cp)) + " (field " + std::to_string(i + 1) + ")");
        }
      }
      plan.fields.push_back({f, 0});
    }
    for (const auto& l : add_links) {
      vexo::engine::LinkAdd add;
      add.name = vexo::engine::AnsiToNative(l.name, cp);
      add.master = l.master;
      add.update_rule = l.cascade ? vexo::engine::val::kUpdateCascade : vexo::engine::val::kUpdateRestrict;
      for (const auto& name : l.fields) {
        uint16_t found = 0;
        for (size_t i = 0; i < plan.fields.size() && found == 0; ++i) {
          const std::string& have = plan.fields[i].def.name;
          if (EqualNoCase(have, name) || EqualNoCase(vexo::engine::NativeToAnsi(have, cp), name)) {
            found = static_cast<uint16_t>(i + 1);
          }
        }
        if (found == 0) {
          throw EngineError(vexo::engine::Status::FieldNotFound, path,
                            "link \"" + l.name + "\": the table has no field \"" + name + "\"");
        }
        add.fields.push_back(found);
      }
      plan.add_links.push_back(add);
    }
    if (!drop_links.empty()) {
      // A link the table is the detail of, else one it is the master of.
      const auto checks = vexo::engine::ReadTableChecks(path);
      for (const auto& name : drop_links) {
        vexo::engine::LinkDrop drop;
        drop.name = vexo::engine::AnsiToNative(name, cp);
        drop.as_master = true;
        if (checks) {
          for (const auto& l : checks->file.detail_links) drop.as_master = drop.as_master && !EqualNoCase(l.name, drop.name);
        }
        plan.drop_links.push_back(drop);
      }
    }
    if (!dry && adds.empty() && drops.empty() && !link_edits) {
      if (vexo::tools::CheckRoomForRewrite(path) != kOk) return kFailed;
      table->Pack();
      table->Close();
      std::printf("%s: packed\n", path.c_str());
      return kOk;
    }
    if (!dry) {
      std::vector<FieldDef> fields;
      for (const auto& f : plan.fields) fields.push_back(f.def);
      if (vexo::tools::CheckRoomForRewrite(path, Growth(fields, info.record_size)) != kOk) return kFailed;
    }
    const auto result = dry ? vexo::engine::PlanRestructure(*table, plan)
                            : vexo::engine::RestructureTable(*table, plan);
    if (!dry) table->Close();
    PrintStructure(path, result, dry);
    for (const auto& l : add_links) std::printf("link %s: %s\n", l.name.c_str(), dry ? "would be added" : "added");
    for (const auto& l : drop_links) std::printf("link %s: %s\n", l.c_str(), dry ? "would be dropped" : "dropped");
  } catch (const EngineError& e) {
    if (e.status() == vexo::engine::Status::KeyViolation && !key_note.empty()) {
      std::fprintf(stderr, "vexo-table: %s; %s\n", e.what(), key_note.c_str());
    } else {
      std::fprintf(stderr, "vexo-table: %s\n", e.what());
    }
    return kFailed;
  } catch (const vexo::tools::PasswordFileError& e) {
    std::fprintf(stderr, "vexo-table: %s\n", e.what());
    return kFailed;
  }
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "vexo-table: the report could not be written\n");
    return kFailed;
  }
  return kOk;
}
