// The indexes of Paradox tables: adding them, reading them to find records
// by key, and checking them.
//
// A primary key keeps the table's records in key order in the .DB (file
// type 0, the key on the first fields) with the .PX indexing its blocks. A
// secondary index is a .Xnn/.Ynn pair when it is a maintained, ascending,
// case-sensitive index on one field that bears the field's name (nn is the
// field's number in hex), otherwise a .XGn/.YGn pair that records its name.
// Files are named after the table, with extensions in the letter case of
// the table's (".px" beside ".db", ".PX" beside ".DB").
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/table.h"
#include "engine/value.h"
#include "platform/env.h"

namespace vexo::engine {

struct IndexDef {
  std::string name;         // the index's name (a primary key's is not kept)
  std::vector<int> fields;  // 1-based field numbers, in key order, at most 16
  bool primary = false;
  bool unique = false;
  bool descending = false;
  bool case_insensitive = false;
  bool maintained = true;
};

// Adds an index to a table. Pending changes of `table` are written first;
// the table must be open exclusively. The .DB (for a primary key) and the
// index files are written as one group: a failure leaves them all as they
// were. A new primary key also rebuilds the table's secondary indexes,
// whose entries point at the records' new places.
//
// When the .DB is rewritten (a new primary key), `table` takes the new file
// (Table::Rewrite): it then holds the records in their new order and its
// lock on the new file, and the group is written through the table's own
// file system. `env` reads the files, and writes the group otherwise.
//
// Throws EngineError:
//   FieldNotFound     a field number outside the table;
//   InvalidParameter  no fields or more than 16, a blob field, a primary key
//                     not on the table's first fields or asked to be
//                     descending or case-insensitive, a name already used;
//   KeyViolation      two records with one key in a primary or unique index
//                     (nothing is written);
//   Unsupported       a secondary index on a level 3 table;
//   ReadOnly          the .DB is to be rewritten but `table` is not open
//                     exclusively;
//   Corrupt, Io       naming the file.
void AddIndex(Table& table, const IndexDef& def, platform::Env* env = nullptr);

// The same on a table's .DB file; the caller holds the table's exclusive
// lock. Encrypted tables are read and written with the key in their header.
void AddIndexToFile(const std::string& db_path, const IndexDef& def, platform::Env* env = nullptr);

// Rebuilds every index the table has from its own definition (after its
// index files were lost or damaged): a keyed table is put back in key
// order, and `table` takes the rewritten .DB as AddIndex has it. Throws as
// AddIndex (KeyViolation when the records now break a unique key).
void RebuildIndexes(Table& table, platform::Env* env = nullptr);
void RebuildIndexFiles(const std::string& db_path, platform::Env* env = nullptr);

// The index files beside a table, whatever their letter case.
struct IndexFileSet {
  std::string primary;                 // the .PX; empty when there is none
  struct Secondary {
    std::string x;                     // .Xnn or .XGn
    std::string y;                     // its .Ynn/.YGn; empty when missing
  };
  std::vector<Secondary> secondary;    // in file-name order
  std::vector<std::string> stray_y;    // .Y files without their .X
};
IndexFileSet FindIndexFiles(const std::string& db_path);

// The indexes a table has, read from its index files: its primary key
// first (when the .DB is keyed and the .PX is there; a keyed table without
// one counts as unkeyed), then its secondary indexes in file-name order.
// Throws EngineError(Corrupt) naming a file that cannot be read.
std::vector<IndexDef> ReadIndexDefs(const std::string& db_path, platform::Env* env = nullptr);

// Records (0-based numbers in storage order) whose key fields equal `key`,
// one value per key field from the first (fewer for a leading part), found
// through the .PX, or through the named secondary index's .X/.Y (matched
// without regard to letter case). Secondary matches come in index order.
// Throws EngineError: NotFound (no such index), InvalidParameter (a value
// that does not suit its field), Corrupt, Io.
std::vector<uint32_t> FindByPrimaryKey(const std::string& db_path, const Record& key,
                                       platform::Env* env = nullptr);
std::vector<uint32_t> FindByIndex(const std::string& db_path, const std::string& index_name,
                                  const Record& key, platform::Env* env = nullptr);

// ---- Keeping the index files in step with the table's own writes ----------
// (Table::Flush.)

// The order (positions in `records`, each a record's stored bytes) that
// puts a table's records in the order of its primary key, the first
// info.key_field_count fields, as the table's sort order compares them.
// Throws EngineError(KeyViolation) naming `file` when two share a key.
std::vector<uint32_t> PrimaryKeyOrder(const TableInfo& info, const std::vector<const char*>& records,
                                      const std::string& file);

// The index files of the table at `db_path` made anew for `db_image`, the
// whole .DB about to replace it (a keyed table's records in key order):
// its .PX and every secondary index, by the definitions their files hold
// (a level 3 table's secondary indexes are left alone). A keyed table whose
// .PX is gone is made unkeyed in `db_image`, as a rebuild does. Empty when
// the table has no index files. Throws EngineError: KeyViolation, Corrupt
// (an index file that cannot be read), InvalidParameter, naming the file.
std::vector<std::pair<std::string, std::string>> IndexFilesForImage(const std::string& db_path,
                                                                    std::string* db_image,
                                                                    platform::Env* env = nullptr);

// Checks a table and each of its index files: the .DB's block chain, a
// keyed table's key order, and for every index that each record is indexed
// once, that keys are in order and that block links are sound. Returns
// what is wrong, one line each, naming the file; empty when all is sound.
std::vector<std::string> VerifyTableFiles(const std::string& db_path, platform::Env* env = nullptr);

}  // namespace vexo::engine
