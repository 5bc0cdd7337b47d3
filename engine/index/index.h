// The indexes of Paradox tables: adding them, reading them to find records
// by key, and checking them. The folder's parts:
//   key_order   how records compare on their key fields
//   image       table-form files read whole, and where their records lie
//   definition  index definitions: read from the files, checked, placed
//   build       the .PX, .X and .Y files made from a table's records (build_*.cpp:
//               primary, secondary, carried over, for a new layout)
//   lookup      finding records through the index files
//   verify      checking a table and its index files against each other
// Adding an index to a table open for writing is engine/table/indexing.h.
//
// A primary key keeps the table's records in key order in the .DB (file
// type 0, the key on the first fields) with the .PX indexing its blocks. A
// secondary index is a .Xnn/.Ynn pair when it is an ascending,
// case-sensitive index on one field that bears the field's name (nn is the
// field's number in hex), otherwise a .XGn/.YGn pair that records its name.
// A case-insensitive index stores the text of its key fields upper-cased by
// the table's sort order, as Paradox does (the verifier and the lookups take
// it in any case). Their file names are engine/files/table_files.h's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/files/file_io.h"
#include "engine/files/options.h"
#include "engine/files/table_files.h"
#include "engine/format/db_file.h"
#include "engine/format/value.h"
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
  // Level 7 tables can order each key field its own way: one flag per
  // field of `fields` when they differ (`descending` is then set: the index
  // has descending fields). Empty: every field as `descending` says.
  std::vector<bool> descending_fields;
  bool FieldDescending(size_t k) const { return descending_fields.empty() ? descending : descending_fields[k]; }
  bool operator==(const IndexDef&) const = default;
};

// Whether an index is kept in a .Xnn/.Ynn pair: an ascending, case-sensitive
// index on one field that bears the field's name (or none), maintained or
// not, as Paradox keeps them (its file type says which). Every other
// secondary index is a .XGn/.YGn pair that records its name.
bool UsesSingleFieldFile(const TableInfo& info, const IndexDef& def);

// Adds an index to the table whose .DB is `db_path`; the caller holds the
// table's exclusive lock. Encrypted tables are read and written with the key
// in their header. The .DB (for a primary key) and the index files are
// written as one group: a failure leaves them all as they were. A new
// primary key also rebuilds the table's secondary indexes, whose entries
// point at the records' new places. A keyed table whose .PX is gone keeps
// its key: adding a secondary index to it makes the .PX again from the key
// its header records, the records back in key order, as a new primary key
// does.
//
// Throws EngineError:
//   FieldNotFound     a field number outside the table;
//   InvalidParameter  no fields or more than 16, a blob field, a primary key
//                     not on the table's first fields or asked to be
//                     descending or case-insensitive, a name already used, no
//                     room for another .XGn index, key fields ordered each
//                     their own way below level 7 or flags that do not match
//                     the fields;
//   KeyViolation      two records with one key in a primary or unique index,
//                     or in the key of a keyed table whose .PX is made again
//                     (nothing is written);
//   Unsupported       a secondary index on a level 3 table;
//   Corrupt, Io       naming the file.
void AddIndexToFile(const std::string& db_path, const IndexDef& def, const Options& options);

// Rebuilds every index the table has from its own definition (after its
// index files were lost or damaged): a keyed table is put back in key
// order with its .PX, made from the key its header records when the file is
// gone. Throws as AddIndexToFile (KeyViolation when the records now break
// a unique key).
void RebuildIndexFiles(const std::string& db_path, const Options& options);

// The indexes a table has: its primary key first (when the .DB is keyed,
// from the key fields its header records, .PX or not), then its secondary
// indexes, read from their files, in file-name order.
// Throws EngineError(Corrupt) naming a file that cannot be read.
std::vector<IndexDef> ReadIndexDefs(const std::string& db_path, platform::Env* env);

