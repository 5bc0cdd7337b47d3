// vexo-table: shows what a Paradox table holds, checks it, repairs it and
// changes it.
//
//   vexo-table [OPTIONS] COMMAND [OPTIONS] FILE [OPTIONS]
//       info, dump, verify, add-index, repair, pack, restructure; --version
//
// The options that stand before the command are put behind it, so that
// the command driver (table_command.h) takes all of them wherever they were
// written (the password options and --help alike). An encrypted table opens only with
// its password (see table_password.h); on a terminal the tool asks for it.
// info, dump and verify hold the table under a shared lock while they read,
// the commands that change it under an exclusive one; a table another
// program holds against that is reported as busy. Exit status: 0 success,
// 1 the table could not be read or changed or verify found a fault, 2 a
// usage error.

#include "tools/vexo_table_index.h"
#include "tools/vexo_table_pack.h"
#include "tools/vexo_table_restructure.h"
#include "tools/vexo_table_repair.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/files/table_checks.h"
#include "engine/format/codepage.h"
#include "engine/format/field_codec.h"
#include "engine/format/text_form.h"
#include "engine/table/table.h"
#include "platform/file_names.h"
#include "platform/system.h"
#include "platform/version.h"
#include "tools/table_command.h"
#include "tools/engine_options.h"

