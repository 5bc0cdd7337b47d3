/*
 * Puts the tables of an earlier backup back over the data directory, as a guarded run of the main
 * window. RestoreBackup sets the run flags, reads the data directory and takes the run lock, then
 * RestoreSteps does the work. That work goes from looking to changing: the backup is found, a plan
 * per table is made and judged, locks and free room are tried, and the present data is copied
 * aside before RestoreTable replaces a file. The TRestoreTable list from PlanRestore carries
 * paths, sizes and problems through all these stages. RebuildStep must follow the tables, because
 * RestoreTable removes their index files.
 */
#include "units/Restore.h"

#include <errno.h>

#include <algorithm>
#include <memory>
#include <set>

#include "engine/dbi/dbi.h"
#include "engine/files/table_files.h"
#include "platform/commit.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/file_ops.h"
#include "platform/path.h"
#include "platform/room.h"
#include "platform/settings.h"
#include "units/BackupList.h"
#include "units/Main.h"
#include "units/RunReport.h"
#include "units/RunSafety.h"
#include "vcl/db.h"
#include "vcl/sysutils.h"

namespace vexo::units {

namespace {

using platform::Env;
using platform::IoError;

// The extension is compared without regard to letter case, so "ORDERS.DB" and "orders.db" both
// pass. Searches for "*.db" go through this test as well, since the pattern can also match a
// directory or a system entry.
bool IsTableFile(const platform::DirEntry& e) {
  return !e.is_dir && !e.system && platform::EqualsIgnoreCase(platform::ExtractFileExt(e.name), ".db");
}

// Gives 0 for an empty path, for anything that is not a plain file and for a file that cannot be
// looked at, so callers can add up sizes without first asking whether a table has a memo or check
// file.
uint64_t SizeOf(Env* env, const std::string& path) {
  if (path.empty()) return 0;
  try {
    const platform::FileInfo info = env->Info(path, /*follow_links=*/false);
    return info.kind == platform::EntryKind::kFile ? info.size : 0;
  } catch (const IoError&) {
    return 0;
  }
}

// The existing memo or check file of a table's .DB at `db`, in any letter
// case; empty when there is none.
std::string ExistingMemo(Env* env, const std::string& db) {
  // FindMemoFile gives a path even where no memo file exists, so its kind is tested before the
  // path is handed on. FindChecksFile is used without such a test: its callers here take an empty
  // result to mean there is none.
  const std::string mb = engine::FindMemoFile(db, env);
  return platform::KindOf(mb) == platform::EntryKind::kFile ? mb : "";
}

// What verifying the table file at `db` finds, without its index files.
std::vector<std::string> VerifyCopy(const std::string& db) {
  // An empty list means the table is sound. The status message is added after the detailed
  // problems, so a verification that fails without naming a problem still counts as one, and
  // front() gives a specific problem whenever there is one.
  std::vector<std::string> problems;
  const dbi::DbiResult status = dbi::DbiVerifyTableFile(db.c_str(), dbi::kFalse16, &problems);
  if (status != dbi::DBIERR_NONE) problems.push_back(dbi::DbiLastErrorMessage(status));
  return problems;
}

std::string Shown(const std::string& host_path) { return platform::ShownHostPath(host_path); }

// Puts the line break between lines and none at the end: "a" and "b" give "a\r\nb", and an empty
// list gives an empty text.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\r\n") + line;
  return text;
}

// Writes a copy of the file at `from` into the group's new file.
platform::FileGroup::Writer CopyOf(Env* env, const std::string& from) {
  // The source is opened when the group calls the writer, not when the writer is made. The path is
  // captured by value, so it outlives the caller's string, and the backup file must still be there
  // at that later moment.
  return [env, from](platform::WritableFile* out) {
    auto in = env->OpenForReadNoFollow(from);
    out->AppendFrom(*in, 0, in->Size());
  };
}

}  // namespace

