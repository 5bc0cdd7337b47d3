/*
 * Builds a description of a backup directory from three sources: its name, the files in it and the
 * report left there. DescribeBackup takes date and number from the name first, then counts files,
 * then lets a readable report heading replace the date. ListBackups does this for each directory
 * under the backup root whose name parses as a backup, sorts the results, and BackupListText
 * prints them. The report is plain text matched by fixed phrases, so the wording used here and in
 * the code that writes reports must stay the same.
 */
#include "units/BackupList.h"

#include <algorithm>
#include <cstdio>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/path.h"
#include "platform/text.h"
#include "vcl/sysutils.h"

namespace vexo::units {

namespace {

// A report is a few lines a table: anything longer is not one of ours.
constexpr size_t kMaxReportBytes = 1 << 20;
constexpr const char* kReportName = "report.txt";
// Both the writer and the reader of the damage lines use this text. Changing it would stop reports
// already on disk from being recognised.
constexpr const char* kDamagedWhenCopied = ": damaged when the restore copied it aside: ";

// The report of the backup in `host_directory`; empty when it has none
// that may be read.
std::string ReadReport(const std::string& host_directory) {
  platform::Env* env = platform::Env::Default();
  try {
    const std::string path =
        platform::JoinHostPath(host_directory, platform::MatchDirEntry(host_directory, kReportName));
    auto file = env->OpenForReadNoFollow(path);
    const uint64_t size = std::min<uint64_t>(file->Size(), kMaxReportBytes);
    std::string text(static_cast<size_t>(size), '\0');
    // Read may return fewer bytes than asked for, so the text is cut to what arrived and keeps no
    // trailing zero bytes.
    text.resize(file->Read(0, text.size(), text.data()));
    return text;
  } catch (const std::exception&) {
    // Any failure looks the same as an empty report, which OutcomeOf then words as "no report".
    return "";
  }
}

// Accepts "\n" and "\r\n" endings. Blank lines are kept, but a final line break adds no empty
// line: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

bool StartsWith(const std::string& s, const std::string& start) { return s.compare(0, start.size(), start) == 0; }

// "Vexo Indexer, the run of 02/01/2027 21:00:00 on /data/": the date and time.
std::string WhenOfHeading(const std::string& heading) {
  const size_t of = heading.find(" of ");
  if (!StartsWith(heading, "Vexo Indexer, ") || of == std::string::npos) return "";
  // The search starts after the four characters of " of ", and without " on " the rest of the line
  // is taken. The heading above gives "02/01/2027 21:00:00".
  const size_t on = heading.find(" on ", of + 4);
  return heading.substr(of + 4, on == std::string::npos ? std::string::npos : on - of - 4);
}

// The first line that states an ending decides. The failure count is added only to "went through",
// so two FAILED lines give "went through, 2 table(s) failed".
std::string OutcomeOf(const std::vector<std::string>& lines) {
  if (lines.empty()) return "no report (stopped before it wrote one)";
  int failed = 0;
  for (const std::string& line : lines) {
    if (line.find(" FAILED: ") != std::string::npos) ++failed;
  }
  const std::string failures = failed == 0 ? "" : ", " + std::to_string(failed) + " table(s) failed";
  for (const std::string& line : lines) {
    if (line == kRestoreWentThrough || StartsWith(line, "System.db stamped")) return "went through" + failures;
    if (StartsWith(line, kRestoreFailed) || StartsWith(line, "System.db not stamped")) return "did not go through";
  }
  return "did not finish (stopped part-way)";
}

// The date is packed as year, month, day: 20270102 gives "02/01/2027 ?". DescribeBackup parses the
// first ten characters, so the day, month and year must keep their widths.
std::string DateOfName(uint64_t date) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d ?", static_cast<int>(date % 100), static_cast<int>(date / 100 % 100),
                static_cast<int>(date / 10000));
  return text;
}

std::string Size(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

}  // namespace

