// vexo-table's index commands:
//
//   vexo-table verify FILE
//       checks the table and each of its index files; prints what is wrong.
//       An encrypted table is checked only for those who know its password.
//   vexo-table add-index FILE --fields "F1;F2" [--name N] [--primary]
//                        [--unique] [--descending] [--case-insensitive]
//       adds one index, holding the table exclusively while it works
//
// Each Run function takes the command line from the command's name on
// (argv[0] is "verify" or "add-index").
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/index.h"
#include "engine/table/indexing.h"
#include "engine/format/status.h"
#include "engine/table/table.h"
#include "platform/text.h"
#include "tools/table_command.h"
#include "tools/vexo_table_index.h"
#include "tools/engine_options.h"

namespace {

using vexo::engine::EngineError;
using vexo::engine::IndexDef;
using vexo::engine::Table;

using vexo::tools::kFailed;
using vexo::tools::kOk;
using vexo::tools::kUsage;

void VerifyUsage(FILE* out) {
  std::fputs(
      "Usage: vexo-table verify [OPTIONS] FILE\n"
      "Checks a Paradox table (.DB) and each of its index files (.PX, .Xnn/.Ynn,\n"
      ".XGn/.YGn): the block chains, a keyed table's key order, and that every\n"
      "index holds each record once, in order, with sound block links.\n"
      "\n"
      "Options:\n"
      PASSWORD_OPTIONS_HELP
      "\n"
      "An encrypted table needs its password, as for dump; without either option\n"
      "it is asked for on the terminal (not echoed).\n"
      "Exit status: 0 when all is sound, 1 when something is wrong (each problem\n"
      "is printed on a line of its own, naming the file) or the table cannot be\n"
      "read (a missing or wrong password, a password file that cannot be used),\n"
      "2 on a usage error.\n",
      out);
}

void AddIndexUsage(FILE* out) {
  std::fputs(
      "Usage: vexo-table add-index [OPTIONS] FILE --fields \"F1;F2\"\n"
      "Adds one index to a Paradox table (.DB), holding the table exclusively.\n"
      "\n"
      "Options:\n"
      "  -f, --fields LIST      key fields, separated by ';' (names matched without\n"
      "                         regard to letter case)\n"
      "  -n, --name NAME        the index's name (needed unless it is a single-field,\n"
      "                         ascending, case-sensitive index named after its field)\n"
      "      --primary          the primary key (the table's first fields, in order)\n"
      "      --unique           no two records may share a key\n"
      "      --descending       keys in descending order\n"
      "      --case-insensitive letter case not counted\n"
      PASSWORD_OPTIONS_HELP
      "\n"
      "Refused, with nothing changed: a field named twice; a field's name for an\n"
      "index that is not on that field alone (one that is may bear it, whatever\n"
      "its kind); any other name that holds a control character (a tab, a line\n"
      "end) or any of \\ / : * ? \" < > |; a name another index of the table has\n"
      "(an index on one field, ascending and case-sensitive, is known by its\n"
      "field's name).\n"
      "An encrypted table needs its password; without either option it is asked\n"
      "for on the terminal (not echoed).\n"
      "Exit status: 0 when the index was added, 1 when it was not (the cause goes\n"
      "to standard error; a key violation leaves the table as it was), 2 on a\n"
      "usage error.\n",
      out);
}

// The field numbers of a ';'-separated list of names (any letter case).
// Throws FieldNotFound naming the first that the table lacks.
std::vector<int> ResolveFields(const Table& table, const std::string& list) {
  std::vector<int> out;
  size_t start = 0;
  for (;;) {
    const size_t semi = list.find(';', start);
    const std::string name(vexo::platform::Trim(
        std::string_view(list).substr(start, semi == std::string::npos ? std::string::npos : semi - start), vexo::platform::kBlankOrTab));
    const int found = vexo::tools::FieldNumber(table.info(), name);
    if (found == 0) {
      throw EngineError(vexo::engine::Status::FieldNotFound, table.path(), "the table has no field \"" + name + "\"");
    }
    out.push_back(found);
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return out;
}

class VerifyCommand : public vexo::tools::TableCommand {
 public:
  void Usage(FILE* out) const override { VerifyUsage(out); }
  int Run(vexo::tools::CommandLine& line) override {
    // A shared lock keeps writers out while the files are read. The files
    // are checked with the key in their headers; opening the table with its
    // password first keeps that check for those who know it.
    line.open.lock_mode = vexo::platform::FileLock::Mode::Shared;
    const std::string& path = line.path;
    std::unique_ptr<Table> table = line.Open();
    std::vector<std::string> problems;
    try {
      problems = vexo::engine::VerifyTableFiles(path, vexo::tools::RealOptions());
    } catch (const std::exception& e) {
      problems.push_back(e.what());
    }
    for (const auto& p : problems) std::printf("%s\n", p.c_str());
    if (!problems.empty()) return kFailed;
    const auto set = vexo::engine::FindIndexFiles(path, vexo::tools::RealEnv());
    size_t files = (set.primary.empty() ? 0 : 1);
    for (const auto& s : set.secondary) files += s.y.empty() ? 1 : 2;
    std::printf("%s: sound (%u records, %zu index file%s)\n", path.c_str(), table->RecordCount(), files,
                files == 1 ? "" : "s");
    return kOk;
  }
};

class AddIndexCommand : public vexo::tools::TableCommand {
 public:
  void Usage(FILE* out) const override { AddIndexUsage(out); }
  const char* ShortOptions() const override { return "f:n:"; }
  std::vector<option> LongOptions() const override {
    return {{"fields", required_argument, nullptr, 'f'},
            {"name", required_argument, nullptr, 'n'},
            {"primary", no_argument, nullptr, kPrimary},
            {"unique", no_argument, nullptr, kUnique},
            {"descending", no_argument, nullptr, kDescending},
            {"case-insensitive", no_argument, nullptr, kCaseInsensitive}};
  }
  int TakeOption(int option, const char* value) override {
    switch (option) {
      case 'f': fields_ = value; have_fields_ = true; return kOk;
      case 'n': def_.name = value; return kOk;
      case kPrimary: def_.primary = true; return kOk;
      case kUnique: def_.unique = true; return kOk;
      case kDescending: def_.descending = true; return kOk;
      case kCaseInsensitive: def_.case_insensitive = true; return kOk;
      default: return kUsage;
    }
  }
  int CheckOptions() override {
    if (!have_fields_ || vexo::platform::Trim(fields_, vexo::platform::kBlankOrTab).empty()) {
      AddIndexUsage(stderr);
      return kUsage;
    }
    if (def_.primary) def_.unique = true;
    return kOk;
  }
  int Run(vexo::tools::CommandLine& line) override {
    line.open.lock_mode = vexo::platform::FileLock::Mode::Exclusive;
    std::unique_ptr<Table> table = line.Open();
    def_.fields = ResolveFields(*table, fields_);
    vexo::engine::AddIndex(*table, def_, vexo::tools::RealOptions());
    return kOk;
  }

 private:
  enum { kPrimary = 256, kUnique, kDescending, kCaseInsensitive };
  IndexDef def_;
  std::string fields_;
  bool have_fields_ = false;
};

}  // namespace

std::unique_ptr<vexo::tools::TableCommand> vexo::tools::MakeVerifyCommand() {
  return std::make_unique<VerifyCommand>();
}

std::unique_ptr<vexo::tools::TableCommand> vexo::tools::MakeAddIndexCommand() {
  return std::make_unique<AddIndexCommand>();
}

int RunVerify(int argc, char** argv) {
  VerifyCommand command;
  return vexo::tools::RunTableCommand(command, argc, argv);
}

int RunAddIndex(int argc, char** argv) {
  AddIndexCommand command;
  return vexo::tools::RunTableCommand(command, argc, argv);
}
