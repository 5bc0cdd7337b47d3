// Putting a backup back over the data directory (TfMain::RestoreBackup).
//
// With the run's guards first (the run lock, the in-use check, the room),
// the backup is looked at whole before anything changes: each table must
// verify with its memo and check file, or the restore is refused naming what
// is wrong (a single table, --restore-table, is looked at alone). The data
// the restore replaces is then copied into a PreRestoreYYYYMMDD directory
// beside the other backups, so that it can be put back the same way. Each
// table then goes back as one group commit: its .DB, .MB and .VAL from the
// backup, its old index files removed, so that a stop leaves it as it was or
// as the backup holds it (the next open rolls a group cut short back).
// The index rebuild pass follows, and the report goes beside the copy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexo::units {

// One table of a restore: the backup's files (host paths; empty when the
// backup has none of that kind) and the data directory's names for them.
struct TRestoreTable {
  std::string Name;  // the backup's spelling: "Customer.DB"
  std::string BackupDb, BackupMb, BackupVal;
  std::string DataDb;  // the existing file in any letter case, else the backup's spelling
  bool DataExists = false;
  uint64_t BackupBytes = 0;  // its .DB, .MB and .VAL in the backup
  uint64_t DataBytes = 0;    // its .DB, .MB, .VAL and index files now
  uint64_t DataCopyBytes = 0;   // of those, its .DB, .MB and .VAL
  uint64_t DataIndexBytes = 0;  // and its index files
  std::vector<std::string> Problems;      // why the backup's copy may not go back
  std::vector<std::string> DataProblems;  // why the data directory's files may not be replaced
  bool DamagedWhenCopied = false;     // the backup's report says it was damaged when copied
};

// The backup a name stands for: a directory of kBackupRoot (any letter
// case), or a directory named by a path. Its host path; throws
// EDatabaseError naming what is wrong (no such backup, not a directory,
// the data directory itself, no table file in it).
std::string FindBackupDirectory(const std::string& name, const std::string& data_directory);

// The tables of the backup in `backup_host` to put back into
// `data_directory` (ending in a separator): every .DB it holds, or with
// `only_table` that one (its name with or without ".DB", any letter case;
// EDatabaseError when the backup lacks it). Each is checked: its .DB must
// verify with the .MB its records point into and its .VAL.
std::vector<TRestoreTable> PlanRestore(const std::string& backup_host, const std::string& data_directory,
                                       const std::string& only_table);

// The lines that refuse a restore of `tables`: one for each table that may
// not go back, naming what is missing or wrong. Empty when all may.
std::vector<std::string> RestoreRefusals(const std::vector<TRestoreTable>& tables);

// The room a restore needs: on the backup drive, for the copy of what it
// replaces; in the data directory, for the tables as the backup holds them
// beside those they replace, one at a time, and the largest rebuild after.
// Empty when there is room; otherwise where, the room needed and free.
std::string CheckRestoreRoom(const std::vector<TRestoreTable>& tables, const std::string& data_directory,
                             const std::string& safety_directory);

// The tables of `data_directory` that the plan does not touch (file names).
std::vector<std::string> TablesLeftAlone(const std::vector<TRestoreTable>& tables, const std::string& data_directory);

// Puts one table back as one group commit (see above), holding its
// exclusive lock while it does. Throws platform::IoError naming the file and
// the cause (EWOULDBLOCK: another program has the table); every file of the
// table is then as it was.
void RestoreTable(const TRestoreTable& table);

}  // namespace vexo::units