// A name holding a backslash, slash or colon is taken as a path of its own; a bare name is looked
// up under the backup root. The result is an existing directory, other than the data directory,
// with at least one table file in it; anything else raises an error that names the backup as the
// user gave it.
std::string FindBackupDirectory(const std::string& name, const std::string& data_directory) {
  Env* env = Env::Default();
  const bool path = name.find_first_of("\\/:") != std::string::npos;
  std::string host;
  if (path) {
    host = platform::HostPath(name);
  } else {
    const std::string root = platform::HostPath(platform::kBackupRoot);
    host = platform::JoinHostPath(root, platform::MatchDirEntry(root, name));
  }
  platform::FileInfo info;
  try {
    info = env->Info(host, /*follow_links=*/true);
  } catch (const IoError& e) {
    vcl::DatabaseError("The backup " + name + " cannot be looked at: " + e.what() + ".");
  }
  if (info.kind == platform::EntryKind::kMissing) {
    vcl::DatabaseError("There is no backup " + name +
                       (path ? std::string(": no such directory")
                             : std::string(" in ") + platform::kBackupRoot + " (" + Shown(host) + ")") +
                       ". vexo-indexer --list-backups lists the backups.");
  }
  if (info.kind != platform::EntryKind::kDirectory) {
    vcl::DatabaseError("The backup " + name + " (" + Shown(host) + ") is not a directory.");
  }
  try {
    const platform::FileInfo data = env->Info(platform::NormalHostPath(data_directory), /*follow_links=*/true);
    // The directories are compared by file system and file id rather than by path, so the data
    // directory is recognised even when it is reached by another spelling or through a link.
    if (data.file_system == info.file_system && data.file_id == info.file_id) {
      vcl::DatabaseError("The backup " + name + " is the data directory itself (" + Shown(host) + ").");
    }
  } catch (const IoError&) {
    // The run's steps report a data directory that cannot be looked at.
  }
  const std::vector<platform::DirEntry> tables = platform::FindFiles(platform::JoinHostPath(host, "*.db"));
  // none_of is also true for an empty list, so a directory with no "*.db" entry at all is refused
  // here too.
  if (std::none_of(tables.begin(), tables.end(), IsTableFile)) {
    vcl::DatabaseError("The backup " + name + " (" + Shown(host) + ") holds no table file (*.db).");
  }
  return host;
}

