// The backups on this computer's C: drive: what each holds and how the run
// (or restore) that made it ended, read from its directory and its report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_names.h"

namespace vexo::units {

struct TBackupInfo {
  std::string Name;           // "PreIndex20270102-2", as spelt on disk
  std::string Directory;      // its Windows name: "c:\backup\PreIndex20270102-2"
  std::string HostDirectory;  // the host directory
  platform::BackupKind Kind = platform::BackupKind::kRun;
  // When it was made: the date and time its report gives, else the date of
  // its name (shown with "?" for the time).
  std::string When;
  double Made = 0;  // the same as a TDateTime, for the order
  uint64_t Number = 1;  // n of its name: "-2" gives 2
  int Tables = 0;   // its .DB files
  uint64_t Bytes = 0;
  // How the run that made it ended, as its report says: "went through",
  // "went through, N table(s) failed", "did not go through", or "no report"
  // (the run was stopped before it wrote one).
  std::string Outcome;
};

// The backups of kBackupRoot, newest first. A directory that cannot be read
// gives none.
std::vector<TBackupInfo> ListBackups();

// One backup directory, named by a host path.
TBackupInfo DescribeBackup(const std::string& host_directory);

// The list as --list-backups prints it (Windows-1252, lines ended by "\n"),
// with a line on how to restore.
std::string BackupListText(const std::vector<TBackupInfo>& backups);

// The tables a backup's report names as damaged when it was made: a restore
// copies the data it replaces, damage and all, so that it can be put back
// as it was. Upper-cased file names.
std::vector<std::string> TablesDamagedWhenCopied(const std::string& host_directory);

// The line a restore's report gives a table that did not verify when the
// restore copied it aside.
std::string DamagedWhenCopiedLine(const std::string& table, const std::string& problem);

// The report's last word on a restore.
inline constexpr const char* kRestoreWentThrough = "The restore went through.";
inline constexpr const char* kRestoreFailed = "The restore did not go through";

}  // namespace vexo::units