// Records (0-based numbers in storage order) whose key fields equal `key`,
// one value per key field from the first (fewer for a leading part), found
// through the .PX, or through the named secondary index's .X/.Y (matched
// without regard to letter case). Secondary matches come in index order.
// Throws EngineError: NotFound (no such index), InvalidParameter (a value
// that does not suit its field), Corrupt, Io.
std::vector<uint32_t> FindByPrimaryKey(const std::string& db_path, const Record& key,
                                       platform::Env* env);
std::vector<uint32_t> FindByIndex(const std::string& db_path, const std::string& index_name,
                                  const Record& key, platform::Env* env);

// ---- Keeping the index files in step with the table's own writes ----------

// The order (positions in `records`, each a record's stored bytes) that
// puts a table's records in the order of its primary key, the first
// info.key_field_count fields, as the table's sort order compares them.
// Throws EngineError(KeyViolation) naming `file` when two share a key.
std::vector<uint32_t> PrimaryKeyOrder(const Options& options, const TableInfo& info,
                                      const std::vector<const char*>& records, const std::string& file);

// The index files of the table at `db_path` made anew for `db_image`, the
// whole .DB about to replace it (a keyed table's records in key order):
// its .PX and every secondary index, by the definitions their files hold
// (a level 3 table's secondary indexes are left alone). A keyed table gets
// its .PX whether or not the file is there: its key is the header's. Empty
// when the table is unkeyed and has no secondary index. Throws EngineError:
// KeyViolation, Corrupt (an index file that cannot be read),
// InvalidParameter, naming the file.
std::vector<std::pair<std::string, std::string>> IndexFilesForImage(const std::string& db_path,
                                                                    const std::string& db_image,
                                                                    const Options& options);
// The same for a .DB already read (decrypted) into `img`, whose path names
// the table: a table writing its own file passes its records as they go
// out rather than decrypting the new file again.
struct Image;
std::vector<std::pair<std::string, std::string>> IndexFilesForImage(const Image& img, const Options& options);
// The same for the records of `img` laid out anew as `layout` says (their
// order kept): a table packed while its records stay in the file, its new
// .DB not yet written. The records are streamed when `img` does not hold
// them. With `ahead`, each file goes to it as soon as it is made (and
// those before it), and nothing is returned.
struct Layout;
std::vector<std::pair<std::string, std::string>> IndexFilesForLayout(const Image& img, const Layout& layout,
                                                                     const Options& options,
                                                                     const FileSink& ahead = {});

// The same, learnt from a read of the records that the caller makes anyway
// (a pack of a table not held): each record handed to Take in file order,
// then Files. A keyed table's key order, the first key of each block of
// `layout` and what the secondary index files to be carried over must
// hold are taken on the way, so that Files reads the table again only for
// an index it builds. `img` and `layout` outlive the scan.
class LayoutIndexScan {
 public:
  LayoutIndexScan(const Options& options, const Image& img, const Layout& layout);
  ~LayoutIndexScan();
  void Take(uint32_t r, const char* rec);
  // Whether the records taken are in strict key order (always, unkeyed).
  bool ordered() const;
  uint32_t seen() const;
  // What IndexFilesForLayout gives (with `ahead`, as it gives them).
  std::vector<std::pair<std::string, std::string>> Files(const FileSink& ahead = {});

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether the records of `img` (held or streamed, read once) are in strict
// order of a key on its first `nk` fields; the key of the record at each
// of `starts` (the first of each block of a layout) goes to `first_keys`.
bool RecordsInKeyOrder(const Image& img, int nk, const std::vector<uint32_t>& starts = {},
                       std::vector<std::string>* first_keys = nullptr);

// Checks a table and each of its index files: the .DB's block chain, a
// keyed table's key order, and for every index that each record is indexed
// once, that keys are in order and that block links are sound. Returns
// what is wrong, one line each, naming the file; empty when all is sound.
// Without `index_files`, the table and its memo alone (a backup's copy,
// which keeps no index file).
std::vector<std::string> VerifyTableFiles(const std::string& db_path, const Options& options, bool index_files = true);

}  // namespace vexo::engine