// Looks at every wanted table on both sides and records what it finds instead of stopping at the
// first fault, so that RestoreRefusals can list everything at once. It raises an error itself when
// the one table asked for is not in the backup.
std::vector<TRestoreTable> PlanRestore(const std::string& backup_host, const std::string& data_directory,
                                       const std::string& only_table) {
  Env* env = Env::Default();
  const std::string data_host = platform::NormalHostPath(data_directory);
  std::string wanted = only_table;
  // "Orders" becomes "Orders.DB", while "orders.db" stays as it is. The comparison with the
  // directory's names ignores letter case, so the case of the added extension does not matter.
  if (!wanted.empty() && !platform::EqualsIgnoreCase(platform::ExtractFileExt(wanted), ".db")) wanted += ".DB";
  // A restore's copy of the data keeps a damaged table as it was: it goes back so.
  std::set<std::string> damaged;
  // Tables known to have been damaged are looked up for a restore's own copy alone. In any other
  // kind of backup a damaged table is a reason to refuse.
  if (platform::ParseFileName(platform::HostFileNameOf(backup_host)).backup == platform::BackupKind::kRestore) {
    for (const std::string& t : TablesDamagedWhenCopied(backup_host)) damaged.insert(t);
  }

  std::vector<platform::DirEntry> entries = platform::FindFiles(platform::JoinHostPath(backup_host, "*.db"));
  // Entries that are not tables go before the loop, because the search for twins compares direct
  // neighbours and one of them could stand between two tables.
  entries.erase(std::remove_if(entries.begin(), entries.end(), [](const auto& e) { return !IsTableFile(e); }),
                entries.end());
  std::vector<TRestoreTable> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const platform::DirEntry& e = entries[i];
    if (!wanted.empty() && !platform::EqualsIgnoreCase(e.name, wanted)) continue;
    TRestoreTable t;
    t.Name = e.name;
    t.BackupDb = e.host_path;
    t.BackupMb = ExistingMemo(env, e.host_path);
    t.BackupVal = engine::FindChecksFile(e.host_path, env);
    t.BackupBytes = e.size + SizeOf(env, t.BackupMb) + SizeOf(env, t.BackupVal);
    // The lookup uses the upper-cased name, so it relies on TablesDamagedWhenCopied giving its
    // names in upper case.
    t.DamagedWhenCopied = damaged.count(platform::AsciiUpper(e.name)) != 0;
    // This relies on FindFiles listing names that differ only in letter case next to each other.
    // The neighbours come from the full list, not from the wanted table alone, so a twin is
    // noticed in a single-table restore too.
    const bool twin = (i > 0 && platform::EqualsIgnoreCase(entries[i - 1].name, e.name)) ||
                      (i + 1 < entries.size() && platform::EqualsIgnoreCase(entries[i + 1].name, e.name));
    if (twin) {
      t.Problems.push_back("the backup holds two files of this name that differ only in letter case");
    } else {
      t.Problems = VerifyCopy(e.host_path);
      // The cause a user can act on: the memo file is not in the backup.
      const bool memo_missing = std::any_of(t.Problems.begin(), t.Problems.end(), [](const std::string& p) {
        return p.find("memo file is missing") != std::string::npos;
      });
      if (memo_missing && t.BackupMb.empty()) {
        // This replaces the whole list, so the refusal shows this one cause and not the many
        // record errors that a missing memo file may bring with it.
        t.Problems = {"its records point into " + platform::HostFileNameOf(engine::FindMemoFile(e.host_path, env)) +
                      ", which the backup does not hold"};
      }
    }

    t.DataDb = platform::JoinHostPath(data_host, platform::MatchDirEntry(data_host, e.name));
    // What an interrupted write of the table left (a restore killed while it
    // made the table, even) is settled before the table is looked at.
    const dbi::DbiResult settled = dbi::DbiFinishTableWrites(t.DataDb.c_str());
    if (settled != dbi::DBIERR_NONE) t.DataProblems.push_back(dbi::DbiLastErrorMessage(settled));
    const platform::EntryKind kind = platform::KindOf(t.DataDb);
    t.DataExists = kind == platform::EntryKind::kFile;
    // Something that is neither a file nor missing, such as a directory of that name, leaves
    // DataExists false. The problem recorded here makes the restore refuse, so RestoreTable does
    // not meet it as a table to be created.
    if (kind != platform::EntryKind::kFile && kind != platform::EntryKind::kMissing) {
      t.DataProblems.push_back(Shown(t.DataDb) + " in the data directory is not a file, so it cannot be replaced");
    }
    if (t.DataExists) {
      // DataCopyBytes counts what is copied aside: table, memo and check file. DataBytes adds the
      // index files, which the restore also removes. With a table of 10 MB, a memo of 5 MB and
      // indexes of 3 MB, the copy is 15 MB and DataBytes 18 MB.
      t.DataCopyBytes = SizeOf(env, t.DataDb) + SizeOf(env, ExistingMemo(env, t.DataDb)) +
                        SizeOf(env, engine::FindChecksFile(t.DataDb, env));
      t.DataBytes = t.DataCopyBytes;
      try {
        for (const std::string& f : engine::FindCompanionFiles(t.DataDb, env)) {
          // The check file is already in DataCopyBytes; counting it here would put it into
          // DataBytes twice.
          if (platform::EqualsIgnoreCase(platform::ExtractFileExt(f), ".val")) continue;
          t.DataIndexBytes += SizeOf(env, f);
        }
      } catch (const std::exception& failure) {
        t.DataProblems.push_back(failure.what());
      }
      t.DataBytes += t.DataIndexBytes;
    }
    out.push_back(std::move(t));
  }
  if (!wanted.empty() && out.empty()) {
    vcl::DatabaseError("The backup " + Shown(backup_host) + " holds no table " + only_table + ".");
  }
  return out;
}

// An empty result means the restore may go on. Problems on the data side refuse it in every case;
// problems in the backup are passed over for a table that was already damaged when copied. Three
// problems in one table give the first of them and "(and 2 more)".
std::vector<std::string> RestoreRefusals(const std::vector<TRestoreTable>& tables) {
  std::vector<std::string> lines;
  for (const TRestoreTable& t : tables) {
    for (const std::string& p : t.DataProblems) lines.push_back(t.Name + " in the data directory: " + p);
    if (t.Problems.empty() || t.DamagedWhenCopied) continue;
    std::string line = t.Name + " in the backup: " + t.Problems.front();
    if (t.Problems.size() > 1) line += " (and " + std::to_string(t.Problems.size() - 1) + " more)";
    lines.push_back(line);
  }
  return lines;
}

