// vexo-table: shows what a Paradox table holds, checks it and adds indexes.
//
//   vexo-table [-p P | --password-file F] info FILE
//       header facts, fields and the files beside it
//   vexo-table [-p P | --password-file F] dump FILE
//       every record in the canonical text form
//   vexo-table verify [-p P | --password-file F] FILE
//       checks the table and each of its index files
//   vexo-table add-index FILE --fields "F1;F2" [--name N] [--primary] [--unique]
//                        [--descending] [--case-insensitive] [-p P | --password-file F]
//       adds one index
//
// An encrypted table opens only with its password (see table_password.h);
// on a terminal the tool asks for it. info, dump and verify hold the table
// under a shared lock while they read, add-index under an exclusive one; a
// table another program holds against that is reported as busy. verify and
// add-index parse their own options (vexo_table_index.cpp). Exit status: 0
// success, 1 the table could not be read or changed or verify found a
// fault, 2 a usage error.
#include <getopt.h>

#include "tools/vexo_table_index.h"
#include "tools/vexo_table_pack.h"
#include "tools/vexo_table_restructure.h"
#include "tools/vexo_table_repair.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/files/table_checks.h"
#include "engine/format/codepage.h"
#include "engine/format/field_codec.h"
#include "engine/format/text_form.h"
#include "engine/table/table.h"
#include "tools/table_password.h"