TBackupInfo DescribeBackup(const std::string& host_directory) {
  TBackupInfo info;
  info.HostDirectory = host_directory;
  info.Name = platform::HostFileNameOf(platform::NormalHostPath(host_directory));
  info.Directory = platform::ShownHostPath(host_directory);
  const platform::ParsedName parsed = platform::ParseFileName(info.Name);
  if (parsed.kind == platform::FileKind::kBackupDirectory) {
    info.Kind = parsed.backup;
    info.Number = parsed.number;
    info.Directory = std::string(platform::kBackupRoot) + "\\" + info.Name;
    info.When = DateOfName(parsed.date);
    try {
      // A TDateTime counts days, so each number adds under a tenth of a second: "-3" sorts after
      // "-2" yet both stay at the start of their day.
      info.Made = vcl::StrToDate(info.When.substr(0, 10)) + static_cast<double>(parsed.number) * 1e-6;
    } catch (const std::exception&) {
      info.Made = 0;
    }
  }
  try {
    for (const platform::DirEntry& e : platform::FindFiles(platform::JoinHostPath(host_directory, "*"))) {
      // Subdirectories and system entries count neither towards the size nor the tables.
      if (e.is_dir || e.system) continue;
      info.Bytes += e.size;
      if (platform::EqualsIgnoreCase(platform::ExtractFileExt(e.name), ".db")) ++info.Tables;
    }
  } catch (const platform::IoError&) {
  }
  const std::vector<std::string> lines = Lines(ReadReport(host_directory));
  info.Outcome = OutcomeOf(lines);
  if (!lines.empty()) {
    const std::string when = WhenOfHeading(lines.front());
    try {
      // Made is set before When, so if the conversion throws, both keep the values from the name
      // and still agree.
      info.Made = vcl::StrToDateTime(when);
      info.When = when;
    } catch (const std::exception&) {
      // The date of the name stands.
    }
  }
  return info;
}

std::vector<TBackupInfo> ListBackups() {
  std::vector<TBackupInfo> out;
  std::string root;
  try {
    root = platform::HostPath(platform::kBackupRoot);
    for (const platform::DirEntry& e : platform::FindFiles(platform::JoinHostPath(root, "*"))) {
      if (!e.is_dir || platform::ParseFileName(e.name).kind != platform::FileKind::kBackupDirectory) continue;
      out.push_back(DescribeBackup(e.host_path));
    }
  } catch (const std::exception&) {
    return out;
  }
  // Within one second (the report's), a restore follows the run it undoes,
  // and "-3" follows "-2".
  std::stable_sort(out.begin(), out.end(), [](const TBackupInfo& a, const TBackupInfo& b) {
    if (a.Made != b.Made) return a.Made > b.Made;
    // Reached only when the kinds differ, so two equal entries never each come before the other,
    // which the sort requires.
    if (a.Kind != b.Kind) return a.Kind == platform::BackupKind::kRestore;
    return a.Number > b.Number;
  });
  return out;
}

std::string BackupListText(const std::vector<TBackupInfo>& backups) {
  std::string text;
  if (backups.empty()) {
    text = std::string("There is no backup in ") + platform::kBackupRoot + ".\n";
  } else {
    text = std::string("The backups in ") + platform::kBackupRoot + ", newest first:\n";
    for (const TBackupInfo& b : backups) {
      text += "  " + b.Name + "  " + b.When + "  " + std::to_string(b.Tables) + " table(s)  " + Size(b.Bytes) + "  " +
              (b.Kind == platform::BackupKind::kRestore ? "the data before a restore; the restore " : "the run ") +
              b.Outcome + "\n";
    }
  }
  text +=
      "To put a backup back: vexo-indexer --restore NAME (every table it holds), or "
      "vexo-indexer --restore-table NAME TABLE (one table). The data as it is then is kept first in " +
      std::string(platform::kRestoreBackupPrefix) + "YYYYMMDD, so that the restore can be undone the same way.\n";
  return text;
}

std::vector<std::string> TablesDamagedWhenCopied(const std::string& host_directory) {
  std::vector<std::string> tables;
  const std::vector<std::string> lines = Lines(ReadReport(host_directory));
  for (const std::string& line : lines) {
    const size_t at = line.find(kDamagedWhenCopied);
    // A line with nothing before the phrase names no table and is skipped. "orders.db: damaged
    // when the restore copied it aside: ..." gives "ORDERS.DB".
    if (at != std::string::npos && at > 0) tables.push_back(platform::AsciiUpper(line.substr(0, at)));
  }
  return tables;
}

std::string DamagedWhenCopiedLine(const std::string& table, const std::string& problem) {
  return table + kDamagedWhenCopied + problem;
}

}  // namespace vexo::units