// Returns an empty text when there is room, otherwise the message for the user. Copy and restore
// are added together when both directories are on one file system, and are checked separately,
// each with its own margin, when they are not.
std::string CheckRestoreRoom(const std::vector<TRestoreTable>& tables, const std::string& data_directory,
                             const std::string& safety_directory) {
  Env* env = Env::Default();
  uint64_t copy = 0, growth = 0, largest = 0, largest_index = 0;
  for (const TRestoreTable& t : tables) {
    // A table that shrinks adds nothing to the growth and is not set off against one that grows,
    // since the order of the tables decides when its space comes free.
    copy += t.DataCopyBytes;
    // Each table's new files stand beside its old ones until its commit.
    if (t.BackupBytes > t.DataBytes) growth += t.BackupBytes - t.DataBytes;
    largest = std::max(largest, t.BackupBytes);
    largest_index = std::max(largest_index, t.DataIndexBytes);
  }
  // With backup files of 20 MB for a table whose DataBytes are 18 and indexes 3, growth is 2, and
  // the restore needs 2 + 20 + 3 = 25 MB before the margin. The largest table covers old and new
  // files standing side by side; the largest index is room for the rebuild.
  const uint64_t restore = growth + largest + largest_index;
  const std::string data_host = platform::NormalHostPath(data_directory);
  const std::string safety_host = platform::HostPath(safety_directory);
  const auto text = [](uint64_t needed, uint64_t free) {
    return platform::Megabytes(needed, true) + " needed, " + platform::Megabytes(free, false) + " free";
  };
  // The copy's directory need not exist yet, so this climbs to the closest parent that does. It
  // ends at the root, where HostDirOf gives back the path it was given.
  const auto nearest = [env](std::string path) {
    while (!env->Exists(path) && platform::HostDirOf(path) != path) path = platform::HostDirOf(path);
    return path;
  };
  const std::string data_name = "the data directory " + Shown(data_host);
  const std::string safety_name = "the backup drive (" + Shown(nearest(safety_host)) + ")";
  if (env->FileSystemOf(data_host) == env->FileSystemOf(nearest(safety_host))) {
    const uint64_t needed = platform::WithRoomMargin(copy + restore), free = FreeBytesFor(data_host);
    if (free >= needed) return "";
    return "There is not enough room on the disk that holds both " + safety_name + " and " + data_name +
           " for the copy of the tables the restore replaces and for the tables it puts back: " + text(needed, free) +
           ".";
  }
  std::vector<std::string> lines;
  const uint64_t copy_needed = platform::WithRoomMargin(copy), copy_free = FreeBytesFor(safety_host);
  if (copy_free < copy_needed) {
    lines.push_back("There is not enough room on " + safety_name +
                    " for the copy of the tables the restore replaces: " + text(copy_needed, copy_free) + ".");
  }
  const uint64_t needed = platform::WithRoomMargin(restore), free = FreeBytesFor(data_host);
  if (free < needed) {
    lines.push_back("There is not enough room in " + data_name + " for the tables the restore puts back: " +
                    text(needed, free) + ".");
  }
  return JoinLines(lines);
}

// The pattern is appended directly, so data_directory must end in a separator. Names are compared
// with the planned data paths, so a table whose restore failed or was not reached counts as
// planned and is not listed here.
std::vector<std::string> TablesLeftAlone(const std::vector<TRestoreTable>& tables, const std::string& data_directory) {
  std::vector<std::string> names;
  for (const platform::DirEntry& e : platform::FindFiles(data_directory + "*.db")) {
    if (!IsTableFile(e)) continue;
    const bool restored = std::any_of(tables.begin(), tables.end(), [&e](const TRestoreTable& t) {
      return platform::EqualsIgnoreCase(platform::HostFileNameOf(t.DataDb), e.name);
    });
    if (!restored) names.push_back(e.name);
  }
  return names;
}