namespace {

using vexo::engine::EngineError;
using vexo::engine::FieldTypeName;
using vexo::engine::IsBlob;
using vexo::engine::Table;

void Usage(FILE* out) {
  std::fputs(
      "Usage: vexo-table [OPTIONS] COMMAND [OPTIONS] FILE [OPTIONS]\n"
      "Shows, checks, repairs and changes a Paradox table (.DB). Options go before\n"
      "or after the command and FILE; a command's short options (-n, -f, ...) go\n"
      "after the command, where their meaning is known.\n"
      "\n"
      "Commands:\n"
      "  info FILE        table level, block size, record count, code page, sort\n"
      "                   order, encryption, the fields, the key, the index and check\n"
      "                   files, the validity checks and referential integrity of its\n"
      "                   .VAL\n"
      "  dump FILE        one line per record in storage order, fields separated by\n"
      "                   TAB, null as \\N (the canonical form for comparing readers)\n"
      "  verify FILE      check the table and each of its index files\n"
      "  add-index FILE   add one index\n"
      "  repair FILE      recover every intact data block of a damaged table into a\n"
      "                   new table, keeping the damaged file as ",
      out);
  std::fputs(vexo::platform::DamagedCopyPath("NAME.DB", 1).c_str(), out);
  std::fputs(
      "\n"
      "  pack FILE        write the table anew without the room its deleted records\n"
      "                   held, the memo file with only the blobs in use, the indexes\n"
      "                   rebuilt\n"
      "  restructure FILE change the table's fields and referential integrity links,\n"
      "                   all its files written anew\n"
      "\n"
      "Options of every command:\n"
      PASSWORD_OPTIONS_HELP
      "      --version          show the version and end\n"
      "\n"
      "Options of add-index:\n"
      "  -f, --fields \"F1;F2\"   key fields, separated by ';' (needed)\n"
      "  -n, --name NAME        the index's name\n"
      "      --primary          the primary key\n"
      "      --unique           no two records may share a key\n"
      "      --descending       keys in descending order\n"
      "      --case-insensitive letter case not counted\n"
      "\n"
      "Options of restructure:\n"
      "  -a, --add NAME:TYPE[:SIZE]         add a field at the end\n"
      "  -d, --drop NAME                    drop a field\n"
      "  -i, --insert NAME:TYPE[:SIZE]@POS  insert a field as field POS\n"
      "  -m, --move FROM:TO                 move a field from one position to another\n"
      "  -M, --modify NAME:TYPE[:SIZE]      change a field's type and size\n"
      "  -r, --rename OLD:NEW               rename a field\n"
      "      --add-link NAME:MASTER:FIELD[,FIELD...][:cascade]\n"
      "                                     add a referential integrity link\n"
      "      --drop-link NAME               drop a referential integrity link\n"
      "      --pack                         pack only, when nothing else is asked\n"
      "  -n, --dry-run                      show the new structure; change nothing\n"
      "  (each but --pack and --dry-run repeatable; the primary key stays on the key\n"
      "  fields that remain, and dropping every field of the table is refused)\n"
      "\n"
      "vexo-table COMMAND --help tells more of each command.\n"
      "\n"
      "An encrypted table needs its password. Without either option it is asked\n"
      "for on the terminal (not echoed); when there is no terminal to ask on, the\n"
      "table cannot be read.\n"
      "\n"
      "Exit status: 0 on success, 1 when the table cannot be read or changed, or\n"
      "verify found a fault (the cause goes to standard error; a password file\n"
      "that cannot be used is such a cause), 2 on a usage error.\n",
      out);
}

void InfoDumpUsage(FILE* out) {
  std::fputs(
      "Usage: vexo-table info [OPTIONS] FILE\n"
      "       vexo-table dump [OPTIONS] FILE\n"
      "info tells what the table is: level, block size, record count, code page,\n"
      "sort order, encryption, the fields, the key, the index and check files, the\n"
      "validity checks and referential integrity of its .VAL. dump prints one line\n"
      "per record in storage order, fields separated by TAB, null as \\N.\n"
      "\n"
      "Options:\n"
      PASSWORD_OPTIONS_HELP
      "\n"
      "Exit status: 0 on success, 1 when the table cannot be read, 2 on a usage\n"
      "error.\n",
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
    checks = vexo::engine::ReadTableChecks(table.path(), vexo::tools::RealEnv());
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

// The records' text from `first` to `last`, appended to `out`. A fault
// leaves the text of the records before it there and is thrown.
void AppendRecordsText(const Table& table, uint32_t first, uint32_t last, std::string* out) {
  for (uint32_t i = first; i < last; ++i) {
    const size_t line = out->size();
    try {
      table.AppendRecordText(i, out);
    } catch (...) {
      out->resize(line);  // no part of the record that failed
      throw;
    }
    out->push_back('\n');
  }
}

// What one piece of a threaded dump gave: its lines, and the fault that cut
// them short.
struct DumpPiece {
  std::string text;
  std::exception_ptr fault;
  bool ready = false;
};

// The size of a dump's pieces and of its writes: about 1 MiB of text.
constexpr size_t kDumpPieceBytes = size_t{1} << 20;

// More readers of the table for a threaded dump, each its own open of it:
// none when one processor would read alone, when the table is too small to
// share out, or when a second open is not the table first opened.
std::vector<std::unique_ptr<Table>> MoreDumpReaders(const vexo::tools::CommandLine& line, const std::string& password,
                                                    uint32_t n, uint32_t per_piece) {
  std::vector<std::unique_ptr<Table>> more;
  const size_t want = std::min<size_t>(vexo::platform::ProcessorCount(), 4);
  if (want > 1 && n >= 4 * per_piece) {
    vexo::engine::OpenOptions options = line.open;
    options.password = password;
    try {
      while (more.size() + 1 < want) {
        more.push_back(Table::Open(line.path, options));
        if (more.back()->RecordCount() != n) {
          more.clear();  // not the table first opened: one reader alone
          break;
        }
      }
    } catch (const vexo::engine::EngineError&) {
      // The table opened once: it is read on one thread alone.
    }
  }
  return more;
}

// The lines of the table's first `n` records, made and written on this thread.
void DumpOnOneThread(const Table& table, uint32_t n) {
  std::string out;
  out.reserve(kDumpPieceBytes + (size_t{1} << 16));
  for (uint32_t i = 0; i < n; ++i) {
    table.AppendRecordText(i, &out);
    out.push_back('\n');
    if (out.size() >= kDumpPieceBytes) {
      if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return;  // reported by the command driver
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

// A dump whose pieces are made side by side, reader t making pieces t,
// t + threads, ..., and written in their order by the calling thread.
class PiecedDump {
 public:
  PiecedDump(std::vector<const Table*> readers, uint32_t n, uint32_t per_piece)
      : readers_(std::move(readers)),
        threads_(readers_.size()),
        n_(n),
        per_piece_(per_piece),
        pieces_((static_cast<size_t>(n) + per_piece - 1) / per_piece),
        slots_(2 * threads_) {}

  // Makes and writes the pieces, throwing the fault that cut them short.
  // False when not all its threads started: nothing is written then.
  bool Run() {
    std::vector<std::thread> workers;
    try {
      for (size_t t = 0; t < threads_; ++t) workers.emplace_back([this, t] { Make(t); });
    } catch (const std::system_error&) {
      Stop();
      for (auto& w : workers) w.join();
      return false;
    }
    const std::exception_ptr fault = WriteInOrder();
    for (auto& w : workers) w.join();
    if (fault) std::rethrow_exception(fault);
    return true;
  }

 private:
  // The pieces of reader t, each into the slot it is to be written from.
  // The pieces' buffers go round between the makers, the slots and the
  // writer, so that no piece grows a buffer of its own.
  void Make(size_t t) {
    std::string text;
    for (size_t p = t; p < pieces_; p += threads_) {
      DumpPiece& slot = slots_[p % slots_.size()];
      {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [&] { return stop_ || p < written_ + slots_.size(); });
        if (stop_) return;
      }
      text.clear();
      std::exception_ptr fault;
      try {
        const uint32_t first = static_cast<uint32_t>(p * per_piece_);
        AppendRecordsText(*readers_[t], first, std::min<uint32_t>(n_, first + per_piece_), &text);
      } catch (...) {
        fault = std::current_exception();
      }
      std::lock_guard<std::mutex> hold(mutex_);
      slot.text.swap(text);
      slot.fault = fault;
      slot.ready = true;
      changed_.notify_all();
      if (fault) return;
    }
  }

  // Writes the pieces in their order until one holds a fault or a write
  // fails (the command driver reports that); returns the fault.
  std::exception_ptr WriteInOrder() {
    std::exception_ptr fault;
    std::string text;
    for (size_t p = 0; p < pieces_; ++p) {
      DumpPiece& slot = slots_[p % slots_.size()];
      {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [&] { return slot.ready; });
        text.clear();
        text.swap(slot.text);
        fault = slot.fault;
        slot.fault = nullptr;
        slot.ready = false;
      }
      const bool put = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
      std::lock_guard<std::mutex> hold(mutex_);
      ++written_;
      if (!put || fault) stop_ = true;
      changed_.notify_all();
      if (stop_) break;
    }
    return fault;
  }

  // Tells the makers to stop before their next piece.
  void Stop() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
  }

  const std::vector<const Table*> readers_;
  const size_t threads_;
  const uint32_t n_;
  const uint32_t per_piece_;
  const size_t pieces_;
  // Two pieces a thread wait at most: one being made, one to be written.
  std::vector<DumpPiece> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t written_ = 0;  // pieces written so far
  bool stop_ = false;
};

// The lines go out in pieces of about 1 MiB of records: few writes, bounded
// memory. With more than one processor the pieces are made side by side,
// each reader with its own open of the table (a table reads on one thread
// at a time), and written in their order; a fault stops the dump after the
// lines before it, as on one thread.
void Dump(const Table& table, const vexo::tools::CommandLine& line, const std::string& password) {
  const uint32_t n = table.RecordCount();
  const uint32_t per_piece =
      std::max<uint32_t>(256, static_cast<uint32_t>(kDumpPieceBytes / std::max<size_t>(1, table.info().record_size)));
  const std::vector<std::unique_ptr<Table>> more = MoreDumpReaders(line, password, n, per_piece);
  if (!more.empty()) {
    std::vector<const Table*> readers{&table};
    for (const auto& t : more) readers.push_back(t.get());
    // Without all its threads the dump runs on one.
    if (PiecedDump(std::move(readers), n, per_piece).Run()) return;
  }
  DumpOnOneThread(table, n);
}

class InfoDumpCommand : public vexo::tools::TableCommand {
 public:
  explicit InfoDumpCommand(bool info) : info_(info) {}
  void Usage(FILE* out) const override { InfoDumpUsage(out); }
  int Run(vexo::tools::CommandLine& line) override {
    line.open.lock_mode = vexo::platform::FileLock::Mode::Shared;
    // Records are read once, in order: they are left in the file and read a
    // block at a time rather than taken in whole first.
    line.open.resident_limit = 0;
    std::string password;
    auto table = line.Open(&password);
    if (info_) {
      Info(*table);
    } else {
      Dump(*table, line, password);
    }
    return vexo::tools::kOk;
  }

 private:
  bool info_;
};

// The commands by name; each takes the command line from its name on.
struct NamedCommand {
  const char* name;
  std::unique_ptr<vexo::tools::TableCommand> command;
};

std::vector<NamedCommand> Commands() {
  std::vector<NamedCommand> out;
  out.push_back({"info", std::make_unique<InfoDumpCommand>(true)});
  out.push_back({"dump", std::make_unique<InfoDumpCommand>(false)});
  out.push_back({"verify", vexo::tools::MakeVerifyCommand()});
  out.push_back({"add-index", vexo::tools::MakeAddIndexCommand()});
  out.push_back({"repair", vexo::tools::MakeRepairCommand()});
  out.push_back({"pack", vexo::tools::MakePackCommand()});
  out.push_back({"restructure", vexo::tools::MakeRestructureCommand()});
  return out;
}

// The command of a command line whose options may stand before it: its
// place in argv, or 0 when there is none. An option that takes a value in
// any command takes the next argument unless given as --name=value or -xVALUE.
int CommandAt(int argc, char** argv, const std::vector<NamedCommand>& commands) {
  std::vector<const vexo::tools::TableCommand*> all;
  for (const NamedCommand& c : commands) all.push_back(c.command.get());
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") return i + 1 < argc ? i + 1 : 0;
    if (arg.size() < 2 || arg[0] != '-') return i;
    if (vexo::tools::TakesValue(all, arg)) ++i;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vexo::platform::StartProgram(&argc, &argv);
  const std::vector<NamedCommand> commands = Commands();
  const int at = CommandAt(argc, argv, commands);
  // --version and --help stand alone or before the command.
  for (int i = 1; i < (at == 0 ? argc : at); ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("vexo-table %s\n", vexo::platform::kVersion);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
  }
  if (at == 0) {
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
        Usage(stdout);
        return 0;
      }
    }
    Usage(stderr);
    return 2;
  }
  vexo::tools::TableCommand* run = nullptr;
  for (const NamedCommand& c : commands) {
    if (std::strcmp(argv[at], c.name) == 0) run = c.command.get();
  }
  if (run == nullptr) {
    std::fprintf(stderr, "vexo-table: unknown command \"%s\"\n", argv[at]);
    Usage(stderr);
    return 2;
  }
  // The command, then the options that stood before it, then the rest: the
  // command takes its options wherever they stand after it.
  std::vector<char*> args;
  args.push_back(argv[at]);
  for (int i = 1; i < at; ++i) {
    if (std::strcmp(argv[i], "--") != 0) args.push_back(argv[i]);
  }
  for (int i = at + 1; i < argc; ++i) args.push_back(argv[i]);
  const int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  return vexo::tools::RunTableCommand(*run, count, args.data());
}
