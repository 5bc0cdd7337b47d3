// Unit Indexar: the index rebuild pass and the pack pass.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "vcl/db.h"

namespace vexo::units {

// The engine alias of the application's data.
inline constexpr const char* kAlias = "Tamber4db";

// Closes the session's open datasets, sweeps the alias's directory
// (DeleteIndexFiles, but a catalogued table that is there keeps its index
// files), gives every table of the index catalogue its indexes anew, its
// old index files removed in the same commit as its new ones are put in
// place (a table that fails, for whatever reason, keeps those it had, is
// reported, and the pass goes on), then reopens the datasets.
// Drives fMain's status label and progress bar: 52 steps when it runs
// through. The directory is the run's (GetAliasPath, DataDirectoryOnDisk);
// an unknown alias, one without a usable directory and one naming two
// directories raise before anything is deleted. With `keep_check_files`
// (after a restore, which has put the backup's back) a table that is there
// keeps its .VAL.
void RebuildIndexes(bool keep_check_files = false);

// True when `directory` names no directory that may be swept: it must be,
// once ".", ".." and repeated separators are resolved, an absolute path of
// an existing directory that is not the root of the file system or of a
// drive.
bool IsNoDirectory(const std::string& directory);

// The index files in `directory` (ending in a backslash) of the tables the
// pass rebuilds: their .PX, .Xnn/.Ynn and .XGn/.YGn, whatever the letter
// case, as directory + the name on disk; with `of_absent_tables_only`, only
// those of catalogued names without their table file (a table that is
// there has its old index files replaced in the commit of its new ones).
// Empty for a directory IsNoDirectory refuses.
std::vector<std::string> IndexFileNames(const std::string& directory, bool of_absent_tables_only = false);

// Deletes, in `directory` (ending in a backslash), the index and check files
// of the tables the pass rebuilds (the catalogue's): their .PX, .Xnn/.Ynn,
// .XGn/.YGn and .VAL files, whatever the letter case, table by table in
// catalogue order. Another table's files and files that only look alike (a
// spreadsheet "report.xls") stay; so do hidden, system and read-only files,
// directories, and the files of a table another program holds, which is in
// use. Nothing is reported. A directory that is not an existing absolute
// one, or that is the root of the file system or of a drive, is left alone.
void DeleteIndexFiles(const std::string& directory);

// One table of the pack pass.
struct TPackEntry {
  const char* FileName;  // passed to the engine as written, letter case included
  bool Step;             // a progress step follows it (after the others only messages run)
};

// The 48 tables the pack pass packs, in order: the catalogue's tables but
// "OldAppointment.DB", "Diary.DB" and "Export.DB".
std::span<const TPackEntry> PackList();

// "Tabela <name> está com problemas!" (Windows-1252).
std::string PackFailMessage(const std::string& file_name);

// Packs every table of the pack list, each opened exclusively; a table that
// fails gets its message box and the pass goes on. Drives fMain's status
// label and progress bar: 42 steps. Only data-access errors are caught per
// table; any other leaves the pass.
void PackAllTables();

// Packs `table`, which must be open with its exclusive setting on: it is
// closed, then the engine rewrites it without the space deleted records
// hold. Raises EDatabaseError when the table is not open or not exclusive,
// EDBEngineError when an engine call fails.
void PackSingleTable(vcl::TTable& table);

}  // namespace vexo::units