// Gathers every replacement and removal for one table in a file group and carries them out in a
// single Commit, so that table, memo and check file change together. Until that call the steps
// here only register work. Failures are thrown to RestoreSteps.
void RestoreTable(const TRestoreTable& t) {
  Env* env = Env::Default();
  platform::FileGroup group(env);
  if (t.DataExists) group.NewFilesLike(t.DataDb);
  group.Put(t.DataDb, CopyOf(env, t.BackupDb));
  group.LockFirst(platform::FileLock::Mode::Exclusive);
  // A memo or check file the backup lacks belongs to the newer table: it goes.
  const std::string data_mb = engine::FindMemoFile(t.DataDb, env);
  if (!t.BackupMb.empty()) {
    group.Put(data_mb, CopyOf(env, t.BackupMb));
  } else if (platform::KindOf(data_mb) != platform::EntryKind::kMissing) {
    group.Remove(data_mb);
  }
  const std::string data_val = engine::FindChecksFile(t.DataDb, env);
  if (!t.BackupVal.empty()) {
    // When the data has no check file, there is no existing path to reuse, so the name is formed
    // from the table's own.
    group.Put(data_val.empty() ? engine::TableFiles(t.DataDb).PathFor("VAL") : data_val, CopyOf(env, t.BackupVal));
  } else if (!data_val.empty()) {
    group.Remove(data_val);
  }
  // The index files are the newer table's: the rebuild makes them anew.
  const engine::IndexFileSet indexes = engine::FindIndexFiles(t.DataDb, env);
  if (!indexes.primary.empty()) group.Remove(indexes.primary);
  for (const auto& s : indexes.secondary) {
    group.Remove(s.x);
    if (!s.y.empty()) group.Remove(s.y);
  }
  for (const std::string& y : indexes.stray_y) group.Remove(y);
  // Nobody may have the table while its files are replaced.
  std::unique_ptr<platform::FileLock> held;
  // A table missing from the data directory has no file to lock. A null lock means another program
  // has the table, which is raised as an error before Commit. The lock is held until the function
  // returns, so it covers the whole commit.
  if (t.DataExists) {
    held = env->LockFile(t.DataDb, platform::FileLock::Mode::Exclusive);
    if (!held) throw IoError(t.DataDb, EWOULDBLOCK, platform::kInUseCause);
  }
  group.Commit();
}

// ---- The restore as a run of the main window.

namespace {

// Begins in lower case and has no full stop because it is set into the middle of the stop
// messages, after "So " or ", so ".
constexpr const char* kNothingChanged = "nothing has been changed but the restore's lines in the activity log";

}  // namespace

// Does nothing if a run has already begun or the application is terminating. run_started_ is not
// reset at the end, so a window carries out one run at most.
void TfMain::RestoreBackup(const std::string& backup, const std::string& table) {
  if (run_started_ || vcl::Application().Terminated()) return;
  run_started_ = true;
  run_in_progress_ = true;
  // Clears the in-progress flag on a normal return and on an exception alike. Without it a failed
  // restore would leave CloseQuery refusing to close the window.
  struct RunEnd {
    bool& flag;
    ~RunEnd() { flag = false; }
  } run_end{run_in_progress_};
  run_event_ = "RESTORE";
  report_what_ = "the restore";
  keep_check_files_ = true;

  // The run's preparation.
  BitBtn2->SetEnabled(false);
  pb->SetVisible(true);
  pb->StepBy(1);
  pl->SetCaption("Checking data...");
  pl->SetVisible(true);
  vcl::Application().ProcessMessages();
  pb->StepBy(1);
  vcl::Application().SetCursor(vcl::TCursor::crHourGlass);

  ReadDataDirectory();
  TakeRunLock();
  RestoreSteps(backup, table);
}

