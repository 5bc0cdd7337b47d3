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
#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/format/codepage.h"
#include "engine/index/index.h"
#include "engine/table/indexing.h"
#include "engine/format/status.h"
#include "engine/table/table.h"
#include "tools/table_password.h"
#include "tools/vexo_table_index.h"

namespace {

using vexo::engine::EngineError;
using vexo::engine::IndexDef;
using vexo::engine::OpenOptions;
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
      "An encrypted table needs its password; without either option it is asked\n"
      "for on the terminal (not echoed).\n"
      "Exit status: 0 when the index was added, 1 when it was not (the cause goes\n"
      "to standard error; a key violation leaves the table as it was), 2 on a\n"
      "usage error.\n",
      out);
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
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

// Field numbers for a ';'-separated list of names; -1 and the name on failure.
std::vector<int> ResolveFields(const Table& table, const std::string& list, std::string* unknown) {
  std::vector<int> out;
  const auto& info = table.info();
  const uint16_t cp = vexo::engine::TextCodePage(info);
  size_t start = 0;
  for (;;) {
    const size_t semi = list.find(';', start);
    const std::string name = Trim(list.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    int found = 0;
    for (size_t i = 0; i < info.fields.size() && !found; ++i) {
      const std::string& native = info.fields[i].name;
      if (EqualNoCase(native, name) || EqualNoCase(vexo::engine::NativeToAnsi(native, cp), name)) {
        found = static_cast<int>(i + 1);
      }
    }
    if (!found) {
      *unknown = name;
      return {};
    }
    out.push_back(found);
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return out;
}

}  // namespace

int RunVerify(int argc, char** argv) {
  // A shared lock keeps writers out while the files are read.
  OpenOptions options;
  options.lock_mode = vexo::platform::FileLock::Mode::Shared;
  std::string path;
  if (const int rc = vexo::tools::ParseTableCommand(argc, argv, VerifyUsage, &path, &options.password); rc >= 0) {
    return rc;
  }
  // The files are checked with the key in their headers; opening the table
  // with its password first keeps that check for those who know it.
  std::unique_ptr<Table> table;
  try {
    table = vexo::tools::OpenAskingForPassword(path, options);
  } catch (const EngineError& e) {
    std::printf("%s\n", e.what());
    return kFailed;
  }
  std::vector<std::string> problems;
  try {
    problems = vexo::engine::VerifyTableFiles(path);
  } catch (const std::exception& e) {
    problems.push_back(e.what());
  }
  for (const auto& p : problems) std::printf("%s\n", p.c_str());
  if (!problems.empty()) return kFailed;
  const auto set = vexo::engine::FindIndexFiles(path);
  size_t files = (set.primary.empty() ? 0 : 1);
  for (const auto& s : set.secondary) files += s.y.empty() ? 1 : 2;
  std::printf("%s: sound (%u records, %zu index file%s)\n", path.c_str(), table->RecordCount(), files,
              files == 1 ? "" : "s");
  return kOk;
}

int RunAddIndex(int argc, char** argv) {
  enum { kPrimary = 256, kUnique, kDescending, kCaseInsensitive, kPasswordFile };
  static const option kOptions[] = {
      {"fields", required_argument, nullptr, 'f'},
      {"name", required_argument, nullptr, 'n'},
      {"primary", no_argument, nullptr, kPrimary},
      {"unique", no_argument, nullptr, kUnique},
      {"descending", no_argument, nullptr, kDescending},
      {"case-insensitive", no_argument, nullptr, kCaseInsensitive},
      {"password", required_argument, nullptr, 'p'},
      {"password-file", required_argument, nullptr, kPasswordFile},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  IndexDef def;
  std::string fields;
  bool have_fields = false;
  OpenOptions options;
  options.lock_mode = vexo::platform::FileLock::Mode::Exclusive;
  vexo::tools::PasswordArgs password;
  optind = 0;
  int c;
  while ((c = getopt_long(argc, argv, "f:n:p:h", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'f': fields = optarg; have_fields = true; break;
      case 'n': def.name = optarg; break;
      case kPrimary: def.primary = true; break;
      case kUnique: def.unique = true; break;
      case kDescending: def.descending = true; break;
      case kCaseInsensitive: def.case_insensitive = true; break;
      case 'p': options.password = optarg; password.have_password = true; break;
      case kPasswordFile: password.file = optarg; break;
      case 'h': AddIndexUsage(stdout); return kOk;
      default: AddIndexUsage(stderr); return kUsage;
    }
  }
  if (optind + 1 != argc || !have_fields || Trim(fields).empty()) {
    AddIndexUsage(stderr);
    return kUsage;
  }
  if (def.primary) def.unique = true;
  const std::string path = argv[optind];
  if (const int rc = vexo::tools::TakePassword(password, &options); rc != kOk) return rc;
  try {
    std::unique_ptr<Table> table = vexo::tools::OpenAskingForPassword(path, options);
    std::string unknown;
    def.fields = ResolveFields(*table, fields, &unknown);
    if (def.fields.empty()) {
      throw EngineError(vexo::engine::Status::FieldNotFound, path, "the table has no field \"" + unknown + "\"");
    }
    vexo::engine::AddIndex(*table, def);
  } catch (const EngineError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return kFailed;
  }
  return kOk;
}
