// The names of the files the system makes, made and read back here alone,
// so that what a crash leaves behind is known by its name.
//
//   T.DB                    a table (its stem as spelt, any letter case)
//   T.MB, T.PX, T.VAL       its memo file, primary index, validity checks
//   T.Xnn, T.Ynn            a secondary index on one field (nn: its number in hex)
//   T.XGn, T.YGn            any other secondary index (n: 0-9, then A-Z)
//   F.<random>.vexo-tmp     the new file of F while a write makes it
//   F.<random>.vexo-old     the second name of F's old file while a write replaces it
//   F.<random>.vexo-commit  the record of a group of writes that began with F
//   T.DB.sortPID-N.tmp      a run of sorted records that process PID spilled
//                           while it sorted the table T.DB (N counts them), or
//                           the blob fields a pack of T.DB kept aside
//   T.damaged.DB, T.damagedN.DB   the damaged file a repair kept for the user
//   T.keyviol.DB, T.keyviolN.DB   the records a repair found repeating a key
//   T.problems.DB, T.problemsN.DB the records a repair found it cannot read
//   System.PX.vexo-kept     where earlier versions set System.db's index aside
//   VexoIndexer.lck         the lock of the run in the data directory
//   c:\backup\PreIndexYYYYMMDD, ...-2, -3   a run's backup directory
//   c:\backup\PreRestoreYYYYMMDD, ...-2, -3 the data as it was before a restore
//   Log.txt, c:\LocalLog.txt      the activity log and its local fallback
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vexo::platform {

// ---- A table and its companions.

enum class CompanionKind { None, Memo, PrimaryIndex, SecondaryX, SecondaryY, Checks };

// What an extension (without its dot, any letter case) names: "X0A" is a
// SecondaryX with suffix "0A", "YGB" a SecondaryY with suffix "GB".
struct CompanionExt {
  CompanionKind kind = CompanionKind::None;
  std::string suffix;  // upper case, after the X or Y
};
CompanionExt ParseCompanionExt(std::string_view ext);

// The secondary index extensions (upper case, no dot). Composite indexes
// are numbered from 0; there are kMaxCompositeIndexes of them.
constexpr int kMaxCompositeIndexes = 36;
std::string SingleFieldIndexExt(int field_number);  // 2 -> "X02"
std::string CompositeIndexExt(int n);               // 0 -> "XG0", 35 -> "XGZ"
std::string YExtFor(std::string_view x_ext);        // "X02" -> "Y02"
// Whether an .X extension is a composite index's ("XGn").
bool IsCompositeExt(std::string_view x_ext);

// The table file of a stem: "Stock" -> "Stock.DB".
std::string TableFileName(std::string_view stem);

// ---- Work files: what a write leaves beside a file until it is done.

inline constexpr std::string_view kTempSuffix = ".vexo-tmp";
inline constexpr std::string_view kAsideSuffix = ".vexo-old";
inline constexpr std::string_view kRecordSuffix = ".vexo-commit";

// A fresh name "<path>.<random><suffix>".
std::string UniquePathFor(const std::string& path, std::string_view suffix);

// ---- Sort runs.

// Run `serial` of a sort by process `process_id` of the table at `near`:
// "<near>.sort<process_id>-<serial>.tmp".
std::string SortRunPath(const std::string& near, uint64_t process_id, uint64_t serial);

// ---- Copies kept for the user, and second names of earlier versions.

// The n-th name (from 1) for keeping a damaged table: "T.damaged.DB", then
// "T.damaged2.DB", ...; its extension is kept, so that its letter case
// stays the table's.
inline constexpr int kMaxDamagedCopies = 99;
std::string DamagedCopyPath(const std::string& db_path, int n);
// Likewise for any file of the table ("T.damaged.PX", "T.damaged.MB").

// The n-th name (from 1) for the table of the records a repair found
// repeating a key: "T.keyviol.DB", then "T.keyviol2.DB", ...
std::string KeyViolationPath(const std::string& db_path, int n);

// The n-th name (from 1) for the table of the records a repair found holding
// a value no reader can take: "T.problems.DB", then "T.problems2.DB", ...
std::string ProblemsPath(const std::string& db_path, int n);

// The ending of the second name under which earlier versions set System.db's
// primary index aside while a run could still stop: "System.PX.vexo-kept".
inline constexpr char kKeptIndexSuffix[] = ".vexo-kept";

// ---- The run's files.

// The file in the data directory whose exclusive lock a run holds.
inline constexpr char kRunLockName[] = "VexoIndexer.lck";
// The backup directory, before its date (a Windows name).
inline constexpr char kBackupPrefix[] = "c:\\backup\\PreIndex";
// The directory that holds the backups, and the one a restore copies the
// data into before it puts a backup back, before its date.
inline constexpr char kBackupRoot[] = "c:\\backup";
inline constexpr char kRestoreBackupPrefix[] = "c:\\backup\\PreRestore";
// Who made a backup directory: a run, or a restore (the data it replaced).
enum class BackupKind { kRun, kRestore };
// The n-th backup directory of `stamp` ("YYYYMMDD"), from 1: kBackupPrefix
// (kRestoreBackupPrefix for a restore) + stamp, then the same with "-2",
// "-3", ...
std::string BackupDirectoryName(std::string_view stamp, int n, BackupKind kind = BackupKind::kRun);
// The activity log in the data directory, and where an entry goes when it
// stays busy (a Windows name).
inline constexpr char kLogName[] = "Log.txt";
inline constexpr char kLocalLogName[] = "c:\\LocalLog.txt";

// ---- Reading a name back.

enum class FileKind {
  kOther,
  kTable,          // "T.DB"
  kCompanion,      // "T.PX", "T.X02", ...: `companion` says which
  kWorkNew,        // "F.<random>.vexo-tmp"
  kWorkAside,      // "F.<random>.vexo-old"
  kCommitRecord,   // "F.<random>.vexo-commit"
  kSortRun,        // "T.DB.sortPID-N.tmp"
  kDamagedCopy,    // "T.damaged.DB", "T.damagedN.DB", "T.damaged.PX", ...: `of` names the file kept
  kKeptIndex,      // "System.PX.vexo-kept"
  kRunLock,        // "VexoIndexer.lck"
  kBackupDirectory,  // "PreIndexYYYYMMDD", "PreIndexYYYYMMDD-N", "PreRestoreYYYYMMDD", ...: `backup` says which
  kLog,            // "Log.txt", "LocalLog.txt"
};

struct ParsedName {
  FileKind kind = FileKind::kOther;
  // The file it goes with: "Orders.X02" for a work file of Orders.X02,
  // "Archhead.DB" for a sort run of that table, "Stock.DB" for a damaged
  // copy of it, "System.PX" for the kept index; the stem of a table or
  // companion ("Orders"); empty for the others.
  std::string of;
  uint64_t process_id = 0;  // a sort run's
  uint64_t number = 0;      // a sort run's serial, a damaged copy's or backup directory's n (from 1)
  CompanionExt companion;   // a companion's
  BackupKind backup = BackupKind::kRun;  // a backup directory's
  uint64_t date = 0;        // a backup directory's YYYYMMDD
};

// What a file name (no directory; names are matched without regard to
// letter case, as the data's file systems may) says it is.
ParsedName ParseFileName(std::string_view name);

}  // namespace vexo::platform
