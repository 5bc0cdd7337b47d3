#include "platform/file_names.h"

#include <random>

#include "platform/env.h"
#include "platform/text.h"

namespace vexo::platform {

namespace {

constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kSortRunMark = ".sort";
constexpr std::string_view kSortRunEnd = ".tmp";
constexpr std::string_view kDamagedMark = ".damaged";
constexpr std::string_view kKeyViolationMark = ".keyviol";
constexpr std::string_view kProblemsMark = ".problems";
constexpr std::string_view kBackupDirName = "PreIndex";
constexpr std::string_view kRestoreBackupDirName = "PreRestore";
// The local log without its drive: "LocalLog.txt".
constexpr std::string_view kLocalLogFile = std::string_view(kLocalLogName).substr(3);

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
bool IsDigitOrLetter(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool EndsWithNoCase(std::string_view s, std::string_view end) {
  return s.size() > end.size() && EqualsIgnoreCase(s.substr(s.size() - end.size()), end);
}
bool StartsWithNoCase(std::string_view s, std::string_view start) {
  return s.size() >= start.size() && EqualsIgnoreCase(s.substr(0, start.size()), start);
}

// Decimal digits, none too many for a uint64_t; false otherwise.
bool ParseNumber(std::string_view s, uint64_t* n) {
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *n = v;
  return true;
}

// "F.<random><suffix>" -> "F"; a name with nothing before its tag is F itself.
std::string WorkFileOf(std::string_view name, std::string_view suffix) {
  const std::string_view tagged = name.substr(0, name.size() - suffix.size());
  const size_t dot = tagged.rfind('.');
  return std::string(dot == std::string_view::npos ? tagged : tagged.substr(0, dot));
}

// "T.DB.sortPID-N.tmp": the table's name, the process and the serial.
bool ParseSortRun(std::string_view name, ParsedName* out) {
  // Made by the system alone, its marks are matched as spelt.
  if (name.size() <= kSortRunEnd.size() || name.substr(name.size() - kSortRunEnd.size()) != kSortRunEnd) return false;
  const std::string_view body = name.substr(0, name.size() - kSortRunEnd.size());
  const size_t mark = body.rfind(kSortRunMark);
  if (mark == std::string_view::npos || mark == 0) return false;
  const std::string_view numbers = body.substr(mark + kSortRunMark.size());
  const size_t dash = numbers.find('-');
  if (dash == std::string_view::npos) return false;
  if (!ParseNumber(numbers.substr(0, dash), &out->process_id) || !ParseNumber(numbers.substr(dash + 1), &out->number)) {
    return false;
  }
  out->kind = FileKind::kSortRun;
  out->of = std::string(body.substr(0, mark));
  return true;
}

// "T.damaged.DB", "T.damagedN.DB" (N from 2).
bool ParseDamagedCopy(std::string_view name, ParsedName* out) {
  const size_t dot = name.rfind('.');
  // The table's own files: a repair keeps its .MB and index files beside it.
  if (dot == std::string_view::npos) return false;
  if (!EqualsIgnoreCase(name.substr(dot), ".DB") && ParseCompanionExt(name.substr(dot + 1)).kind == CompanionKind::None) {
    return false;
  }
  const std::string_view body = name.substr(0, dot);
  size_t digits = body.size();
  while (digits > 0 && IsDigit(body[digits - 1])) --digits;
  const std::string_view stem_and_mark = body.substr(0, digits);
  if (!EndsWithNoCase(stem_and_mark, kDamagedMark)) return false;
  uint64_t n = 1;
  if (digits < body.size() && (!ParseNumber(body.substr(digits), &n) || n < 2)) return false;
  out->kind = FileKind::kDamagedCopy;
  out->of = std::string(stem_and_mark.substr(0, stem_and_mark.size() - kDamagedMark.size())) +
            std::string(name.substr(dot));
  out->number = n;
  return true;
}

// "PreIndexYYYYMMDD", "PreIndexYYYYMMDD-N" (N from 2); the same after
// "PreRestore".
bool ParseBackupDirectory(std::string_view name, ParsedName* out) {
  const bool restore = StartsWithNoCase(name, kRestoreBackupDirName);
  if (!restore && !StartsWithNoCase(name, kBackupDirName)) return false;
  const std::string_view rest = name.substr(restore ? kRestoreBackupDirName.size() : kBackupDirName.size());
  uint64_t date = 0, n = 1;
  if (rest.size() < 8 || !ParseNumber(rest.substr(0, 8), &date)) return false;
  if (rest.size() > 8 && (rest[8] != '-' || !ParseNumber(rest.substr(9), &n) || n < 2)) return false;
  out->kind = FileKind::kBackupDirectory;
  out->number = n;
  out->backup = restore ? BackupKind::kRestore : BackupKind::kRun;
  out->date = date;
  return true;
}

}  // namespace

CompanionExt ParseCompanionExt(std::string_view ext) {
  const std::string e = AsciiUpper(ext);
  CompanionExt out;
  if (e == "MB") out.kind = CompanionKind::Memo;
  if (e == "PX") out.kind = CompanionKind::PrimaryIndex;
  if (e == "VAL") out.kind = CompanionKind::Checks;
  if (e.size() == 3 && (e[0] == 'X' || e[0] == 'Y')) {
    const bool composite = e[1] == 'G' && IsDigitOrLetter(e[2]);
    const bool single = IsHexDigit(e[1]) && IsHexDigit(e[2]);
    if (composite || single) {
      out.kind = e[0] == 'X' ? CompanionKind::SecondaryX : CompanionKind::SecondaryY;
      out.suffix = e.substr(1);
    }
  }
  return out;
}

std::string SingleFieldIndexExt(int field_number) {
  std::string ext = "X";
  ext.push_back(kDigits[(field_number >> 4) & 15]);
  ext.push_back(kDigits[field_number & 15]);
  return ext;
}

std::string CompositeIndexExt(int n) { return std::string("XG") + kDigits[n % kMaxCompositeIndexes]; }

std::string YExtFor(std::string_view x_ext) { return "Y" + std::string(x_ext.substr(1)); }

bool IsCompositeExt(std::string_view x_ext) { return x_ext.size() == 3 && (x_ext[1] == 'G' || x_ext[1] == 'g'); }

std::string TableFileName(std::string_view stem) { return std::string(stem) + ".DB"; }

std::string UniquePathFor(const std::string& path, std::string_view suffix) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static const char kHex[] = "0123456789abcdef";
  std::string tag;
  uint64_t bits = random();
  for (int i = 0; i < 12; ++i, bits >>= 4) tag.push_back(kHex[bits & 15]);
  return path + "." + tag + std::string(suffix);
}

std::string SortRunPath(const std::string& near, uint64_t process_id, uint64_t serial) {
  return near + std::string(kSortRunMark) + std::to_string(process_id) + "-" + std::to_string(serial) +
         std::string(kSortRunEnd);
}

namespace {

// "<stem><mark>[n]<.ext>": the extension stays last, in its own letter case.
std::string SetApartPath(const std::string& path, std::string_view mark, int n) {
  const size_t dot = path.find_last_of('.');
  const size_t name_start = path.size() - HostFileNameOf(path).size();
  const bool has_ext = dot != std::string::npos && dot >= name_start;
  const std::string stem = has_ext ? path.substr(0, dot) : path;
  const std::string ext = has_ext ? path.substr(dot) : std::string();
  return stem + std::string(mark) + (n > 1 ? std::to_string(n) : std::string()) + ext;
}

}  // namespace

std::string DamagedCopyPath(const std::string& db_path, int n) { return SetApartPath(db_path, kDamagedMark, n); }

std::string KeyViolationPath(const std::string& db_path, int n) {
  return SetApartPath(db_path, kKeyViolationMark, n);
}

std::string ProblemsPath(const std::string& db_path, int n) { return SetApartPath(db_path, kProblemsMark, n); }

std::string BackupDirectoryName(std::string_view stamp, int n, BackupKind kind) {
  const std::string base = (kind == BackupKind::kRestore ? kRestoreBackupPrefix : kBackupPrefix) + std::string(stamp);
  return n > 1 ? base + "-" + std::to_string(n) : base;
}

ParsedName ParseFileName(std::string_view name) {
  ParsedName out;
  const struct {
    std::string_view suffix;
    FileKind kind;
  } work[] = {{kTempSuffix, FileKind::kWorkNew},
              {kAsideSuffix, FileKind::kWorkAside},
              {kRecordSuffix, FileKind::kCommitRecord}};
  // Written by the system itself, these endings are matched as spelt.
  for (const auto& w : work) {
    if (name.size() > w.suffix.size() && name.substr(name.size() - w.suffix.size()) == w.suffix) {
      out.kind = w.kind;
      out.of = WorkFileOf(name, w.suffix);
      return out;
    }
  }
  const std::string_view kept = kKeptIndexSuffix;
  if (EndsWithNoCase(name, kept)) {
    out.kind = FileKind::kKeptIndex;
    out.of = std::string(name.substr(0, name.size() - kept.size()));
    return out;
  }
  if (ParseSortRun(name, &out) || ParseDamagedCopy(name, &out) || ParseBackupDirectory(name, &out)) return out;
  if (EqualsIgnoreCase(name, kRunLockName)) {
    out.kind = FileKind::kRunLock;
    return out;
  }
  if (EqualsIgnoreCase(name, kLogName) || EqualsIgnoreCase(name, kLocalLogFile)) {
    out.kind = FileKind::kLog;
    return out;
  }
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return out;
  const std::string_view ext = name.substr(dot + 1);
  if (EqualsIgnoreCase(ext, "DB")) {
    out.kind = FileKind::kTable;
  } else {
    out.companion = ParseCompanionExt(ext);
    if (out.companion.kind == CompanionKind::None) return out;
    out.kind = FileKind::kCompanion;
  }
  out.of = std::string(name.substr(0, dot));
  return out;
}

}  // namespace vexo::platform