namespace {

using vexo::engine::EngineError;
using vexo::engine::FieldTypeName;
using vexo::engine::IsBlob;
using vexo::engine::OpenOptions;
using vexo::engine::Table;

void Usage(FILE* out) {
  std::fputs(
      "Usage: vexo-table [OPTIONS] COMMAND FILE\n"
      "Shows what a Paradox table (.DB) holds.\n"
      "\n"
      "Commands:\n"
      "  info    table level, block size, record count, code page, sort order,\n"
      "          encryption, the fields, the key, the index and check files,\n"
      "          the validity checks and referential integrity of its .VAL\n"
      "  dump    one line per record in storage order, fields separated by TAB,\n"
      "          null as \\N (the canonical form for comparing readers)\n"
      "  verify FILE      check the table and each of its index files\n"
      "  add-index FILE --fields \"F1;F2\" [--name N] [--primary] [--unique]\n"
      "          [--descending] [--case-insensitive]   add one index\n"
      "  repair FILE      recover every intact data block of a damaged table into a\n"
      "          new table, keeping the damaged file as NAME.damaged.DB\n"
      "  pack FILE        write the table anew without the room its deleted records\n"
      "          held, the memo file with only the blobs in use, the indexes rebuilt\n"
      "  restructure FILE [--add NAME:TYPE[:SIZE]]... [--drop NAME]... [--dry-run]\n"
      "          [--add-link NAME:MASTER:FIELD[,FIELD...][:cascade]]... [--drop-link NAME]...\n"
      "          add fields at the end and drop fields, add and drop referential\n"
      "          integrity links, all files written anew\n"
      "          (see vexo-table verify --help, vexo-table add-index --help,\n"
      "          vexo-table repair --help, vexo-table pack --help,\n"
      "          vexo-table restructure --help)\n"
      "\n"
      "Options:\n"
      PASSWORD_OPTIONS_HELP
      "\n"
      "An encrypted table needs its password. Without either option it is asked\n"
      "for on the terminal (not echoed); when there is no terminal to ask on, the\n"
      "table cannot be read.\n"
      "\n"
      "Exit status: 0 on success, 1 when the table cannot be read (the cause goes\n"
      "to standard error; a password file that cannot be used is such a cause),\n"
      "2 on a usage error.\n",
      out);
}

// A field of the .VAL by its number, as "Name" (or "field N" when the
// footer has no such field).
std::string ValFieldName(const vexo::engine::val::ValFile& val, uint16_t number) {
  for (const auto& f : val.fields) {
    if (f.number == number) return f.def.name;
  }
  return "field " + std::to_string(number);
}

std::string FieldList(const vexo::engine::val::ValFile& val, const std::vector<uint16_t>& numbers) {
  std::string out;
  for (uint16_t n : numbers) out += (out.empty() ? "" : ", ") + ValFieldName(val, n);
  return out;
}

std::string NumberList(const std::vector<uint16_t>& numbers) {
  std::string out = numbers.size() == 1 ? "field " : "fields ";
  for (size_t i = 0; i < numbers.size(); ++i) out += (i ? ", " : "") + std::to_string(numbers[i]);
  return out;
}

std::string UpdateRule(uint16_t rule) {
  if (rule == vexo::engine::val::kUpdateCascade) return "update cascade";
  if (rule == vexo::engine::val::kUpdateRestrict) return "update restrict";
  return "update rule " + std::to_string(rule);
}

// The checks and links of the table's .VAL, when it has one.
void InfoChecks(const Table& table) {
  namespace val = vexo::engine::val;
  std::optional<vexo::engine::TableChecks> checks;
  try {
    checks = vexo::engine::ReadTableChecks(table.path());
  } catch (const EngineError& e) {
    std::printf("validity checks: cannot be read: %s\n", e.what());
    return;
  }
  if (!checks) return;
  const val::ValFile& v = checks->file;
  std::printf("validity checks: %zu\n", v.checks.size());
  for (const val::FieldCheck& c : v.checks) {
    const vexo::engine::FieldDef& def = v.fields[c.field].def;
    std::string items;
    auto add = [&](const std::string& item) { items += (items.empty() ? "" : ", ") + item; };
    if (c.required) add("required");
    for (auto [value, name] : {std::pair{&c.minimum, "minimum "}, std::pair{&c.maximum, "maximum "},
                               std::pair{&c.default_value, "default "}}) {
      if (*value) add(name + vexo::engine::FormatValue(def, vexo::engine::DecodeField(def, (*value)->data())));
    }
    if (c.picture) add("picture \"" + *c.picture + "\"");
    if (c.lookup) {
      add("lookup " + c.lookup->table + " (" +
          ((c.lookup_flags & val::kLookupAllFields) ? "all corresponding fields" : "this field only") + ", " +
          ((c.lookup_flags & val::kLookupHelp) ? "help and fill" : "fill, no help") + ")");
    }
    std::printf("  %s\t%s\n", def.name.c_str(), items.c_str());
  }
  const size_t masters = v.master ? v.master->links.size() : 0;
  std::printf("referential integrity: %zu\n", v.detail_links.size() + masters);
  for (const val::DetailLink& l : v.detail_links) {
    std::printf("  %s\tdetail of %s\t%s -> %s\t%s\n", l.name.c_str(), l.master_table.c_str(),
                FieldList(v, l.fields).c_str(), NumberList(l.master_fields).c_str(), UpdateRule(l.update_rule).c_str());
  }
  if (!v.master) return;
  for (const val::MasterLink& l : v.master->links) {
    std::printf("  %s\tmaster of %s\t%s -> %s\t%s\n", l.name.c_str(), l.detail_table.c_str(),
                NumberList(l.detail_fields).c_str(), FieldList(v, v.master->key_fields).c_str(),
                UpdateRule(l.update_rule).c_str());
  }
}

void Info(const Table& table) {
  const auto& info = table.info();
  std::printf("file: %s\n", table.path().c_str());
  std::printf("table name: %s\n", info.table_name.c_str());
  std::printf("level: %d (version byte 0x%02X)\n", info.level, info.file_version);
  const char* kind = info.file_type == 0   ? "keyed"
                     : info.file_type == 2 ? "unkeyed"
                     : info.file_type == 3 || info.file_type == 6 ? "secondary index, not maintained"
                                                                   : "secondary index";
  std::printf("file type: %d (%s)\n", info.file_type, kind);
  std::printf("block size: %d KB\n", info.block_size_kb);
  std::printf("header size: %u\n", info.header_size);
  std::printf("record size: %u\n", info.record_size);
  std::printf("records: %u\n", table.RecordCount());
  std::printf("code page: %u (text in %s)\n", info.code_page,
              vexo::engine::IconvCharset(vexo::engine::TextCodePage(info)).c_str());
  std::printf("sort order: %s (0x%02X)\n", info.sort_order.c_str(), info.sort_order_id);
  std::printf("encrypted: %s\n", info.encrypted ? "yes" : "no");
  std::printf("auto increment: %u\n", info.auto_increment);
  std::printf("key fields: %d\n", info.key_field_count);
  std::printf("fields: %zu\n", info.fields.size());
  for (size_t i = 0; i < info.fields.size(); ++i) {
    const auto& f = info.fields[i];
    const char* key = static_cast<int>(i) < info.key_field_count ? " *" : "";
    if (f.type == vexo::engine::FieldType::Bcd) {
      std::printf("  %zu\t%s\t%s\tscale %u%s\n", i + 1, f.name.c_str(), FieldTypeName(f.type), f.size, key);
    } else if (IsBlob(f.type)) {
      std::printf("  %zu\t%s\t%s\t%u (%u in the record)%s\n", i + 1, f.name.c_str(), FieldTypeName(f.type),
                  f.size, f.size - 10u, key);
    } else {
      std::printf("  %zu\t%s\t%s\t%u%s\n", i + 1, f.name.c_str(), FieldTypeName(f.type), f.size, key);
    }
  }
  const auto companions = table.CompanionFiles();
  std::printf("index and check files: %zu\n", companions.size());
  for (const auto& c : companions) std::printf("  %s\n", c.c_str());
  // A secondary index opened as a table shares the table's stem, not its checks.
  if (info.file_type == 0 || info.file_type == 2) InfoChecks(table);
}

void Dump(const Table& table) {
  // The lines go out in pieces of about 1 MiB: few writes, bounded memory.
  constexpr size_t kPiece = size_t{1} << 20;
  std::string out;
  out.reserve(kPiece + (size_t{1} << 16));
  const uint32_t n = table.RecordCount();
  for (uint32_t i = 0; i < n; ++i) {
    table.AppendRecordText(i, &out);
    out.push_back('\n');
    if (out.size() >= kPiece) {
      if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return;  // reported by main
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // The index commands parse their own options.
  if (argc > 1 && std::strcmp(argv[1], "verify") == 0) return RunVerify(argc - 1, argv + 1);
  if (argc > 1 && std::strcmp(argv[1], "add-index") == 0) return RunAddIndex(argc - 1, argv + 1);
  if (argc > 1 && std::strcmp(argv[1], "repair") == 0) return RunRepair(argc - 1, argv + 1);
  if (argc > 1 && std::strcmp(argv[1], "pack") == 0) return RunPack(argc - 1, argv + 1);
  if (argc > 1 && std::strcmp(argv[1], "restructure") == 0) return RunRestructure(argc - 1, argv + 1);
  OpenOptions options;
  options.lock_mode = vexo::platform::FileLock::Mode::Shared;
  // Records are read once, in order: they are left in the file and read a
  // block at a time rather than taken in whole first.
  options.resident_limit = 0;
  vexo::tools::PasswordArgs password;
  enum { kPasswordFile = 1000 };
  static const option kLong[] = {
      {"password", required_argument, nullptr, 'p'},
      {"password-file", required_argument, nullptr, kPasswordFile},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  for (;;) {
    const int c = getopt_long(argc, argv, "p:h", kLong, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'p':
        options.password = optarg;
        password.have_password = true;
        break;
      case kPasswordFile:
        password.file = optarg;
        break;
      case 'h':
        Usage(stdout);
        return 0;
      default:
        Usage(stderr);
        return 2;
    }
  }
  if (argc - optind != 2) {
    Usage(stderr);
    return 2;
  }
  const std::string command = argv[optind];
  const std::string file = argv[optind + 1];
  if (command != "info" && command != "dump") {
    std::fprintf(stderr, "vexo-table: unknown command \"%s\"\n", command.c_str());
    Usage(stderr);
    return 2;
  }
  if (const int rc = vexo::tools::TakePassword(password, &options); rc != 0) return rc;
  try {
    auto table = vexo::tools::OpenAskingForPassword(file, options);
    if (command == "info") {
      Info(*table);
    } else {
      Dump(*table);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      std::fprintf(stderr, "vexo-table: cannot write the output: %s\n", std::strerror(errno));
      return 1;
    }
  } catch (const EngineError& e) {
    std::fprintf(stderr, "vexo-table: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexo-table: %s: %s\n", file.c_str(), e.what());
    return 1;
  }
  return 0;
}
