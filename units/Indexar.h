// Unit Indexar: the index rebuild pass (and, later, the pack pass).
#pragma once

#include <string>

namespace vexo::units {

// The engine alias of the application's data.
inline constexpr const char* kAlias = "Tamber4db";

// Closes the session's open datasets, deletes the index files of the alias's
// directory, gives every table of the index catalogue its indexes anew
// (reporting a table that fails and going on), then reopens the datasets.
// Drives fMain's status label and progress bar: 52 steps when it runs
// through.
void RebuildIndexes();

// The directory of an engine alias from its first parameter line, with a
// backslash appended: "PATH=C:\DATA" gives "C:\DATA\". A first line without
// "PATH" gives a lone "\". Raises EDatabaseError for an alias without
// parameters, EDBEngineError for an unknown alias.
std::string ReadAliasPath(const std::string& alias);

// Deletes, in `directory` (ending in a backslash), the index and check files
// of the tables the pass rebuilds (the catalogue's): their .PX, .Xnn/.Ynn,
// .XGn/.YGn and .VAL files, whatever the letter case, table by table in
// catalogue order. Another table's files and files that only look alike (a
// spreadsheet "report.xls") stay; so do hidden, system and read-only files,
// directories, and the files of a table another program holds, which is in
// use. Nothing is reported. A directory that is not an existing absolute
// one, or that is the root of the file system or of a drive, is left alone.
void DeleteIndexFiles(const std::string& directory);

}  // namespace vexo::units
