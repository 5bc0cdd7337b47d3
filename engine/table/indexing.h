// Indexes added to, or rebuilt for, a table open for writing.
#pragma once

#include <vector>

#include "engine/index/index.h"
#include "engine/table/table.h"
#include "platform/env.h"

namespace vexo::engine {

// Adds an index to a table (as AddIndexToFile). Pending changes of `table`
// are written first; the table must be open exclusively.
//
// When the .DB is rewritten (a new primary key), `table` takes the new file
// (Table::Rewrite): it then holds the records in their new order and its
// lock on the new file, and the group is written through the table's own
// file system. `env` reads the files, and writes the group otherwise.
//
// Throws EngineError as AddIndexToFile, and ReadOnly when the .DB is to be
// rewritten but `table` is not open exclusively.
void AddIndex(Table& table, const IndexDef& def, const Options& options);

// AddIndex for each of `defs` in turn, with the same files and the same
// first error, but the table read once for a run of secondary indexes
// rather than once for each. Those before the one that fails stay added.
void AddIndexes(Table& table, const std::vector<IndexDef>& defs, const Options& options);

// Gives the table exactly the indexes `defs`, made anew from its records,
// and removes the index files it had that the new ones do not replace, all
// in one group: whatever fails, every file is as it was. A table without
// index files gets them as AddIndexes gives them (those before a failing
// one stay). `whole` false: `defs` are those before one that could not be
// described; they are added to a table without index files only.
void ReplaceIndexes(Table& table, const std::vector<IndexDef>& defs, bool whole, const Options& options);

// Rebuilds every index the table has from its own definition: a keyed
// table is put back in key order, and `table` takes the rewritten .DB as
// AddIndex has it. Throws as AddIndex (KeyViolation when the records now
// break a unique key).
void RebuildIndexes(Table& table, const Options& options);

}  // namespace vexo::engine