// Until the tables are replaced, each obstacle ends in an exception, mostly through
// StopBeforeChange, which does not return. Once replacement starts, a table's failure is reported
// and the remaining steps still run, because tables already put back need their indexes.
void TfMain::RestoreSteps(const std::string& backup, const std::string& only_table) {
  std::string warning;
  const std::string password = platform::TablePassword(&warning);
  if (!warning.empty()) vcl::MessageDlg(warning, vcl::TMsgDlgType::mtWarning);
  vcl::Session->AddPassword(password);
  if (alias_error_) std::rethrow_exception(alias_error_);
  const bool usable = !data_directory_.empty();
  const std::string& data_directory = data_directory_;
  ClearRunReport();
  backup_directory_.clear();
  swept_.clear();
  WriteLog("RESTORE " + backup + (only_table.empty() ? "" : " " + only_table));

  // Whatever is thrown from here on, the silent stops included, passes through the catch at the
  // end, which writes the report, runs the closing steps and throws it on.
  try {
    if (!usable) {
      vcl::DatabaseError(std::string("The alias ") + kRunAlias + " gives no usable data directory (" +
                         QuotedAliasPath(alias_written_) +
                         "): it must be an existing directory named from the root, and not the root itself. "
                         "Nothing was changed.");
    }
    std::string source;
    try {
      source = FindBackupDirectory(backup, data_directory);
    } catch (const vcl::EDatabaseError& e) {
      StopBeforeChange(e.Message() + "\r\nSo " + kNothingChanged + ".");
    }
    // System.db opened as the run opens it, unless it is the table the
    // restore is to mend (missing, or damaged): each table's own lock is
    // tried below all the same.
    vcl::Check(dbi::DbiInit(platform::Env::Default(), platform::SortBufferBytes()));
    const std::string data_host = platform::NormalHostPath(data_directory);
    const std::string system = platform::JoinHostPath(data_host, platform::MatchDirEntry(data_host, "System.db"));
    if (platform::KindOf(system) == platform::EntryKind::kFile && VerifyCopy(system).empty()) {
      CheckNotInUse();
    } else {
      CheckLockFiles();
    }

    // The backup is looked at whole before anything changes.
    std::vector<TRestoreTable> tables;
    try {
      tables = PlanRestore(source, data_directory, only_table);
    } catch (const std::exception& e) {
      StopBeforeChange(std::string(e.what()) + "\r\nSo " + kNothingChanged + ".");
    }
    const std::vector<std::string> refusals = RestoreRefusals(tables);
    if (!refusals.empty()) {
      // Refusals may come from the data directory alone. Then the backup is not called damaged,
      // and the advice to restore a single table is left out, as it is when a single table was
      // asked for.
      const bool whole = std::none_of(tables.begin(), tables.end(), [](const TRestoreTable& t) {
        return !t.Problems.empty() && !t.DamagedWhenCopied;
      });
      StopBeforeChange("The backup " + Shown(source) + (whole ? " cannot be put back" : " is not whole") + ", so " +
                       kNothingChanged + ":\r\n" +
                       JoinLines(refusals) +
                       (whole || !only_table.empty()
                            ? std::string()
                            : "\r\nTo put back one table that is whole, use --restore-table " + backup + " TABLE."));
    }
    // A table another program has open stops the restore here, with every
    // file as it was.
    platform::Env* env = platform::Env::Default();
    std::vector<std::string> held;
    // Each lock is let go at the end of its pass: this is a trial over all tables, so the message
    // can name every one in use. RestoreTable takes the lock again, and a program that opens a
    // table in between makes that table fail there.
    for (const TRestoreTable& t : tables) {
      if (!t.DataExists) continue;
      std::unique_ptr<platform::FileLock> lock;
      try {
        lock = env->LockFile(t.DataDb, platform::FileLock::Mode::Exclusive);
      } catch (const IoError& e) {
        held.push_back(Shown(t.DataDb) + ": " + e.cause());
        continue;
      }
      if (!lock) held.push_back(Shown(t.DataDb) + ": " + platform::kInUseCause);
    }
    if (!held.empty()) {
      StopBeforeChange("Tables the restore would replace are in use by another program, so " +
                       std::string(kNothingChanged) + ":\r\n" + JoinLines(held) +
                       "\r\nClose the programs that use the data, and restore again.");
    }
    // This name serves the room check; the copy goes into the directory that MakeBackupDirectory
    // returns.
    const std::string safety_name = platform::BackupDirectoryName(BackupStamp(), 1, platform::BackupKind::kRestore);
    std::string shortfall;
    try {
      shortfall = CheckRestoreRoom(tables, data_directory, safety_name);
    } catch (const std::exception& e) {
      StopBeforeChange(std::string("The room free for the restore cannot be told (") + e.what() + "), so " +
                       kNothingChanged + ".");
    }
    if (!shortfall.empty()) {
      StopBeforeChange(shortfall + "\r\nSo " + kNothingChanged + ". Make room and restore again.");
    }

    // The data as it is now, kept so that the restore can be undone.
    pl->SetCaption("Backing up...");
    ProgressStep();
    std::string destination;
    try {
      destination = MakeBackupDirectory(BackupStamp(), platform::HostPath(data_directory),
                                        platform::BackupKind::kRestore);
    } catch (const IoError& e) {
      StopBeforeChange("The backup directory cannot be made: " + std::string(e.what()) + ", so " + kNothingChanged +
                       ".\r\nCheck the backup drive and restore again.");
    }
    // Index files are left out, as they can be rebuilt. A table the data directory lacks has
    // nothing to save, so putting this copy back later leaves the newly restored table where it
    // is.
    for (const TRestoreTable& t : tables) {
      if (!t.DataExists) continue;
      FileOp->AddFile(t.DataDb);
      const std::string mb = ExistingMemo(env, t.DataDb), val = engine::FindChecksFile(t.DataDb, env);
      if (!mb.empty()) FileOp->AddFile(mb);
      if (!val.empty()) FileOp->AddFile(val);
    }
    const bool aborted = FileOp->CopyFiles(destination);
    // A cancelled copy and one with failed files are treated alike: the partial directory is
    // removed, so that it is not later taken for a whole backup.
    if (aborted || !FileOp->FailedNames().empty()) {
      const std::string not_removed = RemoveBackupDirectory(destination);
      StopBeforeChange("The copy of the data in " + destination + " is not complete, so " + kNothingChanged + "." +
                       (not_removed.empty() ? "" : "\r\n" + not_removed) +
                       "\r\nClose the programs that use the data, make room if the disk is full, and restore again.");
    }
    backup_directory_ = destination;
    ReportRunLine("Restoring " + Shown(source) + " into " + Shown(data_directory) + (only_table.empty() ? "" : ", " +
                  only_table + " alone") + "; the data it replaces is kept in " + destination + ".");
    // A table that was damaged already goes into the copy as it was, and
    // back so should this copy be restored.
    for (const TRestoreTable& t : tables) {
      if (!t.DataExists) continue;
      // This checks the data's own files, so it has to come before the loop that replaces them.
      const std::vector<std::string> problems = VerifyCopy(t.DataDb);
      if (!problems.empty()) ReportRunLine(DamagedWhenCopiedLine(t.Name, problems.front()));
    }
    // Written now, so that a restore stopped part-way leaves its copy's report.
    WriteReport();

    pl->SetCaption("Restoring tables...");
    ProgressStep();
    bool restored = true;
    for (const TRestoreTable& t : tables) {
      try {
        RestoreTable(t);
        ReportTableDone(t.Name, "restore",
                        "put back from " + Shown(source) +
                            (t.DamagedWhenCopied ? ", damaged as it was when copied there: mend it with \"vexo-table "
                                                   "repair " + Shown(t.DataDb) + "\""
                                                 : ""));
      } catch (const std::exception& e) {
        // A silent abort is not a table's failure, so it goes on to the outer catch without a
        // message box.
        if (vcl::IsSilent(e)) throw;
        ReportTableFailed(t.Name, "restore", e, "It is as it was: none of its files was changed.", t.DataDb);
        vcl::MessageDlg("Tabela " + t.Name + " could not be restored: " + e.what() +
                            "\r\nIt is as it was. The tables after it have not been restored; the indexes are "
                            "rebuilt all the same. Restore again once the cause is mended.",
                        vcl::TMsgDlgType::mtError);
        restored = false;
        // If the second of three tables fails, the first stays restored, the second and third are
        // as they were, and the rebuild still runs.
        break;
      }
      vcl::Application().ProcessMessages();
    }
    const std::vector<std::string> alone = TablesLeftAlone(tables, data_directory);
    // For a single table the others are expected to stay, so one general line is enough. After a
    // whole restore their names are listed, since those tables may not match the older data around
    // them.
    if (!only_table.empty()) {
      if (!alone.empty()) ReportRunLine("The other tables are left as they are.");
    } else if (!alone.empty()) {
      std::string names;
      for (const std::string& n : alone) names += (names.empty() ? "" : ", ") + n;
      const std::string line = "Left as they are (the restore does not put them back): " + names + ".";
      ReportRunLine(line);
      vcl::Application().Detail(line);
    }
    // Called whether or not a table failed. When both went wrong, the closing line names the
    // failed table as the cause, since that is tested first.
    const bool rebuilt = RebuildStep();
    ReportRunLine(restored && rebuilt ? std::string(kRestoreWentThrough)
                                      : std::string(kRestoreFailed) + ": " +
                                            (restored ? "the rebuild did not go through." : "a table failed."));
  } catch (...) {
    WriteReport();
    FinishRun();
    throw;
  }
  WriteReport();
  FinishRun();
}

}  // namespace vexo::units
