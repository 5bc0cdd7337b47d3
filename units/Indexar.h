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

// Deletes the files of `directory` (ending in a backslash) whose names end
// in ".px", ".x??", ".y??" and ".val", in that order. Hidden, system and
// read-only files and directories stay; nothing is reported. A directory
// that is no more than a separator names no data directory and is left
// alone, so the root is never swept.
void DeleteIndexFiles(const std::string& directory);

}  // namespace vexo::units
